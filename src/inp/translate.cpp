#include "inp/translate.h"

#include <array>
#include <optional>
#include <utility>

#include "common/ascii.h"
#include "common/numbers.h"
#include "common/reasons.h"
#include "common/text.h"
#include "common/textfmt.h"
#include "inp/cp1250.h"
#include "inp/money.h"
#include "inp/sale.h"

namespace kvx {

namespace {

// One pair after the other, each over the whole text as the earlier pairs left it. The
// text is copied only when a key occurs; returns a view of `text` or of `storage`.
std::string_view mapPairByPair(std::string_view text, const std::map<std::string, std::string>& mapping,
                               std::string& storage) {
    std::string out;
    for (const auto& [key, value] : mapping) {
        if (key.empty()) continue;
        size_t hit = text.find(key);
        if (hit == std::string_view::npos) continue;
        out.clear();
        out.reserve(text.size() + text.size() / 8);
        size_t from = 0;
        while (hit != std::string_view::npos) {
            out.append(text, from, hit - from);
            out += value;
            from = hit + key.size();
            hit = text.find(key, from);
        }
        out.append(text, from, std::string_view::npos);
        storage.swap(out);
        text = storage;
    }
    return text;
}

// The replacement of every byte when all keys are single bytes and no replacement holds
// the key of a pair applied after it: then replacing all keys in one pass gives exactly
// what applying the pairs one after the other gives. Null entries stay as they are.
using ByteTable = std::array<const std::string*, 256>;

bool singleByteTable(const std::map<std::string, std::string>& mapping, ByteTable& table) {
    table.fill(nullptr);
    std::array<bool, 256> laterKey{};
    // From the last pair to the first, so that `laterKey` holds the keys applied later.
    for (auto it = mapping.rbegin(); it != mapping.rend(); ++it) {
        const auto& [key, value] = *it;
        if (key.empty()) continue;
        if (key.size() != 1) return false;
        for (char c : value)
            if (laterKey[static_cast<unsigned char>(c)]) return false;
        const auto b = static_cast<unsigned char>(key[0]);
        laterKey[b] = true;
        table[b] = &value;
    }
    return true;
}

std::string_view mapBytes(std::string_view text, const ByteTable& table, std::string& storage) {
    size_t i = 0;
    while (i < text.size() && !table[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t from = 0;
    for (; i < text.size(); ++i) {
        const std::string* to = table[static_cast<unsigned char>(text[i])];
        if (!to) continue;
        out.append(text, from, i - from);
        out += *to;
        from = i + 1;
    }
    out.append(text, from, std::string_view::npos);
    storage.swap(out);
    return storage;
}

// The mapped text: `text` itself when no key occurs, else a view of `storage`.
std::string_view mapCharacters(std::string_view text, const std::map<std::string, std::string>& mapping,
                               std::string& storage) {
    if (mapping.empty()) return text;
    ByteTable table;
    if (singleByteTable(mapping, table)) return mapBytes(text, table, storage);
    return mapPairByPair(text, mapping, storage);
}

}  // namespace

std::string applyCharacterMapping(std::string text,
                                  const std::map<std::string, std::string>& mapping) {
    std::string storage;
    const std::string_view mapped = mapCharacters(text, mapping, storage);
    if (mapped.data() == text.data()) return text;
    return storage;
}

namespace {

// Fills `fields` (reused from line to line to spare an allocation per line).
void splitInto(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    size_t from = 0;
    while (true) {
        const size_t semi = line.find(';', from);
        if (semi == std::string_view::npos) {
            fields.push_back(line.substr(from));
            return;
        }
        fields.push_back(line.substr(from, semi - from));
        from = semi + 1;
    }
}

}  // namespace

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    splitInto(line, fields);
    return fields;
}

namespace {

constexpr std::string_view kNoItems = "no items found in invoice";
constexpr std::string_view kRefund = "Refund";

std::string paymentTypeFor(std::string_view code, const std::string& current) {
    if (code.empty() || code == "0") return "Cash";
    if (code == "1") return "Card";
    if (code == "2") return "Check";
    if (code == "3") return "WireTransfer";
    return current;
}

// The state of one translation; made afresh for every file.
class Translation {
public:
    Translation(const Config& cfg, Logger& log, const InvoiceLookup& lookup)
        : cfg_(cfg), log_(log), lookup_(lookup), paymentType_(cfg.PaymentType) {
        inv_.invoiceType = cfg.InvoiceType;
        inv_.transactionType = cfg.TransactionType;
        inv_.items = std::vector<Item>{};
        inv_.payment = std::vector<Payment>{};
        inv_.cashier = cfg.DefaultCashier;
    }

    /// True once the receipt is refused: nothing after that line is read.
    bool refused() const { return refusal_.has_value(); }

