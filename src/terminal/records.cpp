#include "terminal/records.h"

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/textfmt.h"
#include "json/read.h"

namespace kvx {

namespace {

using json::Value;

// ---- The fields of each record --------------------------------------------------------
// Each record's JSON keys in the order they are written, with the member each one holds
// and whether an empty value is left out when writing. The writer and the reader below
// both walk these lists, so that a field is named in one place.

template <class R, class M, bool OmitEmpty>
struct Field {
    const char* key;
    M R::*member;
    static constexpr bool omitWhenEmpty = OmitEmpty;
};

// A field that is always written.
template <class R, class M>
constexpr Field<R, M, false> field(const char* key, M R::*member) { return {key, member}; }
// A field that is left out when it is empty (an empty text, a false flag).
template <class R, class M>
constexpr Field<R, M, true> omitEmpty(const char* key, M R::*member) { return {key, member}; }

template <class R>
struct Fields {};  // specialised below for each record

template <class R>
concept Record = requires { Fields<R>::list; };

template <>
struct Fields<Payment> {
    static constexpr auto list = std::tuple{
        field("amount", &Payment::amount),
        field("paymentType", &Payment::paymentType),
    };
};

template <>
struct Fields<Item> {
    static constexpr auto list = std::tuple{
        field("name", &Item::name),
        omitEmpty("gtin", &Item::gtin),
        field("labels", &Item::labels),
        field("totalAmount", &Item::totalAmount),
        field("unitPrice", &Item::unitPrice),
        field("quantity", &Item::quantity),
    };
};

template <>
struct Fields<InvoiceData> {
    static constexpr auto list = std::tuple{
        field("invoiceType", &InvoiceData::invoiceType),
        field("transactionType", &InvoiceData::transactionType),
        omitEmpty("referentDocumentNumber", &InvoiceData::referentDocumentNumber),
        omitEmpty("referentDocumentDT", &InvoiceData::referentDocumentDT),
        omitEmpty("buyerId", &InvoiceData::buyerId),
        omitEmpty("buyerCostCenterId", &InvoiceData::buyerCostCenterId),
        field("payment", &InvoiceData::payment),
        field("items", &InvoiceData::items),
        field("cashier", &InvoiceData::cashier),
    };
};

template <>
struct Fields<InvoiceRequest> {
    static constexpr auto list = std::tuple{
        field("invoiceRequest", &InvoiceRequest::invoiceRequest),
    };
};

template <>
struct Fields<InvoiceRequestWithOptions> {
    static constexpr auto list = std::tuple{
        field("invoiceRequest", &InvoiceRequestWithOptions::invoiceRequest),
        omitEmpty("renderReceiptImage", &InvoiceRequestWithOptions::renderReceiptImage),
        omitEmpty("receiptImageFormat", &InvoiceRequestWithOptions::receiptImageFormat),
        omitEmpty("receiptLayout", &InvoiceRequestWithOptions::receiptLayout),
    };
};

template <>
struct Fields<TaxItem> {
    static constexpr auto list = std::tuple{
        field("amount", &TaxItem::amount),
        field("categoryName", &TaxItem::categoryName),
        field("categoryType", &TaxItem::categoryType),
        field("label", &TaxItem::label),
        field("rate", &TaxItem::rate),
    };
};

template <>
struct Fields<InvoiceResponse> {
    using R = InvoiceResponse;
    static constexpr auto list = std::tuple{
        field("address", &R::address),
        field("businessName", &R::businessName),
        field("district", &R::district),
        field("encryptedInternalData", &R::encryptedInternalData),
        field("invoiceCounter", &R::invoiceCounter),
        field("invoiceCounterExtension", &R::invoiceCounterExtension),
        field("invoiceNumber", &R::invoiceNumber),
        field("journal", &R::journal),
        field("locationName", &R::locationName),
        field("messages", &R::messages),
        field("mrc", &R::mrc),
        field("requestedBy", &R::requestedBy),
        field("sdcDateTime", &R::sdcDateTime),
        field("signature", &R::signature),
        field("signedBy", &R::signedBy),
        field("taxGroupRevision", &R::taxGroupRevision),
        field("taxItems", &R::taxItems),
        field("tin", &R::tin),
        field("totalAmount", &R::totalAmount),
        field("totalCounter", &R::totalCounter),
        field("transactionTypeCounter", &R::transactionTypeCounter),
        field("verificationQRCode", &R::verificationQRCode),
        field("verificationUrl", &R::verificationUrl),
        field("invoiceImagePngBase64", &R::invoiceImagePngBase64),
        field("invoiceImagePdfBase64", &R::invoiceImagePdfBase64),
        field("invoiceImageHtml", &R::invoiceImageHtml),
    };
};

template <>
struct Fields<InvoiceDetailsResponse> {
    static constexpr auto list = std::tuple{
        field("invoiceRequest", &InvoiceDetailsResponse::invoiceRequest),
        field("invoiceResponse", &InvoiceDetailsResponse::invoiceResponse),
    };
};

template <>
struct Fields<ModelStateEntry> {
    static constexpr auto list = std::tuple{
        field("property", &ModelStateEntry::property),
        field("errors", &ModelStateEntry::errors),
    };
};

template <>
struct Fields<ErrorResponse> {
    static constexpr auto list = std::tuple{
        field("message", &ErrorResponse::message),
        field("statusCode", &ErrorResponse::statusCode),
        field("details", &ErrorResponse::details),
        field("modelState", &ErrorResponse::modelState),
    };
};

template <>
struct Fields<POSStatusResponse> {
    using R = POSStatusResponse;
    static constexpr auto list = std::tuple{
        field("tin", &R::tin),
        field("name", &R::name),
        field("address", &R::address),
        field("city", &R::city),
        field("country", &R::country),
        field("businessUnitCode", &R::businessUnitCode),
        field("posSerialNumber", &R::posSerialNumber),
        field("softwareVersion", &R::softwareVersion),
    };
};

// Calls `visit` with each field of record type R, in order.
template <Record R, class F>
void forEachField(F&& visit) {
    std::apply([&](const auto&... f) { (visit(f), ...); }, Fields<R>::list);
}

// ---- Writing ------------------------------------------------------------------------

bool isEmpty(const std::string& text) { return text.empty(); }
bool isEmpty(bool flag) { return !flag; }

Value toValue(const std::string& text) { return Value(text); }
Value toValue(double number) { return Value(number); }
Value toValue(int number) { return Value(static_cast<std::int64_t>(number)); }
Value toValue(bool flag) { return Value(flag); }

template <Record R>
Value toValue(const R& record);

// An unset list is written as null.
template <class T>
Value toValue(const List<T>& list) {
    if (!list) return Value(nullptr);
    Value array = Value::array();
    for (const T& element : *list) array.push_back(toValue(element));
    return array;
}

template <Record R>
Value toValue(const R& record) {
    Value object = Value::object();
    forEachField<R>([&](const auto& f) {
        const auto& value = record.*f.member;
        if constexpr (std::remove_cvref_t<decltype(f)>::omitWhenEmpty)
            if (isEmpty(value)) return;
        object[f.key] = toValue(value);
    });
    return object;
}

// ---- Reading ------------------------------------------------------------------------

// Reading state shared by the readers below: the first wrong-kind error, if any.
using Fault = std::string;

std::string at(std::string_view where, std::string_view key) {
    return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

// True when `v` is an object whose members are to be read; absent and null leave the
// record as it is, any other kind is an error.
bool isObject(const Value* v, Fault& fault, std::string_view where) {
    if (v == nullptr || v->is_null()) return false;
    if (v->is_object()) return true;
    json::wrongKind(fault, where, "an object", *v);
    return false;
}

// Each reader takes the value found for a key (nullptr when the key is absent) and the
// path it is reported under.
void readValue(const Value* v, std::string& out, Fault& fault, const std::string& where) {
    json::readText(v, out, fault, where);
}
void readValue(const Value* v, double& out, Fault& fault, const std::string& where) {
    json::readDecimal(v, out, fault, where);
}
void readValue(const Value* v, int& out, Fault& fault, const std::string& where) {
    json::readInt32(v, out, fault, where);
}

// Any JSON value, null included, kept as read. Moved rather than copied: the parsed document
// is ours and about to go, and a deep value would make a copy recurse deeply.
void readValue(const Value* v, Value& out, Fault&, const std::string&) {
    if (v != nullptr) out = std::move(*const_cast<Value*>(v));
}

template <Record R>
void readValue(const Value* v, R& out, Fault& fault, const std::string& where);

// A list is replaced as a whole: element i is read onto the old element i where there was
// one (so its absent keys keep their values) and onto a fresh element otherwise. A null
// makes the list unset again.
template <class T>
void readValue(const Value* v, List<T>& out, Fault& fault, const std::string& where) {
    if (v == nullptr) return;
    if (v->is_null()) {
        out.reset();
        return;
    }
    if (!v->is_array()) {
        json::wrongKind(fault, where, "an array", *v);
        return;
    }
    std::vector<T> result;
    result.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        T element = out && i < out->size() ? std::move((*out)[i]) : T{};
        readValue(&(*v)[i], element, fault, fmt::format("{}[{}]", where, i));
        result.push_back(std::move(element));
    }
    out = std::move(result);
}

template <Record R>
void readFields(const Value& object, R& out, Fault& fault, std::string_view where) {
    forEachField<R>([&](const auto& f) {
        readValue(json::member(object, f.key), out.*f.member, fault, at(where, f.key));
    });
}

template <Record R>
void readValue(const Value* v, R& out, Fault& fault, const std::string& where) {
    if (isObject(v, fault, where)) readFields(*v, out, fault, where);
}

// Parses a body and reads its object onto `out`. A null body reads nothing; a wrong kind
// anywhere fails the whole read after every other member has been applied.
template <Record R>
Expected<void> decodeBody(std::string_view body, R& out, std::string_view name) {
    auto doc = json::parse(body);
    if (!doc) return doc.error();
    if (doc->is_null()) return {};
    Fault fault;
    if (!doc->is_object()) {
        json::wrongKind(fault, name, "an object", *doc);
        return Error(fault);
    }
    readFields(*doc, out, fault, "");
    if (!fault.empty()) return Error(fault);
    return {};
}

}  // namespace

json::Value toJson(const InvoiceData& d) { return toValue(d); }
json::Value toJson(const InvoiceRequest& r) { return toValue(r); }
json::Value toJson(const InvoiceRequestWithOptions& r) { return toValue(r); }
json::Value toJson(const InvoiceResponse& r) { return toValue(r); }

Expected<void> decodeInto(std::string_view body, InvoiceRequest& out) {
    return decodeBody(body, out, "InvoiceRequest");
}
Expected<void> decodeInto(std::string_view body, InvoiceResponse& out) {
    return decodeBody(body, out, "InvoiceResponse");
}
Expected<void> decodeInto(std::string_view body, ErrorResponse& out) {
    return decodeBody(body, out, "ErrorResponse");
}
Expected<void> decodeInto(std::string_view body, InvoiceDetailsResponse& out) {
    return decodeBody(body, out, "InvoiceDetailsResponse");
}
Expected<void> decodeInto(std::string_view body, POSStatusResponse& out) {
    return decodeBody(body, out, "POSStatusResponse");
}

std::string modelStateEntryText(const ModelStateEntry& entry) {
    return "{" + entry.property + " " + formatList(entry.errors.value_or(std::vector<std::string>{})) +
           "}";
}

std::string modelStateText(const List<ModelStateEntry>& entries) {
    std::vector<std::string> texts;
    if (entries)
        for (const ModelStateEntry& e : *entries) texts.push_back(modelStateEntryText(e));
    return formatList(texts);
}

}  // namespace kvx
