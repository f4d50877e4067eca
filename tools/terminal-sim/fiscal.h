// The fiscal side of the stand-in terminal: checking an invoice request, numbering and
// signing it, and the receipt text (journal) of a signed invoice.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace termsim {

using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

/// Who the terminal says it is (status answer, receipt header, invoice numbers).
struct Identity {
    std::string uid = "ABCD1234";  // the security element's UID; twice in every invoice number
    std::string tin = "4400000000001";
    std::string businessName = "Demo Trgovina d.o.o.";
    std::string locationName = "Prodavnica 1";
    std::string address = "Glavna 1";
    std::string city = "Banja Luka";
    std::string district = "Banja Luka";
    std::string country = "BA";
    std::string businessUnitCode = "BU-0001";
    std::string posSerialNumber = "KVX-SIM-0001";
    std::string softwareVersion = "3.2.1-sim";
    /// Invoices are verified at this address followed by a token (".invalid": nothing answers).
    std::string verifyBase = "https://verify.kvx.invalid/v/?vl=";
    /// Invoice numbers end in the running counter ("UID-UID-40"); without it they end in a
    /// code that says nothing about their order ("UID-UID-KQXHMB"), as some terminals do.
    bool numberWithCounter = true;
};

/// A tax category the terminal knows; items must carry one of these labels.
struct TaxCategory {
    std::string label;
    double rate;  // percent
    std::string name;
    int type;
};

/// The tax categories, in the order the status answer lists them.
const std::vector<TaxCategory>& taxCategories();

/// One rejected property of a request and the terminal's codes for it.
struct FieldError {
    std::string property;
    std::vector<std::string> errors;
};

/// Error codes of the stand-in terminal (its own numbering, carried in "statusCode" and
/// in the model state).
namespace code {
inline constexpr int kPinRequired = 1500;     // security element locked
inline constexpr int kUnauthorized = 1401;    // bearer token missing or wrong
inline constexpr int kWrongPin = 2100;
inline constexpr int kInvalidRequest = 2000;  // body not JSON, or model-state errors below
inline constexpr int kNotFound = 2404;        // no signed invoice with that number
// Model-state codes: 2800 invoiceRequest missing, 2801 invoiceType, 2802 transactionType,
// 2803 no payment, 2804 bad payment entry, 2805 no items, 2806 bad item, 2807 unknown tax
// label, 2808 refund without its referent document, 2809 unknown receipt image format,
// 2810 cashier not text.
}  // namespace code

/// Checks a submission body (the whole parsed JSON). Empty when it can be signed.
std::vector<FieldError> validateInvoice(const Json& body);

/// The receipt formats the terminal renders ("Png", "Pdf", "Html"; any letter case).
bool knownImageFormat(const std::string& format);

/// "2025-03-07T14:05:09.042+01:00": local time with milliseconds and offset.
std::string sdcTime(TimePoint t);

/// The number of the `counter`-th invoice signed with this identity ("UID-UID-40").
std::string invoiceNumber(const Identity& id, std::int64_t counter);

/// The counter an invoice number of this identity carries; none when it is not one of
/// its numbers. The inverse of invoiceNumber (for codes, for counters below 26^6).
std::optional<std::int64_t> counterOfNumber(const Identity& id, const std::string& number);

/// The answer for a validated invoice signed as the `totalCounter`-th of the terminal and
/// the `typeCounter`-th of its kind at time `t`: all keys of an invoice answer, images null.
Json signedAnswer(const Identity& id, const Json& invoice, std::int64_t totalCounter, std::int64_t typeCounter,
                  TimePoint t);

/// A small valid Normal Sale invoice request that follows from n alone: what the invoices
/// of a journal the terminal had before it started contained.
Json syntheticInvoice(std::int64_t n);

/// Numbers and signs invoices. Not thread-safe: the server serialises calls.
class Signer {
public:
    /// `alreadySigned`: counters go on from there, as if that many Normal Sale invoices
    /// had been signed.
    explicit Signer(Identity identity, std::int64_t alreadySigned = 0);

    /// Signs a validated invoice ("invoiceRequest" object) at time `now`: the answer with
    /// all keys of an invoice answer, the images null.
    Json sign(const Json& invoice, TimePoint now);

    /// A new security element: its UID in numbers from now on, counters from 1.
    void replaceElement(std::string uid);
    /// Counters from 1 again, same UID.
    void restartCounter();

    /// How many invoices were signed.
    std::int64_t totalCounter() const { return total_; }
    /// The number of the latest invoice; empty before the first.
    std::string lastNumber() const { return total_ > 0 ? invoiceNumber(id_, total_) : std::string(); }
    const Identity& identity() const { return id_; }

private:
    Identity id_;
    std::int64_t total_ = 0;
    std::vector<std::pair<std::string, std::int64_t>> perType_;
};

/// The receipt text of a signed invoice (lines of 40 columns, each ended by "\n").
std::string buildJournal(const Identity& id, const Json& invoice, const Json& response);

}  // namespace termsim
