#include "terminal/records.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/textfmt.h"
#include "json/read.h"

namespace kvx {

namespace {

using json::Value;

// ---- Writing ------------------------------------------------------------------------

Value integer(int v) { return Value(static_cast<std::int64_t>(v)); }

template <class T, class F>
Value listValue(const List<T>& list, F toValue) {
    if (!list) return Value(nullptr);
    Value array = Value::array();
    for (const T& element : *list) array.push_back(toValue(element));
    return array;
}

void putIfSet(Value& object, const char* key, const std::string& text) {
    if (!text.empty()) object[key] = text;
}

Value paymentJson(const Payment& p) {
    Value v = Value::object();
    v["amount"] = p.amount;
    v["paymentType"] = p.paymentType;
    return v;
}

Value itemJson(const Item& item) {
    Value v = Value::object();
    v["name"] = item.name;
    putIfSet(v, "gtin", item.gtin);
    v["labels"] = listValue(item.labels, [](const std::string& s) { return Value(s); });
    v["totalAmount"] = item.totalAmount;
    v["unitPrice"] = item.unitPrice;
    v["quantity"] = item.quantity;
    return v;
}

Value taxItemJson(const TaxItem& t) {
    Value v = Value::object();
    v["amount"] = t.amount;
    v["categoryName"] = t.categoryName;
    v["categoryType"] = integer(t.categoryType);
    v["label"] = t.label;
    v["rate"] = t.rate;
    return v;
}

// ---- Reading ------------------------------------------------------------------------

// Reading state shared by the readers below: the first wrong-kind error, if any.
using Fault = std::string;

std::string at(std::string_view where, std::string_view key) {
    return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

// True when `v` is an object whose members are to be read; absent and null leave the
// record as it is, any other kind is an error.
bool isRecord(const Value* v, Fault& fault, std::string_view where) {
    if (v == nullptr || v->is_null()) return false;
    if (v->is_object()) return true;
    json::wrongKind(fault, where, "an object", *v);
    return false;
}

void text(const Value& obj, std::string_view key, std::string& out, Fault& fault,
          std::string_view where) {
    json::readText(json::member(obj, key), out, fault, at(where, key));
}
void decimal(const Value& obj, std::string_view key, double& out, Fault& fault,
             std::string_view where) {
    json::readDecimal(json::member(obj, key), out, fault, at(where, key));
}
void int32(const Value& obj, std::string_view key, int& out, Fault& fault,
           std::string_view where) {
    json::readInt32(json::member(obj, key), out, fault, at(where, key));
}

// A list is replaced as a whole: element i is read onto the old element i where there was
// one (so its absent keys keep their values) and onto a fresh element otherwise. A null
// makes the list unset again.
template <class T, class F>
void list(const Value& obj, std::string_view key, List<T>& out, Fault& fault,
          std::string_view where, F readElement) {
    const Value* v = json::member(obj, key);
    if (v == nullptr) return;
    if (v->is_null()) {
        out.reset();
        return;
    }
    const std::string path = at(where, key);
    if (!v->is_array()) {
        json::wrongKind(fault, path, "an array", *v);
        return;
    }
    std::vector<T> result;
    result.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        T element = out && i < out->size() ? std::move((*out)[i]) : T{};
        readElement(&(*v)[i], element, fault, fmt::format("{}[{}]", path, i));
        result.push_back(std::move(element));
    }
    out = std::move(result);
}

void readString(const Value* v, std::string& out, Fault& fault, const std::string& where) {
    json::readText(v, out, fault, where);
}

void readPayment(const Value* v, Payment& out, Fault& fault, const std::string& where) {
    if (!isRecord(v, fault, where)) return;
    decimal(*v, "amount", out.amount, fault, where);
    text(*v, "paymentType", out.paymentType, fault, where);
}

void readItem(const Value* v, Item& out, Fault& fault, const std::string& where) {
    if (!isRecord(v, fault, where)) return;
    text(*v, "name", out.name, fault, where);
    text(*v, "gtin", out.gtin, fault, where);
    list(*v, "labels", out.labels, fault, where, readString);
    decimal(*v, "totalAmount", out.totalAmount, fault, where);
    decimal(*v, "unitPrice", out.unitPrice, fault, where);
    decimal(*v, "quantity", out.quantity, fault, where);
}

void readInvoiceData(const Value* v, InvoiceData& out, Fault& fault, const std::string& where) {
    if (!isRecord(v, fault, where)) return;
    text(*v, "invoiceType", out.invoiceType, fault, where);
    text(*v, "transactionType", out.transactionType, fault, where);
    text(*v, "referentDocumentNumber", out.referentDocumentNumber, fault, where);
    text(*v, "referentDocumentDT", out.referentDocumentDT, fault, where);
    text(*v, "buyerId", out.buyerId, fault, where);
    text(*v, "buyerCostCenterId", out.buyerCostCenterId, fault, where);
    list(*v, "payment", out.payment, fault, where, readPayment);
    list(*v, "items", out.items, fault, where, readItem);
    text(*v, "cashier", out.cashier, fault, where);
}

void readTaxItem(const Value* v, TaxItem& out, Fault& fault, const std::string& where) {
    if (!isRecord(v, fault, where)) return;
    decimal(*v, "amount", out.amount, fault, where);
    text(*v, "categoryName", out.categoryName, fault, where);
    int32(*v, "categoryType", out.categoryType, fault, where);
    text(*v, "label", out.label, fault, where);
    decimal(*v, "rate", out.rate, fault, where);
}

void readInvoiceResponse(const Value* v, InvoiceResponse& out, Fault& fault,
                         const std::string& where) {
    if (!isRecord(v, fault, where)) return;
    text(*v, "address", out.address, fault, where);
    text(*v, "businessName", out.businessName, fault, where);
    text(*v, "district", out.district, fault, where);
    text(*v, "encryptedInternalData", out.encryptedInternalData, fault, where);
    text(*v, "invoiceCounter", out.invoiceCounter, fault, where);
    text(*v, "invoiceCounterExtension", out.invoiceCounterExtension, fault, where);
    text(*v, "invoiceNumber", out.invoiceNumber, fault, where);
    text(*v, "journal", out.journal, fault, where);
    text(*v, "locationName", out.locationName, fault, where);
    text(*v, "messages", out.messages, fault, where);
    text(*v, "mrc", out.mrc, fault, where);
    text(*v, "requestedBy", out.requestedBy, fault, where);
    text(*v, "sdcDateTime", out.sdcDateTime, fault, where);
    text(*v, "signature", out.signature, fault, where);
    text(*v, "signedBy", out.signedBy, fault, where);
    int32(*v, "taxGroupRevision", out.taxGroupRevision, fault, where);
    list(*v, "taxItems", out.taxItems, fault, where, readTaxItem);
    text(*v, "tin", out.tin, fault, where);
    decimal(*v, "totalAmount", out.totalAmount, fault, where);
    int32(*v, "totalCounter", out.totalCounter, fault, where);
    int32(*v, "transactionTypeCounter", out.transactionTypeCounter, fault, where);
    text(*v, "verificationQRCode", out.verificationQRCode, fault, where);
    text(*v, "verificationUrl", out.verificationUrl, fault, where);
    text(*v, "invoiceImagePngBase64", out.invoiceImagePngBase64, fault, where);
    text(*v, "invoiceImagePdfBase64", out.invoiceImagePdfBase64, fault, where);
    text(*v, "invoiceImageHtml", out.invoiceImageHtml, fault, where);
}

void readModelStateEntry(const Value* v, ModelStateEntry& out, Fault& fault,
                         const std::string& where) {
    if (!isRecord(v, fault, where)) return;
    text(*v, "property", out.property, fault, where);
    list(*v, "errors", out.errors, fault, where, readString);
}

// Parses a body and reads its object onto `out` with `read`. A null body reads nothing;
// a wrong kind anywhere fails the whole read after every other member has been applied.
template <class T, class F>
Expected<void> decodeBody(std::string_view body, T& out, std::string_view name, F read) {
    auto doc = json::parse(body);
    if (!doc) return doc.error();
    if (doc->is_null()) return {};
    Fault fault;
    if (!doc->is_object()) {
        json::wrongKind(fault, name, "an object", *doc);
        return Error(fault);
    }
    read(*doc, out, fault);
    if (!fault.empty()) return Error(fault);
    return {};
}

}  // namespace

json::Value toJson(const InvoiceData& d) {
    Value v = Value::object();
    v["invoiceType"] = d.invoiceType;
    v["transactionType"] = d.transactionType;
    putIfSet(v, "referentDocumentNumber", d.referentDocumentNumber);
    putIfSet(v, "referentDocumentDT", d.referentDocumentDT);
    putIfSet(v, "buyerId", d.buyerId);
    putIfSet(v, "buyerCostCenterId", d.buyerCostCenterId);
    v["payment"] = listValue(d.payment, paymentJson);
    v["items"] = listValue(d.items, itemJson);
    v["cashier"] = d.cashier;
    return v;
}

json::Value toJson(const InvoiceRequest& r) {
    Value v = Value::object();
    v["invoiceRequest"] = toJson(r.invoiceRequest);
    return v;
}

json::Value toJson(const InvoiceRequestWithOptions& r) {
    Value v = Value::object();
    v["invoiceRequest"] = toJson(r.invoiceRequest);
    if (r.renderReceiptImage) v["renderReceiptImage"] = true;
    putIfSet(v, "receiptImageFormat", r.receiptImageFormat);
    putIfSet(v, "receiptLayout", r.receiptLayout);
    return v;
}

json::Value toJson(const InvoiceResponse& r) {
    Value v = Value::object();
    v["address"] = r.address;
    v["businessName"] = r.businessName;
    v["district"] = r.district;
    v["encryptedInternalData"] = r.encryptedInternalData;
    v["invoiceCounter"] = r.invoiceCounter;
    v["invoiceCounterExtension"] = r.invoiceCounterExtension;
    v["invoiceNumber"] = r.invoiceNumber;
    v["journal"] = r.journal;
    v["locationName"] = r.locationName;
    v["messages"] = r.messages;
    v["mrc"] = r.mrc;
    v["requestedBy"] = r.requestedBy;
    v["sdcDateTime"] = r.sdcDateTime;
    v["signature"] = r.signature;
    v["signedBy"] = r.signedBy;
    v["taxGroupRevision"] = integer(r.taxGroupRevision);
    v["taxItems"] = listValue(r.taxItems, taxItemJson);
    v["tin"] = r.tin;
    v["totalAmount"] = r.totalAmount;
    v["totalCounter"] = integer(r.totalCounter);
    v["transactionTypeCounter"] = integer(r.transactionTypeCounter);
    v["verificationQRCode"] = r.verificationQRCode;
    v["verificationUrl"] = r.verificationUrl;
    v["invoiceImagePngBase64"] = r.invoiceImagePngBase64;
    v["invoiceImagePdfBase64"] = r.invoiceImagePdfBase64;
    v["invoiceImageHtml"] = r.invoiceImageHtml;
    return v;
}

Expected<void> decodeInto(std::string_view body, InvoiceRequest& out) {
    return decodeBody(body, out, "InvoiceRequest", [](const Value& doc, InvoiceRequest& r, Fault& f) {
        readInvoiceData(json::member(doc, "invoiceRequest"), r.invoiceRequest, f, "invoiceRequest");
    });
}

Expected<void> decodeInto(std::string_view body, InvoiceResponse& out) {
    return decodeBody(body, out, "InvoiceResponse",
                      [](const Value& doc, InvoiceResponse& r, Fault& f) {
                          readInvoiceResponse(&doc, r, f, "");
                      });
}

Expected<void> decodeInto(std::string_view body, ErrorResponse& out) {
    return decodeBody(body, out, "ErrorResponse", [](const Value& doc, ErrorResponse& r, Fault& f) {
        text(doc, "message", r.message, f, "");
        int32(doc, "statusCode", r.statusCode, f, "");
        if (const Value* details = json::member(doc, "details")) {
            // Moved rather than copied: the parsed document is ours and about to go, and a
            // deep value would make a copy recurse deeply.
            r.details = std::move(*const_cast<Value*>(details));
        }
        list(doc, "modelState", r.modelState, f, "", readModelStateEntry);
    });
}

Expected<void> decodeInto(std::string_view body, InvoiceDetailsResponse& out) {
    return decodeBody(body, out, "InvoiceDetailsResponse",
                      [](const Value& doc, InvoiceDetailsResponse& r, Fault& f) {
                          readInvoiceData(json::member(doc, "invoiceRequest"), r.invoiceRequest,
                                          f, "invoiceRequest");
                          readInvoiceResponse(json::member(doc, "invoiceResponse"),
                                              r.invoiceResponse, f, "invoiceResponse");
                      });
}

Expected<void> decodeInto(std::string_view body, POSStatusResponse& out) {
    return decodeBody(body, out, "POSStatusResponse",
                      [](const Value& doc, POSStatusResponse& r, Fault& f) {
                          text(doc, "tin", r.tin, f, "");
                          text(doc, "name", r.name, f, "");
                          text(doc, "address", r.address, f, "");
                          text(doc, "city", r.city, f, "");
                          text(doc, "country", r.country, f, "");
                          text(doc, "businessUnitCode", r.businessUnitCode, f, "");
                          text(doc, "posSerialNumber", r.posSerialNumber, f, "");
                          text(doc, "softwareVersion", r.softwareVersion, f, "");
                      });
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