    /// The next line of the text (numbered from 1 as the lines come).
    void line(std::string_view raw) {
        ++lineNo_;
        const std::string_view line = trimSpace(raw);
        if (line.size() < 2) return;
        const char kind = line[0];
        if (kind != 'K' && kind != 'Q' && kind != 'V' && kind != 'T' && kind != 'S') return;
        splitInto(line, fields_);
        switch (kind) {
            case 'K': customer(); break;
            case 'Q': note(); break;
            case 'V': vRecord(); break;
            case 'T': payment(); break;
            case 'S': sale(line); break;
        }
    }

    Expected<InvoiceRequest> finish() {
        if (refusal_) return std::move(*refusal_);
        // DefaultBuyerID only marks the invoice wholesale after every sale record has been
        // converted, so it never adds tax to items.
        if (inv_.buyerId.empty() && !cfg_.DefaultBuyerID.empty()) {
            inv_.buyerId = cfg_.DefaultBuyerID;
            wholesale_ = true;
        }
        if (wholesale_) {
            log_.printf("Invoice type: WHOLESALE (B2B) - buyer: {}", inv_.buyerId);
        } else {
            log_.print("Invoice type: RETAIL (B2C)");
        }
        if (inv_.items->empty()) return Error(std::string(kNoItems));
        // Signed without the sale line it dropped, the invoice would not be the sale.
        if (shortSale_) return shortSaleRefusal();
        if (!fitsCents(total_))
            return Error(reasonText<ReasonId::InpAmountOutOfRange>(totalLine_, "the receipt's total with this line",
                                                                    fmt::format("{:.2f}", total_)));
        inv_.payment = std::vector<Payment>{Payment{roundToCents(total_), paymentType_}};
        log_.printf("Parsed invoice: {} items, total: {:.2f}, buyer: {}, invoice#: {}, type: {}",
                    inv_.items->size(), total_, inv_.buyerId, frontEndNumber_,
                    inv_.transactionType);
        return InvoiceRequest{std::move(inv_)};
    }

private:
    // A sale line with too few fields, kept until it is known whether other sale lines stand
    // beside it (a file of short lines alone has no items).
    struct ShortSale {
        std::size_t lineNo = 0;
        std::string text;
        std::size_t fields = 0;
    };

    Error shortSaleRefusal() const {
        return Error(
            reasonText<ReasonId::InpShortSaleLine>(shortSale_->lineNo, quotedExcerpt(shortSale_->text), shortSale_->fields));
    }

    // The receipt cannot be signed as written. A short sale line seen earlier is the first
    // fault once a whole sale line stands beside it.
    void refuse(Error why, bool besideSaleLine) {
        if (shortSale_ && (besideSaleLine || !inv_.items->empty())) {
            refusal_ = shortSaleRefusal();
            return;
        }
        refusal_ = std::move(why);
    }

    void customer() {
        if (fields_.size() < 4) return;
        if (auto refused = refundReference(fields_[1])) {
            refuse(std::move(*refused), false);
            return;
        }

        const std::string_view operatorCode = trimSpace(fields_[2]);

        if (fields_.size() >= 5) {
            const std::string_view buyer = trimSpace(fields_[4]);
            if (!buyer.empty() && buyer != "0" && !contains(buyer, "____")) {
                inv_.buyerId = std::string(buyer);
                log_.printf("Buyer ID (JIB): {}", buyer);
                wholesale_ = true;
            }
        }
        logBuyerDetail(5, "Buyer name: ");
        logBuyerDetail(7, "Buyer city: ");
        logBuyerDetail(8, "Buyer address: ");

        if (!operatorCode.empty() && operatorCode != "1") {
            inv_.cashier = "Operator " + std::string(operatorCode);
        }
    }

    // Buyer name, city and address are only shown in the log.
    void logBuyerDetail(size_t index, std::string_view label) {
        if (fields_.size() <= index) return;
        const std::string_view value = trimSpace(fields_[index]);
        if (!value.empty()) log_.printf("{}{}", label, value);
    }

    // A refund must name the invoice it refunds, by its number and signing time as the
    // terminal keeps them; one that cannot be named is refused.
    std::optional<Error> refundReference(std::string_view field) {
        if (field.empty() || field == "0") return std::nullopt;
        const std::string_view ref = trimSpace(field);
        if (ref.empty() || ref == "______") return std::nullopt;

        inv_.transactionType = std::string(kRefund);
        log_.printf("Detected refund with reference number: {}", ref);
        if (cfg_.InvoiceNumberPrefix.empty()) {
            log_.print("WARNING: InvoiceNumberPrefix not set in config - cannot construct full "
                       "invoice number for refund");
            return Error(reasonText<ReasonId::InpRefundNoPrefix>(lineNo_, quotedExcerpt(ref)));
        }
        const auto number = parseInt32(ref);
        if (!number) {
            log_.printf("WARNING: Could not parse refund number as integer: {}", ref);
            return Error(reasonText<ReasonId::InpRefundNotANumber>(lineNo_, quotedExcerpt(ref)));
        }
        const std::string full = cfg_.InvoiceNumberPrefix + std::to_string(*number);
        log_.printf("Constructing full invoice number: {}", full);

        auto details = lookup_(full);
        if (!details) {
            log_.printf("WARNING: Could not fetch original invoice details: {}", details.error().text());
            const ErrorKind kind =
                details.error().kind() == ErrorKind::Transient ? ErrorKind::Transient : ErrorKind::Unavailable;
            return Error(reasonText<ReasonId::InpRefundLookupFailed>(lineNo_, quotedExcerpt(ref), full,
                                                                      details.error().text()),
                         kind);
        }
        const InvoiceResponse& original = details->invoiceResponse;
        inv_.referentDocumentNumber = original.invoiceNumber;
        inv_.referentDocumentDT = original.sdcDateTime;
        log_.printf("Refund references invoice {} from {}", original.invoiceNumber, original.sdcDateTime);
        return std::nullopt;
    }

