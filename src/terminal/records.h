// The JSON records exchanged with the fiscal terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "json/write.h"

namespace kvx {

/// A list that remembers whether it was ever set: an unset list is written as null.
template <class T>
using List = std::optional<std::vector<T>>;

// Members are named after their JSON keys. Each record's keys, with the rule for leaving
// out empty values, are listed once in records.cpp (Fields<R>): the writer and the reader
// both walk that list, so a new member is added there as well.

struct Payment {
    double amount = 0;
    std::string paymentType;
};

struct Item {
    std::string name;
    std::string gtin;            // omitted when empty
    List<std::string> labels;
    double totalAmount = 0;
    double unitPrice = 0;
    double quantity = 0;
};

struct InvoiceData {
    std::string invoiceType;
    std::string transactionType;
    std::string referentDocumentNumber;  // omitted when empty
    std::string referentDocumentDT;      // omitted when empty
    std::string buyerId;                 // omitted when empty
    std::string buyerCostCenterId;       // omitted when empty
    List<Payment> payment;
    List<Item> items;
    std::string cashier;                 // written even when empty
};

struct InvoiceRequest {
    InvoiceData invoiceRequest;
};

struct InvoiceRequestWithOptions {
    InvoiceData invoiceRequest;
    bool renderReceiptImage = false;     // omitted when empty
    std::string receiptImageFormat;      // omitted when empty
    std::string receiptLayout;           // omitted when empty
};

struct TaxItem {
    double amount = 0;
    std::string categoryName;
    int categoryType = 0;
    std::string label;
    double rate = 0;
};

/// The answer to a successful submission; always written with all 26 keys.
struct InvoiceResponse {
    std::string address;
    std::string businessName;
    std::string district;
    std::string encryptedInternalData;
    std::string invoiceCounter;
    std::string invoiceCounterExtension;
    std::string invoiceNumber;
    std::string journal;
    std::string locationName;
    std::string messages;
    std::string mrc;
    std::string requestedBy;
    std::string sdcDateTime;
    std::string signature;
    std::string signedBy;
    int taxGroupRevision = 0;
    List<TaxItem> taxItems;
    std::string tin;
    double totalAmount = 0;
    int totalCounter = 0;
    int transactionTypeCounter = 0;
    std::string verificationQRCode;
    std::string verificationUrl;
    std::string invoiceImagePngBase64;
    std::string invoiceImagePdfBase64;
    std::string invoiceImageHtml;
};

struct ModelStateEntry {
    std::string property;
    List<std::string> errors;
};

/// The terminal's error answer; only read.
struct ErrorResponse {
    std::string message;
    int statusCode = 0;
    json::Value details;                 // any JSON value, kept as read
    List<ModelStateEntry> modelState;
};

struct InvoiceDetailsResponse {
    InvoiceData invoiceRequest;
    InvoiceResponse invoiceResponse;
};

/// The part of the status answer the readiness check reads.
struct POSStatusResponse {
    std::string tin;
    std::string name;
    std::string address;
    std::string city;
    std::string country;
    std::string businessUnitCode;
    std::string posSerialNumber;
    std::string softwareVersion;
};

// Writing: the JSON tree in field order, with omitted-when-empty members left out.
json::Value toJson(const InvoiceData& v);
json::Value toJson(const InvoiceRequest& v);
json::Value toJson(const InvoiceRequestWithOptions& v);
json::Value toJson(const InvoiceResponse& v);

/// The indented JSON text of a record (fails only for a non-finite decimal).
template <class T>
Expected<std::string> toJsonText(const T& record) { return json::write(toJson(record)); }

// Reading. Each decodes a whole body onto `out`, which keeps the values of keys that are
// absent or null (except a list, which a null makes unset); a body that is null leaves
// `out` as it is. A value of the wrong kind
// fails the parse, though the other keys are still applied (the test invoice file relies
// on that). Lists replace the target's lists, element i decoded onto the old element i.
Expected<void> decodeInto(std::string_view body, InvoiceRequest& out);
Expected<void> decodeInto(std::string_view body, InvoiceResponse& out);
Expected<void> decodeInto(std::string_view body, ErrorResponse& out);
Expected<void> decodeInto(std::string_view body, InvoiceDetailsResponse& out);
Expected<void> decodeInto(std::string_view body, POSStatusResponse& out);

/// Decodes a body into a fresh record.
template <class T>
Expected<T> decode(std::string_view body) {
    T out{};
    auto r = decodeInto(body, out);
    if (!r) return r.error();
    return out;
}

/// "[2805 2806]" for a list of errors; "{items [2805 2806]}" for an entry;
/// "[{PIN [1500]} {items [2805]}]" for the model state.
std::string modelStateText(const List<ModelStateEntry>& entries);
std::string modelStateEntryText(const ModelStateEntry& entry);

}  // namespace kvx
