/*
 * Turns a JSON invoice request into a numbered answer with a tax breakdown, signature-like bytes
 * and a printable receipt. validateInvoice has to accept a body first, because signedAnswer and
 * buildJournal index into items, labels and payments without checking them again. Signer holds the
 * counters: sign raises the overall one and the one for that invoice and transaction type, then
 * hands both to signedAnswer. That function fills the response and calls buildJournal last, since
 * the receipt reads its totals and number back out of the response. counterOfNumber goes the other
 * way, from a number to its counter.
 */
#include "fiscal.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "render.h"
#include "text.h"

namespace termsim {

namespace {

constexpr std::size_t kWidth = 40;

// The pointer leads into the static table behind taxCategories(), so it stays valid for later use.
// Labels are compared byte for byte; an unknown one gives null, which validateInvoice reports as
// 2807.
const TaxCategory* findCategory(const std::string& label) {
    for (const auto& c : taxCategories())
        if (c.label == label) return &c;
    return nullptr;
}

// A missing key and a value that is not a string both come back as empty, so callers can test
// required text with empty() alone.
std::string text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absent or non-numeric value counts as 0.0, which lets sums and receipt lines be formed
// without a type check at each use.
double number(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }
double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

constexpr std::uint64_t kCodeSpace = 308915776u;  // 26^6
// Divisible by neither 2 nor 13, so it shares no factor with 26^6 and multiplying by it gives each
// counter below 26^6 a code of its own. Another value here would change the codes, and numbers
// handed out earlier would no longer resolve to their counters.
constexpr std::uint64_t kScramble = 2654435761u;

// Six letters that follow from n but not in its order (a multiplicative scramble).
std::string orderlessCode(std::int64_t n) {
    // For n below 26^6 the product is at most about 8.2e17 and cannot wrap in 64 bits. From 26^6
    // on, codes repeat. For n = 1 the result is 183109553.
    std::uint64_t x = static_cast<std::uint64_t>(n) * kScramble % kCodeSpace;
    std::string code(6, 'A');
    for (auto& c : code) {
        // Takes base-26 digits, lowest first: 183109553 yields 3, 3, 4, 18, 10, 15, hence
        // "DDESKP".
        c = static_cast<char>('A' + x % 26);
        x /= 26;
    }
    return code;
}

// Extended Euclid, usable at compile time. Each remainder r equals its t times a, modulo m, so the
// t that belongs to remainder 1 is the inverse. With a = 3 and m = 26 the remainders run 26, 3, 2,
// 1, 0 and the t for 1 is 9; indeed 27 % 26 = 1.
constexpr std::uint64_t inverseModulo(std::uint64_t a, std::uint64_t m) {
    std::int64_t r0 = static_cast<std::int64_t>(m), r1 = static_cast<std::int64_t>(a % m), t0 = 0, t1 = 1;
    while (r1 != 0) {
        const std::int64_t q = r0 / r1;
        std::int64_t t = t0 - q * t1;
        t0 = t1;
        t1 = t;
        t = r0 - q * r1;
        r0 = r1;
        r1 = t;
    }
    // The coefficient may end up negative; adding m brings it into 0 to m-1 before the conversion
    // to unsigned.
    return static_cast<std::uint64_t>(t0 < 0 ? t0 + static_cast<std::int64_t>(m) : t0);
}
constexpr std::uint64_t kUnscramble = inverseModulo(kScramble, kCodeSpace);
// Stops the build if the constants are changed to a pair with a common factor, for which no
// inverse exists. Both factors are reduced below 26^6, so this product does not overflow either.
static_assert(kScramble % kCodeSpace * kUnscramble % kCodeSpace == 1, "the scramble must be invertible");

// The n below 26^6 that orderlessCode turns into `code`, if any.
std::optional<std::int64_t> orderlessCounter(const std::string& code) {
    if (code.size() != 6) return std::nullopt;
    std::uint64_t x = 0;
    // Walks from the last letter because orderlessCode puts the lowest digit first. "DDESKP" gives
    // 183109553 again, and the inverse turns that into 1.
    for (auto c = code.rbegin(); c != code.rend(); ++c) {
        if (*c < 'A' || *c > 'Z') return std::nullopt;
        x = x * 26 + static_cast<std::uint64_t>(*c - 'A');
    }
    return static_cast<std::int64_t>(x * kUnscramble % kCodeSpace);
}

std::string money(double v) { return fmt::format("{:.2f}", v); }

std::string lower(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of UTF-8 text can be where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

/// The two letters that end an invoice counter: kind of invoice, kind of transaction.
std::string counterExtension(const std::string& invoiceType, const std::string& transactionType) {
    // Normal has no branch of its own and takes the final else, as Sale does below. Other values
    // would land there too, so the types must have passed validateInvoice.
    std::string ext;
    if (invoiceType == "Proforma") ext = "О";
    else if (invoiceType == "Copy") ext = "К";
    else if (invoiceType == "Training") ext = "Т";
    else if (invoiceType == "Advance") ext = "А";
    else ext = "П";
    ext += transactionType == "Refund" ? "Р" : "П";
    return ext;
}

/// Bytes that look like a signature: stable for the same input, different otherwise.
std::string pseudoBytes(std::string_view seed, std::size_t n) {
    std::string out;
    // Mixes the seed bytes into a 64-bit state by xor and multiplication, then steps that state
    // with xor shifts and emits its low byte until n bytes exist. The unsigned arithmetic wraps by
    // definition, so the result is the same on each run.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : seed) {
        h ^= c;
        h *= 1099511628211ull;
    }
    while (out.size() < n) {
        h ^= h << 13;
        h ^= h >> 7;
        h ^= h << 17;
        out += static_cast<char>(h & 0xff);
    }
    return out;
}

std::string journalTime(const std::string& sdc) {
    // "2025-03-07T14:05:09.042+01:00" -> "07.03.2025. 14:05:09"
    if (sdc.size() < 19) return sdc;
    return sdc.substr(8, 2) + "." + sdc.substr(5, 2) + "." + sdc.substr(0, 4) + ". " + sdc.substr(11, 8);
}

}  // namespace

const std::vector<TaxCategory>& taxCategories() {
    // Built once, on the first call, and not modified afterwards; findCategory depends on that, as
    // it returns pointers to the elements.
    static const std::vector<TaxCategory> cats = {
        {"А", 0, "Exempt", 0},   {"Б", 0, "Export", 0}, {"В", 0, "Zero rate", 0}, {"Г", 0, "No VAT", 0},
        {"Е", 17, "VAT", 0},     {"Ђ", 20, "VAT", 0},   {"Ж", 10, "VAT reduced", 0},
        {"К", 0, "Not in VAT system", 0},
    };
    return cats;
}

bool knownImageFormat(const std::string& format) {
    const std::string f = lower(format);
    return f == "png" || f == "pdf" || f == "html";
}

std::vector<FieldError> validateInvoice(const Json& body) {
    std::vector<FieldError> errs;
    // Collects codes under one entry per property and drops repeats. Two items with unknown labels
    // and one without a name give a single "items" entry with 2807 and 2806, each once.
    auto add = [&](const std::string& property, const std::string& c) {
        for (auto& e : errs)
            if (e.property == property) {
                if (std::find(e.errors.begin(), e.errors.end(), c) == e.errors.end()) e.errors.push_back(c);
                return;
            }
        errs.push_back({property, {c}});
    };

    auto inv = body.find("invoiceRequest");
    // The remaining invoice checks read from this object, so without it there is nothing more to
    // report.
    if (inv == body.end() || !inv->is_object()) {
        add("invoiceRequest", "2800");
        return errs;
    }
    const Json& r = *inv;

    static const char* kInvoiceTypes[] = {"Normal", "Proforma", "Copy", "Training", "Advance"};
    const std::string invoiceType = text(r, "invoiceType");
    if (std::none_of(std::begin(kInvoiceTypes), std::end(kInvoiceTypes),
                     [&](const char* t) { return invoiceType == t; }))
        add("invoiceType", "2801");
    const std::string transactionType = text(r, "transactionType");
    if (transactionType != "Sale" && transactionType != "Refund") add("transactionType", "2802");

    auto pay = r.find("payment");
    if (pay == r.end() || !pay->is_array() || pay->empty()) {
        add("payment", "2803");
    } else {
        // An amount of zero is accepted, a negative one is not. The presence test comes before the
        // indexing because operator[] on a const JSON object requires the key to exist.
        for (const auto& p : *pay)
            if (!p.is_object() || !p.contains("amount") || !p["amount"].is_number() ||
                p["amount"].get<double>() < 0 || text(p, "paymentType").empty())
                add("payment", "2804");
    }

    auto items = r.find("items");
    if (items == r.end() || !items->is_array() || items->empty()) {
        add("items", "2805");
    } else {
        for (const auto& it : *items) {
            if (!it.is_object() || text(it, "name").empty() || !it.contains("labels") ||
                !it["labels"].is_array() || it["labels"].empty()) {
                // Skips the rest for this item, since the checks below need an object with a
                // labels array.
                add("items", "2806");
                continue;
            }
            for (const char* k : {"quantity", "unitPrice", "totalAmount"})
                if (!it.contains(k) || !it[k].is_number()) add("items", "2806");
            // The type is tested again because the loop above only records a bad quantity and goes
            // on. Zero is refused along with negative values.
            if (it.contains("quantity") && it["quantity"].is_number() && it["quantity"].get<double>() <= 0)
                add("items", "2806");
            for (const auto& l : it["labels"])
                if (!l.is_string() || !findCategory(l.get<std::string>())) add("items", "2807");
        }
    }

    // Either missing field is reported under referentDocumentNumber, so a refund lacking both
    // still yields one entry.
    if (transactionType == "Refund" &&
        (text(r, "referentDocumentNumber").empty() || text(r, "referentDocumentDT").empty()))
        add("referentDocumentNumber", "2808");

    // An absent or null cashier is fine; a number or an object is not.
    if (auto c = r.find("cashier"); c != r.end() && !c->is_null() && !c->is_string()) add("cashier", "2810");

    if (auto render = body.find("renderReceiptImage");
        render != body.end() && render->is_boolean() && render->get<bool>()) {
        // The format matters only when an image was asked for, and leaving it out is allowed.
        const std::string format = text(body, "receiptImageFormat");
        if (!format.empty() && !knownImageFormat(format)) add("receiptImageFormat", "2809");
    }
    return errs;
}

std::string sdcTime(TimePoint t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    int millis = static_cast<int>(ms % 1000);
    // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1 ms,
    // secs is 0 and millis is -1, which becomes second -1 with 999 ms.
    if (millis < 0) {
        millis += 1000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    const long off = tm.tm_gmtoff;
    // The sign is printed separately, so hours and minutes come from the absolute value: -12600
    // seconds gives "-03:30".
    const long offAbs = off < 0 ? -off : off;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis,
                       off < 0 ? '-' : '+', offAbs / 3600, (offAbs % 3600) / 60);
}

std::string invoiceNumber(const Identity& id, std::int64_t counter) {
    return id.numberWithCounter ? fmt::format("{}-{}-{}", id.uid, id.uid, counter)
                                : fmt::format("{}-{}-{}", id.uid, id.uid, orderlessCode(counter));
}

std::optional<std::int64_t> counterOfNumber(const Identity& id, const std::string& number) {
    const std::string prefix = id.uid + "-" + id.uid + "-";
    if (number.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string rest = number.substr(prefix.size());
    std::optional<std::int64_t> n;
    if (!id.numberWithCounter) {
        n = orderlessCounter(rest);
    } else if (!rest.empty() && rest.size() <= 18 && rest[0] != '0' &&
               std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        n = std::stoll(rest);
    }
    // Zero is decodable ("AAAAAA") but counters start at 1. Building the number again and
    // comparing guarantees that only text invoiceNumber would produce is accepted.
    if (!n || *n < 1 || invoiceNumber(id, *n) != number) return std::nullopt;
    return n;
}

Json signedAnswer(const Identity& id, const Json& invoice, std::int64_t counter, std::int64_t typeCounter,
                  TimePoint now) {
    const std::string invoiceType = text(invoice, "invoiceType");
    const std::string transactionType = text(invoice, "transactionType");

    // Totals and the tax contained in them, per label in order of first appearance.
    double total = 0;
    // A vector searched linearly keeps the labels in the order the invoice uses them, which a
    // sorted map would lose.
    std::vector<std::pair<std::string, double>> perLabel;
    for (const auto& item : invoice["items"]) {
        const double amount = number(item, "totalAmount");
        total += amount;
        // Relies on validation having ensured a non-empty array of strings.
        const std::string label = item["labels"][0].get<std::string>();
        auto p = std::find_if(perLabel.begin(), perLabel.end(), [&](const auto& e) { return e.first == label; });
        if (p == perLabel.end()) perLabel.emplace_back(label, amount);
        else p->second += amount;
    }
    Json taxItems = Json::array();
    for (const auto& [label, amount] : perLabel) {
        const TaxCategory* cat = findCategory(label);
        Json t;
        // Prices include the tax, so the share is rate / (100 + rate): 11.70 at 17 percent
        // contains 11.70 * 17 / 117 = 1.70. The pointer is not tested because validated labels are
        // in the table.
        t["amount"] = round4(amount * cat->rate / (100.0 + cat->rate));
        t["categoryName"] = cat->name;
        t["categoryType"] = cat->type;
        t["label"] = label;
        t["rate"] = cat->rate;
        taxItems.push_back(std::move(t));
    }

    const std::string number = invoiceNumber(id, counter);
    const std::string ext = counterExtension(invoiceType, transactionType);
    const std::string sdc = sdcTime(now);
    const double totalAmount = round2(total);
    const std::string verifyToken =
        base64(fmt::format("{}|{}|{}|{}", number, sdc, money(totalAmount), id.tin));

    Json r;
    r["address"] = id.address;
    r["businessName"] = id.businessName;
    r["district"] = id.district;
    r["encryptedInternalData"] = base64(pseudoBytes("internal:" + number, 48));
    // The counter within the type comes first, then the overall one: the third of its type and
    // fortieth overall starts with "3/40".
    r["invoiceCounter"] = fmt::format("{}/{}{}", typeCounter, counter, ext);
    r["invoiceCounterExtension"] = ext;
    r["invoiceNumber"] = number;
    // Reserves the key's place, because ordered_json keeps insertion order. The text follows once
    // the fields it quotes are set.
    r["journal"] = "";
    r["locationName"] = id.locationName;
    r["messages"] = "Success";
    r["mrc"] = "01-0001-" + id.posSerialNumber;
    r["requestedBy"] = id.uid;
    r["sdcDateTime"] = sdc;
    r["signature"] = base64(pseudoBytes("signature:" + number + sdc, 96));
    r["signedBy"] = id.uid;
    r["taxGroupRevision"] = 3;
    r["taxItems"] = taxItems;
    r["tin"] = id.tin;
    r["totalAmount"] = totalAmount;
    r["totalCounter"] = counter;
    r["transactionTypeCounter"] = typeCounter;
    r["verificationQRCode"] = base64(id.verifyBase + verifyToken);
    r["verificationUrl"] = id.verifyBase + verifyToken;
    r["invoiceImagePngBase64"] = nullptr;
    r["invoiceImagePdfBase64"] = nullptr;
    r["invoiceImageHtml"] = nullptr;
    // Has to come after totalAmount, taxItems, sdcDateTime, invoiceNumber and invoiceCounter,
    // which buildJournal reads from r.
    r["journal"] = buildJournal(id, invoice, r);
    return r;
}

Json syntheticInvoice(std::int64_t n) {
    static const char* const kNames[] = {"Hljeb", "Mlijeko", "Kafa", "Voda", "Sok", "Jabuke", "Sir"};
    static const char* const kLabels[] = {"Е", "Ђ", "Ж", "А"};
    // Each property cycles with its own period. n = 40 gives 2 x 25.00 = 50.00 of "Jabuke", paid
    // by "Card" at "Blagajna 1".
    const auto k = static_cast<std::size_t>(n);
    const double quantity = static_cast<double>(1 + n % 3);
    const double unitPrice = static_cast<double>(n % 90 + 10) / 2.0;
    const double total = round2(quantity * unitPrice);
    Json item;
    item["name"] = kNames[k % std::size(kNames)];
    item["labels"] = Json::array({kLabels[k % std::size(kLabels)]});
    item["totalAmount"] = total;
    item["unitPrice"] = unitPrice;
    item["quantity"] = quantity;
    Json r;
    r["invoiceType"] = "Normal";
    r["transactionType"] = "Sale";
    r["payment"] = Json::array({Json{{"amount", total}, {"paymentType", n % 2 ? "Cash" : "Card"}}});
    r["items"] = Json::array({item});
    r["cashier"] = "Blagajna " + std::to_string(1 + n % 4);
    return r;
}

Signer::Signer(Identity identity, std::int64_t alreadySigned) : id_(std::move(identity)), total_(alreadySigned) {
    // Seeds the type counter as well, so that after 40 earlier invoices a Normal Sale gets 41 in
    // both counters, while a first Refund gets 1 and 41.
    if (alreadySigned > 0) perType_.emplace_back("Normal/Sale", alreadySigned);
}

Json Signer::sign(const Json& invoice, TimePoint now) {
    ++total_;
    const std::string typeKey = text(invoice, "invoiceType") + "/" + text(invoice, "transactionType");
    auto it = std::find_if(perType_.begin(), perType_.end(), [&](const auto& p) { return p.first == typeKey; });
    // A type seen for the first time starts at 0 and is raised to 1 in the call below.
    if (it == perType_.end()) it = perType_.insert(perType_.end(), {typeKey, 0});
    return signedAnswer(id_, invoice, total_, ++it->second, now);
}

void Signer::replaceElement(std::string uid) {
    id_.uid = std::move(uid);
    // Both counters belong to the old element's numbers, so they start over with the new UID.
    restartCounter();
}

void Signer::restartCounter() {
    total_ = 0;
    perType_.clear();
}

std::string buildJournal(const Identity& id, const Json& invoice, const Json& response) {
    const std::string rule(kWidth, '='), thin(kWidth, '-');
    const bool refund = text(invoice, "transactionType") == "Refund";
    // Requests carry refund amounts as positive numbers. The receipt shows totals, payments and
    // tax negated, while unit price and quantity keep their sign.
    const double sign = refund ? -1 : 1;
    std::string j;
    auto line = [&](const std::string& l) { j += l + "\n"; };
    auto field = [&](const std::string& k, const std::string& v) { line(spread(k, v, kWidth)); };

    const std::string invoiceType = text(invoice, "invoiceType");
    line(centre(invoiceType == "Normal" ? " FISCAL INVOICE " : " NOT A FISCAL INVOICE ", kWidth, '='));
    field("TIN:", id.tin);
    field("Company:", id.businessName);
    field("Store:", id.locationName);
    field("Address:", id.address);
    field("District:", id.district);
    field("Cashier:", text(invoice, "cashier"));
    if (!text(invoice, "buyerId").empty()) field("Buyer ID:", text(invoice, "buyerId"));
    if (!text(invoice, "buyerCostCenterId").empty()) field("Cost center:", text(invoice, "buyerCostCenterId"));
    if (refund) {
        field("Ref. No.:", text(invoice, "referentDocumentNumber"));
        field("Ref. time:", journalTime(text(invoice, "referentDocumentDT")));
    }
    std::string kind = invoiceType + " " + text(invoice, "transactionType");
    for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    line(centre(" " + kind + " ", kWidth, '-'));
    line("Items");
    line(rule);
    line(spread("Name", "Price      Qty.      Total", kWidth));
    for (const auto& item : invoice["items"]) {
        std::string labels;
        for (const auto& l : item["labels"]) labels += (labels.empty() ? "" : ",") + l.get<std::string>();
        line(text(item, "name") + " (" + labels + ")");
        const std::string gtin = text(item, "gtin");
        // The figures fill 30 columns (9 + 1 + 9 + 1 + 10), which lines their right edges up with
        // the words of the heading above.
        line(spread(gtin.empty() ? "" : " " + gtin,
                    fmt::format("{:>9} {:>9.3f} {:>10}", money(number(item, "unitPrice")),
                                number(item, "quantity"), money(sign * number(item, "totalAmount"))),
                    kWidth));
    }
    line(thin);
    field("Total purchase:", money(sign * response["totalAmount"].get<double>()));
    for (const auto& p : invoice["payment"]) field(text(p, "paymentType") + ":", money(sign * number(p, "amount")));
    line(rule);
    line(spread("Label   Name", "Rate        Tax", kWidth));
    double taxTotal = 0;
    for (const auto& t : response["taxItems"]) {
        const double amount = t["amount"].get<double>();
        // Sums the four-decimal amounts and rounds only for printing: two taxes of 0.004 show as
        // 0.00 each but total 0.01.
        taxTotal += amount;
        line(spread(t["label"].get<std::string>() + "       " + t["categoryName"].get<std::string>(),
                    fmt::format("{:.2f}% {:>10}", t["rate"].get<double>(), money(sign * amount)), kWidth));
    }
    line(thin);
    field("Total tax:", money(sign * taxTotal));
    line(rule);
    field("SDC time:", journalTime(response["sdcDateTime"].get<std::string>()));
    field("SDC invoice no:", response["invoiceNumber"].get<std::string>());
    field("Invoice counter:", response["invoiceCounter"].get<std::string>());
    line(rule);
    line(centre(" END OF FISCAL INVOICE ", kWidth, '='));
    return j;
}

}  // namespace termsim