    void note() {
        if (fields_.size() < 3) return;
        const std::string_view t = fields_[2];
        if (!contains(t, "Br. RN u programu:") && !contains(t, "Br.rekl.RN u prog.:")) return;
        const size_t colon = t.find(':');
        if (colon + 1 == t.size()) return;
        frontEndNumber_ = std::string(trimSpace(t.substr(colon + 1)));
        if (contains(t, "rekl")) {
            inv_.transactionType = std::string(kRefund);
            log_.printf("Found refund invoice number: {}", frontEndNumber_);
        } else {
            log_.printf("Found invoice number: {}", frontEndNumber_);
        }
    }

    void vRecord() {
        if (fields_.size() < 2) return;
        const std::string_view t = fields_[1];
        if (!contains(t, "BR. RN U PROGRAMU:")) return;
        // The text between the first and the second colon (or the end).
        const size_t first = t.find(':');
        std::string_view second = t.substr(first + 1);
        second = second.substr(0, second.find(':'));
        std::string_view number = trimSpace(second);
        number = trimSpace(number.substr(0, number.find(',')));
        if (!frontEndNumber_.empty()) return;
        frontEndNumber_ = std::string(number);
        log_.printf("Found invoice number from V line: {}", frontEndNumber_);
    }

    void payment() {
        if (fields_.size() < 2 || fields_[1].empty()) return;
        const std::string_view code = trimSpace(fields_[1]);
        paymentType_ = paymentTypeFor(code, paymentType_);
        if (fields_.size() >= 3 && !fields_[2].empty()) {
            // The amount paid replaces what the sale records added up so far; one that does
            // not read leaves the items' total.
            if (auto amount = parseDecimal(fields_[2])) {
                total_ = *amount;
                totalLine_ = lineNo_;
            }
        }
        if (paymentType_ != cfg_.PaymentType) {
            log_.printf("Payment type from INP: {} (code: {})", paymentType_, code);
        }
    }

    void sale(std::string_view line) {
        auto item = convertSaleRecord(fields_, line, lineNo_, wholesale_, cfg_, log_);
        if (!item) {
            refuse(item.error(), true);
            return;
        }
        if (!*item) {
            if (!shortSale_) shortSale_ = ShortSale{lineNo_, std::string(line), fields_.size()};
            return;
        }
        total_ += (*item)->totalAmount;
        totalLine_ = lineNo_;
        inv_.items->push_back(std::move(**item));
    }

    const Config& cfg_;
    Logger& log_;
    const InvoiceLookup& lookup_;

    InvoiceData inv_;
    std::string paymentType_;
    double total_ = 0;
    std::size_t totalLine_ = 0;  // the last line that set or added to the total
    bool wholesale_ = false;
    std::string frontEndNumber_;
    std::vector<std::string_view> fields_;
    std::size_t lineNo_ = 0;
    std::optional<ShortSale> shortSale_;
    std::optional<Error> refusal_;
};

}  // namespace

Expected<InvoiceRequest> translateInp(std::string_view bytes, const Config& cfg, Logger& log,
                                      const InvoiceLookup& lookup, platform::TimePoint) {
    return translateInp(bytes, cfg, log, lookup);
}

Expected<InvoiceRequest> translateInp(std::string_view bytes, const Config& cfg, Logger& log,
                                      const InvoiceLookup& lookup) {
    // The decoder maps every byte, so the raw-bytes fallback for a failing decoder is never
    // needed here. Undecoded input is read where it lies.
    std::string decoded;
    std::string_view text = bytes;
    if (ascii::equalsIgnoringCase(cfg.FileEncoding, "windows-1250")) {
        decoded = decodeWindows1250(bytes);
        text = decoded;
    }
    // Before the split, so mappings may also reach semicolons and line breaks.
    std::string mapped;
    text = mapCharacters(text, cfg.CharacterMapping, mapped);

    Translation tr(cfg, log, lookup);
    const std::string_view all = text;
    size_t from = 0;
    while (!tr.refused()) {
        const size_t nl = all.find('\n', from);
        tr.line(all.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    return tr.finish();
}

}  // namespace kvx
