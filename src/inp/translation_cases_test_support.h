// What the translation decides for the INP files a front end may write: signed as written,
// or refused with a reason. One table, read by the translation's own tests and by the
// end-to-end test of the built agent, so that both are held to the same decisions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvx::testing {

/// The start of the stand-in terminal's invoice numbers (its default security element),
/// used as InvoiceNumberPrefix: reference 2 names its invoice ABCD1234-ABCD1234-2.
inline constexpr std::string_view kCasePrefix = "ABCD1234-ABCD1234-";
/// The one reference whose invoice the lookup finds (the stand-in terminal holds 1 to 3).
inline constexpr std::string_view kFoundReference = "2";

struct InpCase {
    std::string file;     // the INP file's name; its item names are unique to the case
    std::string inp;
    bool prefix = true;   // InvoiceNumberPrefix set to kCasePrefix, else empty
    /// Empty when it is signed; else the reason after "Parse error: ". A "*" stands for the
    /// lookup's error text, which differs between a test's lookup and the terminal's.
    std::string refused;
    double payment = 0;   // the payment amount of a signed one
};

inline const std::vector<InpCase>& inpCases() {
    static const std::vector<InpCase> cases = [] {
        const std::string fix = "; fix the front end's output, then drop the corrected file into the inbox";
        const auto notANumber = [&](const std::string& line, const std::string& field, const std::string& text) {
            return "line " + line + ": " + field + " \"" + text +
                   "\" is not a number (digits, with a point before the decimals)" + fix;
        };
        const auto price = [](const std::string& name, const std::string& text) {
            return "S;" + name + ";" + text + ";1;;;1;;123\nT;0\n";
        };
        std::vector<InpCase> c = {
            {"P_ABC.INP", price("PriceAbc", "abc"), true, notANumber("1", "unit price", "abc")},
            {"P_COMMA.INP", price("PriceComma", "1,20"), true, notANumber("1", "unit price", "1,20")},
            {"P_BLANKS.INP", price("PriceBlanks", " 5 "), true, "", 5},
            {"P_PLUS.INP", price("PricePlus", "+5"), true, "", 5},
            {"P_LEADDOT.INP", price("PriceLeadDot", ".5"), true, "", 0.5},
            {"P_TRAILDOT.INP", price("PriceTrailDot", "5."), true, "", 5},
            {"P_EXP.INP", price("PriceExp", "1e2"), true, "", 100},
            {"P_DOTS.INP", price("PriceDots", "1.2.3"), true, notANumber("1", "unit price", "1.2.3")},
            {"P_INF.INP", price("PriceInf", "inf"), true, notANumber("1", "unit price", "inf")},
            {"P_NAN.INP", price("PriceNan", "nan"), true, notANumber("1", "unit price", "nan")},
            {"P_EMPTY.INP", price("PriceEmpty", ""), true, notANumber("1", "unit price", "")},
            {"Q_EMPTY.INP", "S;QtyEmpty;2.00;;;;1;;123\nT;0\n", true, notANumber("1", "quantity", "")},
            {"D_X.INP", "T;0\nS;DiscountX;2.00;1;;;1;;123;x\n", true, notANumber("2", "discount", "x")},
            {"D_EMPTY.INP", "S;DiscountEmpty;2.00;1;;;1;;123; \nT;0\n", true, "", 2},
            {"SHORT_ALONE.INP", "S;ShortAlone;2.00;1;;;1;\nT;0\n", true, "no items found in invoice"},
            {"SHORT_BESIDE.INP", "S;GoodBeside;2.00;1;;;1;;123\n\nS;ShortBeside;2.00;1;;;1;\nT;0\n", true,
             "line 3: sale line \"S;ShortBeside;2.00;1;;;1;\" has 8 fields, fewer than the 9 a sale needs" + fix},
            {"AMOUNT.INP", "S;Gold;30000000;1;;;1;;123\nT;0\n", true,
             "line 1: item \"Gold\" comes to 30000000.00, beyond the \u00B121,474,836.47 an amount can hold" + fix},
            {"TOTAL.INP", "S;Silver;2.00;1;;;1;;123\nT;0;21474836.48\n", true,
             "line 2: the receipt's total with this line comes to 21474836.48, beyond the \u00B121,474,836.47 an "
             "amount can hold" + fix},
            {"R_12A.INP", "K;12A;;\nS;Refund12A;2.00;1;;;1;;123\nT;0\n", true,
             "line 1: refund reference \"12A\" is not a whole number, so the invoice it refunds cannot be named" + fix},
            {"R_NOPREFIX.INP", "K;2;;\nS;RefundNoPrefix;2.00;1;;;1;;123\nT;0\n", false,
             "line 1: refund reference \"2\" cannot name the invoice it refunds: InvoiceNumberPrefix is not set in "
             "config.ini; set it, then drop the file into the inbox again"},
            {"R_LOOKUP.INP", "K;999;;\nS;RefundLookup;2.00;1;;;1;;123\nT;0\n", true,
             "line 1: refund reference \"999\" names invoice ABCD1234-ABCD1234-999, which the terminal did not give "
             "(*); once the terminal answers and holds it, 'kvxagent requeue' brings the receipt back"},
            {"R_FOUND.INP", "K;2;;\nS;RefundFound;2.00;1;;;1;;123\nT;0\n", true, "", 2},
            // Kept as they were: a tax group without a label goes out with "Е", a barcode that
            // is no number with 00000000, an unreadable payment amount leaves the items' total.
            {"K_NOLABEL.INP", "S;NoLabel;2.00;1;;;9;;123\nT;0\n", true, "", 2},
            {"K_BARCODE.INP", "S;Barcode;2.00;1;;;1;;ABC\nT;0\n", true, "", 2},
            {"K_PAYMENT.INP", "S;PaymentText;2.00;1;;;1;;123\nT;0;abc\n", true, "", 2},
        };
        return c;
    }();
    return cases;
}

/// The refusal reason with the lookup's error put in for its "*".
inline std::string expectedReason(const InpCase& c, std::string_view lookupError) {
    std::string r = c.refused;
    if (const auto star = r.find('*'); star != std::string::npos) r.replace(star, 1, lookupError);
    return r;
}

/// Whether `text` is the case's reason with any text in the place of its "*".
inline bool isExpectedReason(const InpCase& c, std::string_view text) {
    const std::string_view r = c.refused;
    const auto star = r.find('*');
    if (star == std::string_view::npos) return text == r;
    const std::string_view head = r.substr(0, star), tail = r.substr(star + 1);
    return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

}  // namespace kvx::testing
