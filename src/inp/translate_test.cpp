/*
 * Feeds short INP texts to the translation and checks the invoice request, the log lines and the
 * error text that come back. Most tests go through translate(), which leaves the outcome, the
 * captured log and the numbers the fake lookup was asked for in one Translated; the assertions
 * then read those three together. translate() has to run, and its result has to be ok, before
 * inv() may be used. Log lines are compared word for word and mostly in order, so their wording
 * and sequence are part of what is fixed here. The character mapping and the field splitter are
 * also tested directly, and the later tests cover refusals, refunds, buyers and random bytes.
 */
#include "inp/translate.h"

#include <random>

#include <gtest/gtest.h>

#include "common/textfmt.h"
#include "inp/inp_test_support.h"
#include "inp/translation_cases_test_support.h"

namespace kvx {
namespace {

using testing::CapturedLog;
using testing::testConfig;

// 2025-03-07 13:05:09.042 UTC.
const platform::TimePoint kNow =
    platform::TimePoint{std::chrono::milliseconds(1741352709042LL)};

// A lookup that answers from a fixed record or fails, and remembers what it was asked.
struct FakeLookup {
    // Left empty, the lookup fails, so a test about a found invoice has to set this before it
    // calls translate().
    std::optional<InvoiceDetailsResponse> answer;
    // Filled before the answer is chosen, so a failed lookup is recorded too, and an empty list
    // proves that the lookup was not called.
    std::vector<std::string> asked;

    // The returned function holds a pointer to this object, so the object must stay in place and
    // outlive it. translate() keeps to this: the function is a temporary of that call, while the
    // run belongs to the caller.
    InvoiceLookup fn() {
        return [this](const std::string& number) -> Expected<InvoiceDetailsResponse> {
            asked.push_back(number);
            if (answer) return *answer;
            // No kind is given here. The refund tests rely on that to show that the translation
            // itself turns a plain lookup failure into Unavailable.
            return Error("failed to fetch invoice: connection refused");
        };
    }
};

// State of one translation. Tests take a fresh one for each input, since the numbers in `asked`
// pile up over repeated calls and would blur which input caused them.
struct Translated {
    CapturedLog out;
    FakeLookup lookup;
    std::optional<Expected<InvoiceRequest>> result;

    // Valid only after translate() and only when the result is ok, hence the ASSERT on ok() ahead
    // of it in the tests. The reference points into `result`, so translating into the same run
    // again ends its life.
    const InvoiceData& inv() const { return result->value().invoiceRequest; }
};

// Uses the overload that takes a time, with a fixed one, so the outcome does not hang on when the
// tests run. emplace() builds the result in place and replaces an earlier one.
void translate(Translated& run, std::string_view bytes, const Config& cfg = testConfig()) {
    run.result.emplace(translateInp(bytes, cfg, run.out.log, run.lookup.fn(), kNow));
}

// Compares whole lines and ignores their position. Tests that care about order compare out.lines()
// instead.
bool hasLine(const Translated& run, const std::string& line) {
    for (const auto& l : run.out.lines()) {
        if (l == line) return true;
    }
    return false;
}

// The smallest complete sale line: nine fields, the fewest a sale needs. It totals 10.00, and it
// ends in a line feed so that records can be put before or after it.
constexpr std::string_view kSale = "S;Sok;10.00;1;;;1;;123\n";

// The amounts agree with each other: 2 x 2.50 + 1 x 1.20 = 6.20, the same as the amount in the T
// record. Payment code 1 yields Card.
TEST(TranslateInp, TypicalReceipt) {
    Translated run;
    Config cfg = testConfig();
    translate(run,
              "V;BR. RN U PROGRAMU: 1042, 07.03.2025\n"
              "S;Sok 1l;2.50;2;x;x;1;x;3870000123456\n"
              "S;Hljeb;1.20;1;x;x;2;x;\n"
              "T;1;6.20\n",
              cfg);
    ASSERT_TRUE(run.result->ok()) << run.result->error().text();
    const InvoiceData& inv = run.inv();
    EXPECT_EQ(inv.invoiceType, "Normal");
    EXPECT_EQ(inv.transactionType, "Sale");
    EXPECT_EQ(inv.referentDocumentNumber, "");
    EXPECT_EQ(inv.referentDocumentDT, "");
    EXPECT_EQ(inv.buyerId, "");
    EXPECT_EQ(inv.buyerCostCenterId, "");
    EXPECT_EQ(inv.cashier, "Agent");
    ASSERT_EQ(inv.items->size(), 2u);
    EXPECT_EQ((*inv.items)[0].name, "Sok 1l");
    EXPECT_EQ((*inv.items)[1].name, "Hljeb");
    ASSERT_EQ(inv.payment->size(), 1u);
    EXPECT_DOUBLE_EQ((*inv.payment)[0].amount, 6.2);
    EXPECT_EQ((*inv.payment)[0].paymentType, "Card");
    // The full log is compared, so an added, lost or moved line fails here. Record lines come in
    // file order, and the invoice type and the summary follow once the file has been read. The
    // number from the V line stops at the comma, which leaves the date out.
    EXPECT_EQ(run.out.lines(),
              (std::vector<std::string>{
                  "Found invoice number from V line: 1042",
                  "Parsed item: Sok 1l, price: 2.50, qty: 2.000, gtin: 3870000123456, amount: 5.00",
                  "Parsed item: Hljeb, price: 1.20, qty: 1.000, gtin: , amount: 1.20",
                  "Payment type from INP: Card (code: 1)",
                  "Invoice type: RETAIL (B2C)",
                  "Parsed invoice: 2 items, total: 6.20, buyer: , invoice#: 1042, type: Sale",
              }));
    EXPECT_TRUE(run.lookup.asked.empty());
}

// An ASSERT in here leaves only this helper, not the test that called it. Amounts are compared
// exactly, without tolerance, because both invoices should come from the same arithmetic on the
// same text.
void expectSameInvoice(const InvoiceData& a, const InvoiceData& b) {
    EXPECT_EQ(a.invoiceType, b.invoiceType);
    EXPECT_EQ(a.transactionType, b.transactionType);
    EXPECT_EQ(a.referentDocumentNumber, b.referentDocumentNumber);
    EXPECT_EQ(a.referentDocumentDT, b.referentDocumentDT);
    EXPECT_EQ(a.buyerId, b.buyerId);
    EXPECT_EQ(a.cashier, b.cashier);
    // Has to stop the helper on a mismatch: the loop below indexes both lists by the size of the
    // first.
    ASSERT_EQ(a.items->size(), b.items->size());
    for (size_t i = 0; i < a.items->size(); ++i) {
        const Item &x = (*a.items)[i], &y = (*b.items)[i];
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.gtin, y.gtin);
        EXPECT_EQ(x.labels, y.labels);
        EXPECT_EQ(x.unitPrice, y.unitPrice);
        EXPECT_EQ(x.quantity, y.quantity);
        EXPECT_EQ(x.totalAmount, y.totalAmount);
    }
    ASSERT_EQ(a.payment->size(), b.payment->size());
    EXPECT_EQ((*a.payment)[0].amount, (*b.payment)[0].amount);
    EXPECT_EQ((*a.payment)[0].paymentType, (*b.payment)[0].paymentType);
}

// The lines end in fields where a leftover carriage return would show: an address, a discount that
// would stop being a number, a front-end invoice number and an empty amount.
TEST(TranslateInp, CrLfTranslatesLikeLf) {
    const std::string lf =
        "K;0;5;x;4400000000001;Kupac d.o.o.;x;Sarajevo;Titova 1\n"
        "S;Sok;12.50;2;x;x;2;x;123;10\n"
        "Q;x;Br. RN u programu: 77\n"
        "T;0;\n";
    std::string crlf;
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    Translated a, b;
    translate(a, lf);
    translate(b, crlf);
    ASSERT_TRUE(a.result->ok());
    ASSERT_TRUE(b.result->ok());
    expectSameInvoice(a.inv(), b.inv());
    // The buyer's name and address and the front-end number are not compared by expectSameInvoice,
    // so the logs are what reveals a stray carriage return in them.
    EXPECT_EQ(a.out.lines(), b.out.lines());
}

// Each line is translated alone, so a line wrongly taken as a sale would either produce an item or
// change the error. Several of them would be complete sales but for their first character.
TEST(TranslateInp, SkipsLinesWithoutRecordLetter) {
    const std::string skipped[] = {
        "",
        "S",                                         // one character
        "s;Sok;10.00;1;;;1;;123",                    // lower case
        "\xEF\xBB\xBFS;Sok;10.00;1;;;1;;123",        // byte-order mark ahead of the letter
        "1;Sok;10.00;1;;;1;;123",
        "\xC5\xA0;Sok;10.00;1;;;1;;123",             // non-ASCII first character
        "X;Sok;10.00;1;;;1;;123",
    };
    for (const auto& line : skipped) {
        Translated run;
        translate(run, line + "\n");
        ASSERT_FALSE(run.result->ok()) << line;
        EXPECT_EQ(run.result->error().text(), "no items found in invoice");
        // Skipped lines leave no trace in the log. The invoice type is logged even when the
        // translation then fails for want of items.
        EXPECT_EQ(run.out.lines(), std::vector<std::string>{"Invoice type: RETAIL (B2C)"}) << line;
    }
}

TEST(TranslateInp, TrimsUnicodeWhiteSpaceAroundLines) {
    Translated run;
    // The no-break space is two bytes in UTF-8. Trimming ASCII blanks alone would leave it ahead
    // of the S, and the line would be skipped, or behind 123, where it would spoil the code. The
    // clean 123 is padded with zeros to eight digits.
    translate(run, " \t\u00A0S;Sok;10.00;1;;;1;;123\u00A0\r\n");
    ASSERT_TRUE(run.result->ok());
    EXPECT_EQ((*run.inv().items)[0].gtin, "00000123");
}

TEST(TranslateInp, NoItems) {
    // The last text has a sale line of eight fields, one too few. As the only sale line it counts
    // as no item; beside another sale line the same shortfall is refused by line number, as the
    // refusal test shows.
    for (const std::string text : {"", "\n\n", "S;Sok;10.00;1;;;1;\nT;1;5\n"}) {
        Translated run;
        translate(run, text);
        ASSERT_FALSE(run.result->ok()) << text;
        EXPECT_EQ(run.result->error().text(), "no items found in invoice");
        for (const auto& l : run.out.lines()) EXPECT_EQ(l.rfind("Parsed invoice", 0), std::string::npos);
    }
}

TEST(TranslateInp, Windows1250IsDecodedOnlyWhenConfigured) {
    // The literal is split after \x8A because a hex escape takes in as many hex digits as follow,
    // and the "a" of the name is one.
    const std::string bytes = "S;\x8A" "argarepa;1;1;;;1;;\n";
    const struct {
        std::string encoding;
        std::string name;
    } cases[] = {
        {"windows-1250", "\u0160argarepa"},
        {"Windows-1250", "\u0160argarepa"},
        {"WINDOWS-1250", "\u0160argarepa"},
        {"UTF-8", "\x8A" "argarepa"},
        {"cp1250", "\x8A" "argarepa"},
        {"windows-1250 ", "\x8A" "argarepa"},
    };
    for (const auto& c : cases) {
        Config cfg = testConfig();
        cfg.FileEncoding = c.encoding;
        Translated run;
        translate(run, bytes, cfg);
        ASSERT_TRUE(run.result->ok()) << c.encoding;
        EXPECT_EQ((*run.inv().items)[0].name, c.name) << c.encoding;
    }
}

TEST(TranslateInp, CharacterMappingRunsInKeyOrderOverTheWholeText) {
    Config cfg = testConfig();
    // "[" (0x5B) sorts before "a" (0x61): "[" becomes "a" first, then every "a" becomes "b".
    cfg.CharacterMapping = {{"a", "b"}, {"[", "a"}, {"|", ";"}, {"", "never"}};
    Translated run;
    translate(run, "S|[Sa]];1;1;;;1;;\n", cfg);
    ASSERT_TRUE(run.result->ok());
    // The mapped "|" supplies the separator after S, so the mapping has to run before lines are
    // split into fields. The two "]" have no mapping and are still absent from the name.
    EXPECT_EQ((*run.inv().items)[0].name, "bSb");  // "S;bSb]];..." after mapping
}

TEST(TranslateInp, DefaultMappingTurnsBracketsIntoLetters) {
    Config cfg = testConfig();
    // The order of these pairs cannot matter: the UTF-8 bytes of the values are all above 0x7F, so
    // no value contains one of the ASCII keys. Two keys, "[" and "~", give the same letter.
    cfg.CharacterMapping = {{"{", "\u0160"}, {"}", "\u017D"}, {"[", "\u010C"},
                            {"]", "\u0106"}, {"\\", "\u0110"}, {"~", "\u010C"}};
    Translated run;
    translate(run, "S;[_Milk_];1;1;;;1;;\n", cfg);
    ASSERT_TRUE(run.result->ok());
    EXPECT_EQ((*run.inv().items)[0].name, "\u010C_Milk_\u0106");
}

// Matches are taken from the left and do not overlap: in "aaa" the first two letters become "b"
// and the search goes on after them, giving "ba". A line feed is text like any other here, so a
// mapping can join two lines.
TEST(ApplyCharacterMapping, ReplacesEveryOccurrence) {
    EXPECT_EQ(applyCharacterMapping("abcabc", {{"bc", "X"}}), "aXaX");
    EXPECT_EQ(applyCharacterMapping("aaa", {{"aa", "b"}}), "ba");
    EXPECT_EQ(applyCharacterMapping("abc", {}), "abc");
    EXPECT_EQ(applyCharacterMapping("a\nb", {{"\n", ";"}}), "a;b");
}

// Guards the pair-by-pair rule against a faster single pass. With "[" to "a" and "a" to "b", "[a"
// becomes "aa" and then "bb", whereas one pass over the bytes would give "ab". Within one pair the
// inserted value is not searched again, or "a" to "aa" would not end.
TEST(ApplyCharacterMapping, PairsApplyInKeyOrderWhateverTheKeyLengths) {
    const struct {
        std::map<std::string, std::string> mapping;
        std::string text, mapped;
    } cases[] = {
        {{{"{", "\u0160"}, {"}", "\u017D"}, {"[", "\u010C"}, {"]", "\u0106"}, {"\\", "\u0110"}, {"~", "\u010C"}},
         "{a}[b]\\c~", "\u0160a\u017D\u010Cb\u0106\u0110c\u010C"},
        {{{"[", "x"}, {"a", "["}}, "[a", "x["},     // an earlier key made later stays
        {{{"[", "a"}, {"a", "b"}}, "[a", "bb"},     // a later key made earlier is mapped again
        {{{"a", "aa"}}, "aba", "aabaa"},            // a value holding its own key
        {{{"a", "b"}, {"bc", "X"}}, "abc", "bX"},   // single and longer keys mixed
        {{{"ab", "x"}, {"b", "y"}}, "abb", "xy"},
        {{{"[", "x"}}, "no keys here", "no keys here"},
        {{{"[", "x"}}, "", ""},
        {{{"", "never"}, {"]", ""}}, "a]]b", "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(applyCharacterMapping(c.text, c.mapping), c.mapped) << c.text;
}

// There is one field more than there are semicolons, so ";;" gives three. Blanks stay in the
// fields; trimming is left to the code that reads each one.
TEST(SplitFields, KeepsEmptyFields) {
    EXPECT_EQ(splitFields("S"), (std::vector<std::string_view>{"S"}));
    EXPECT_EQ(splitFields("T;1;"), (std::vector<std::string_view>{"T", "1", ""}));
    EXPECT_EQ(splitFields(";;"), (std::vector<std::string_view>{"", "", ""}));
    EXPECT_EQ(splitFields("K; a ;b"), (std::vector<std::string_view>{"K", " a ", "b"}));
}

// A blank, empty or unknown code leaves the configured type, Cash here, and adds no log line. The
// code is trimmed before it is compared, so " 1 " is Card.
TEST(TranslateInp, PaymentRecords) {
    const struct {
        std::string record;
        std::string type;
        std::vector<std::string> log;
    } cases[] = {
        {"T;0", "Cash", {}},
        {"T; ", "Cash", {}},
        {"T; 1 ", "Card", {"Payment type from INP: Card (code: 1)"}},
        {"T;2", "Check", {"Payment type from INP: Check (code: 2)"}},
        {"T;3", "WireTransfer", {"Payment type from INP: WireTransfer (code: 3)"}},
        {"T;7", "Cash", {}},
        {"T;", "Cash", {}},
        {"T", "Cash", {}},
    };
    for (const auto& c : cases) {
        Translated run;
        translate(run, std::string(kSale) + c.record + "\n");
        ASSERT_TRUE(run.result->ok()) << c.record;
        EXPECT_EQ((*run.inv().payment)[0].paymentType, c.type) << c.record;
        // Cuts the log down to what the T record added. This needs the ok() check above, because a
        // failed run need not have the item line and the two closing lines that are removed.
        std::vector<std::string> log = run.out.lines();
        log.erase(log.begin());  // the item
        log.resize(log.size() - 2);  // invoice type and summary
        EXPECT_EQ(log, c.log) << c.record;
    }
}

TEST(TranslateInp, OtherPaymentCodesKeepTheEarlierType) {
    Config cfg = testConfig();
    cfg.PaymentType = "Other";
    Translated run;
    // Code 9 is unknown, so Check from the first T record stays. The log line pairs the type in
    // force with the code just read, hence "Check (code: 9)".
    translate(run, std::string(kSale) + "T;2\nT;9\n", cfg);
    ASSERT_TRUE(run.result->ok());
    EXPECT_EQ((*run.inv().payment)[0].paymentType, "Check");
    EXPECT_TRUE(hasLine(run, "Payment type from INP: Check (code: 9)"));

    // Without an earlier record the configured type is what an unknown code leaves in place.
    Translated unchanged;
    translate(unchanged, std::string(kSale) + "T;9\n", cfg);
    EXPECT_EQ((*unchanged.inv().payment)[0].paymentType, "Other");
}

// A readable T amount replaces the total gathered so far, and later sales add to it: 20.00 instead
// of 10.00, then + 2.50 = 22.50. An unreadable amount, be it a decimal comma, a leading blank, an
// overflow or nothing, is passed over and the items' sum stands; unlike a bad price, it does not
// refuse the receipt.
TEST(TranslateInp, PaymentAmounts) {
    const struct {
        std::string text;
        double payment;
        std::string summary;  // count and total
    } cases[] = {
        {"S;A;10.00;1;;;1;;\nT;0;20.00\n", 20.0, "1 items, total: 20.00"},
        {"S;A;10.00;1;;;1;;\nT;0;20.00\nS;B;2.50;1;;;1;;\n", 22.5, "2 items, total: 22.50"},
        {"S;A;10.00;1;;;1;;\nT;0;20,00\n", 10.0, "1 items, total: 10.00"},
        {"S;A;10.00;1;;;1;;\nT;0; 20.00\n", 10.0, "1 items, total: 10.00"},
        {"S;A;10.00;1;;;1;;\nT;0;\n", 10.0, "1 items, total: 10.00"},
        // An empty code skips the whole record, amount included.
        {"S;A;10.00;1;;;1;;\nT;;20.00\n", 10.0, "1 items, total: 10.00"},
        {"S;A;10.00;1;;;1;;\nT;0;1e400\n", 10.0, "1 items, total: 10.00"},
        {"S;A;10.00;1;;;1;;\nT;0;10.005\n", 10.01, "1 items, total: 10.01"},
        {"S;A;10.00;1;;;1;;\nT;0;-3\n", -3.0, "1 items, total: -3.00"},
    };
    for (const auto& c : cases) {
        Translated run;
        translate(run, c.text);
        ASSERT_TRUE(run.result->ok()) << c.text;
        EXPECT_DOUBLE_EQ((*run.inv().payment)[0].amount, c.payment) << c.text;
        EXPECT_EQ(run.out.lines().back(),
                  "Parsed invoice: " + c.summary +
                      ", buyer: , invoice#: , type: Sale")
            << c.text;
    }
}

// Each INP file of the shared table: signed with the amount the front end wrote, or refused
// with its reason. The lookup finds only the invoice of kFoundReference.
TEST(TranslateInp, SignsWhatTheFrontEndWroteOrRefusesIt) {
    // Also handed to expectedReason(), so the lookup's failure text in an expected reason is the
    // one produced here.
    const std::string lookupError = "failed to fetch invoice: connection refused";
    const std::string found = std::string(testing::kCasePrefix) + std::string(testing::kFoundReference);
    for (const auto& c : testing::inpCases()) {
        SCOPED_TRACE(c.file);
        Config cfg = testConfig();
        // Rows without the prefix keep the test configuration, in which a refund reference cannot
        // be turned into a full number.
        if (c.prefix) cfg.InvoiceNumberPrefix = std::string(testing::kCasePrefix);
        CapturedLog out;
        const InvoiceLookup lookup = [&](const std::string& number) -> Expected<InvoiceDetailsResponse> {
            // Compares prefix and number together, so a number built wrongly fails the lookup and
            // shows up as a refusal.
            if (number != found) return Error(lookupError);
            InvoiceDetailsResponse answer;
            answer.invoiceResponse.invoiceNumber = number;
            answer.invoiceResponse.sdcDateTime = "2025-03-01T10:00:00.123+01:00";
            return answer;
        };
        auto result = translateInp(c.inp, cfg, out.log, lookup, kNow);
        if (!c.refused.empty()) {
            // Records the failure and goes on, so one run lists each receipt that was wrongly
            // accepted. Reading the error of an ok result would not be valid, hence the continue.
            if (result.ok()) {
                ADD_FAILURE() << "translated, and would be signed";
                continue;
            }
            EXPECT_EQ(result.error().text(), testing::expectedReason(c, lookupError));
            // The summary line stands for a finished translation, so a refused receipt must not
            // log it.
            for (const auto& l : out.lines()) EXPECT_FALSE(l.starts_with("Parsed invoice")) << l;
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error().text();
        const InvoiceData& inv = result->invoiceRequest;
        ASSERT_EQ(inv.payment->size(), 1u);
        EXPECT_DOUBLE_EQ((*inv.payment)[0].amount, c.payment);
        if (inv.transactionType == "Refund") {
            EXPECT_EQ(inv.referentDocumentNumber, found);
            EXPECT_EQ(inv.referentDocumentDT, "2025-03-01T10:00:00.123+01:00");
        }
    }
}

// The reason names the first line that keeps the receipt from being signed as written, and
// shows its text quoted: at most 40 characters, control characters, backslashes and bytes
// that are no UTF-8 as \xNN.
TEST(TranslateInp, RefusalNamesTheFirstFaultAndQuotesItsText) {
    const std::string notANumber = " is not a number (digits, with a point before the decimals); fix the front "
                                   "end's output, then drop the corrected file into the inbox";
    const struct {
        std::string inp;
        // The cut counts characters, not bytes: 38 nines and three two-byte letters are 41
        // characters, so 38 nines and two letters are shown, with the dots outside the quotes.
        std::string reason;
    } cases[] = {
        {"S;A;1,5;1;;;1;;\nS;B;1;1;;;1;\n", "line 1: unit price \"1,5\"" + notANumber},
        {"S;A;1;1;;;1;;\nS;B;1;1;;;1;\nS;C;x;1;;;1;;\n",
         "line 2: sale line \"S;B;1;1;;;1;\" has 8 fields, fewer than the 9 a sale needs; fix the front end's "
         "output, then drop the corrected file into the inbox"},
        {"S;B;1;1;;;1;\nS;C;x;1;;;1;;\n",
         "line 1: sale line \"S;B;1;1;;;1;\" has 8 fields, fewer than the 9 a sale needs; fix the front end's "
         "output, then drop the corrected file into the inbox"},
        {"S;A;1;1;;;1;;\r\n\r\nS;B;1;x y;;;1;;\r\n", "line 3: quantity \"x y\"" + notANumber},
        {"S;A;1\x01;1;;;1;;\n", "line 1: unit price \"1\\x01\"" + notANumber},
        {"S;A;1\t2;1;;;1;;\n", "line 1: unit price \"1\\x092\"" + notANumber},
        {"S;A;\xFF" "5;1;;;1;;\n", "line 1: unit price \"\\xFF5\"" + notANumber},
        {"S;A;5\\;1;;;1;;\n", "line 1: unit price \"5\\x5C\"" + notANumber},
        {"S;A;\u017D5;1;;;1;;\n", "line 1: unit price \"\u017D5\"" + notANumber},
        {"S;A;" + std::string(38, '9') + "\u017D\u017D\u017D;1;;;1;;\n",
         "line 1: unit price \"" + std::string(38, '9') + "\u017D\u017D\"..." + notANumber},
        {"S;A;1e400;1;;;1;;\n", "line 1: unit price \"1e400\"" + notANumber},
        {"S;A;1;1;;;1;;;-\n", "line 1: discount \"-\"" + notANumber},
        {"S;A;20000000;1;;;1;;\nS;B;20000000;1;;;1;;\nT;0\n",
         "line 2: the receipt's total with this line comes to 40000000.00, beyond the \u00B121,474,836.47 an amount "
         "can hold; fix the front end's output, then drop the corrected file into the inbox"},
        {"S;A;1e200;1e200;;;1;;\n",
         "line 1: item \"A\" comes to inf, beyond the \u00B121,474,836.47 an amount can hold; fix the front end's "
         "output, then drop the corrected file into the inbox"},
        {"S;A;-21474836.49;1;;;1;;\n",
         "line 1: item \"A\" comes to -21474836.49, beyond the \u00B121,474,836.47 an amount can hold; fix the "
         "front end's output, then drop the corrected file into the inbox"},
    };
    // The amount rows check two limits. Two items of 20000000 each fit, but together they come to
    // 40000000.00, so the second line is named. 1e200 x 1e200 overflows a double to infinity,
    // which has to be caught as too large as well.
    for (const auto& c : cases) {
        Translated run;
        translate(run, c.inp);
        if (run.result->ok()) {
            ADD_FAILURE() << "translated, and would be signed: " << c.inp;
            continue;
        }
        EXPECT_EQ(run.result->error().text(), c.reason) << c.inp;
    }
    // The bounds themselves fit.
    for (const std::string amount : {"21474836.47", "-21474836.47"}) {
        Translated run;
        // One hundredth inside the refused range's edge on either side, so a comparison that
        // excludes the limit itself would fail here.
        translate(run, "S;A;" + amount + ";1;;;1;;\n");
        ASSERT_TRUE(run.result->ok()) << amount << ": " << run.result->error().text();
    }
}

TEST(TranslateInp, RefundLookedUpByPrefixAndNumber) {
    Config cfg = testConfig();
    cfg.InvoiceNumberPrefix = "ABC12XYZ-ABC12XYZ-";
    Translated run;
    InvoiceDetailsResponse answer;
    answer.invoiceResponse.invoiceNumber = "ABC12XYZ-ABC12XYZ-42";
    answer.invoiceResponse.sdcDateTime = "2025-03-01T10:00:00.123+01:00";
    run.lookup.answer = answer;
    // The reference is trimmed and read as an integer, so " 0042 " becomes 42 and the leading
    // zeros do not reach the invoice number. The prefix is joined on as it is and brings its own
    // closing dash.
    translate(run, "K; 0042 ;5;x\n" + std::string(kSale), cfg);
    ASSERT_TRUE(run.result->ok());
    EXPECT_EQ(run.lookup.asked, std::vector<std::string>{"ABC12XYZ-ABC12XYZ-42"});
    EXPECT_EQ(run.inv().transactionType, "Refund");
    EXPECT_EQ(run.inv().referentDocumentNumber, "ABC12XYZ-ABC12XYZ-42");
    EXPECT_EQ(run.inv().referentDocumentDT, "2025-03-01T10:00:00.123+01:00");
    EXPECT_EQ(run.inv().cashier, "Operator 5");
    const auto lines = run.out.lines();
    ASSERT_GE(lines.size(), 3u);
    // The first line shows the reference as written, zeros included; the second shows the number
    // built from it.
    EXPECT_EQ(lines[0], "Detected refund with reference number: 0042");
    EXPECT_EQ(lines[1], "Constructing full invoice number: ABC12XYZ-ABC12XYZ-42");
    EXPECT_EQ(lines[2],
              "Refund references invoice ABC12XYZ-ABC12XYZ-42 from 2025-03-01T10:00:00.123+01:00");
    EXPECT_EQ(lines.back(),
              "Parsed invoice: 1 items, total: 10.00, buyer: , invoice#: , type: Refund");
}

// The referent's number and time come from the answer, not from the number that was asked for, so
// an empty answer gives empty fields and still translates. A negative reference is a whole number
// too: "P" and -7 give "P-7".
TEST(TranslateInp, RefundTakesTheLookupAnswerAsItIs) {
    Config cfg = testConfig();
    cfg.InvoiceNumberPrefix = "P";
    Translated run;
    run.lookup.answer = InvoiceDetailsResponse{};
    translate(run, "K;-7;;\n" + std::string(kSale), cfg);
    ASSERT_TRUE(run.result->ok());
    EXPECT_EQ(run.lookup.asked, std::vector<std::string>{"P-7"});
    EXPECT_EQ(run.inv().referentDocumentNumber, "");
    EXPECT_EQ(run.inv().referentDocumentDT, "");
    EXPECT_TRUE(hasLine(run, "Refund references invoice  from "));
}

// A refund that cannot name its referent is refused: the warnings are logged as before, the
// lookup is asked only with a prefix and a whole number, and a failed lookup may pass.
TEST(TranslateInp, RefundWithoutItsReferentIsRefused) {
    // Ending of the refusals that the front end has to correct. The rows for a missing prefix and
    // for a failed lookup end differently, because the remedy there lies in the configuration or
    // with the terminal.
    const std::string fix = "; fix the front end's output, then drop the corrected file into the inbox";
    // 2147483648 is one more than a signed 32-bit integer holds, so it is refused like "12a" and
    // no lookup is made.
    const struct {
        std::string prefix;
        std::string ref;
        std::vector<std::string> lines;  // logged
        std::string reason;
        std::vector<std::string> asked;
        ErrorKind kind;
    } cases[] = {
        {"", "42",
         {"Detected refund with reference number: 42",
          "WARNING: InvoiceNumberPrefix not set in config - cannot construct full invoice number for refund"},
         "line 1: refund reference \"42\" cannot name the invoice it refunds: InvoiceNumberPrefix is not set in "
         "config.ini; set it, then drop the file into the inbox again",
         {},
         ErrorKind::Other},
        {"P", "12a",
         {"Detected refund with reference number: 12a", "WARNING: Could not parse refund number as integer: 12a"},
         "line 1: refund reference \"12a\" is not a whole number, so the invoice it refunds cannot be named" + fix,
         {},
         ErrorKind::Other},
        {"P", "4.2",
         {"Detected refund with reference number: 4.2", "WARNING: Could not parse refund number as integer: 4.2"},
         "line 1: refund reference \"4.2\" is not a whole number, so the invoice it refunds cannot be named" + fix,
         {},
         ErrorKind::Other},
        {"P", "2147483648",
         {"Detected refund with reference number: 2147483648",
          "WARNING: Could not parse refund number as integer: 2147483648"},
         "line 1: refund reference \"2147483648\" is not a whole number, so the invoice it refunds cannot be "
         "named" + fix,
         {},
         ErrorKind::Other},
        {"P", " 0042 ",
         {"Detected refund with reference number: 0042", "Constructing full invoice number: P42",
          "WARNING: Could not fetch original invoice details: failed to fetch invoice: connection refused"},
         "line 1: refund reference \"0042\" names invoice P42, which the terminal did not give (failed to fetch "
         "invoice: connection refused); once the terminal answers and holds it, 'kvxagent requeue' brings the "
         "receipt back",
         {"P42"},
         ErrorKind::Unavailable},
    };
    for (const auto& c : cases) {
        Config cfg = testConfig();
        cfg.InvoiceNumberPrefix = c.prefix;
        Translated run;
        translate(run, "K;" + c.ref + ";;\n" + std::string(kSale), cfg);
        ASSERT_FALSE(run.result->ok()) << c.ref;
        EXPECT_EQ(run.result->error().text(), c.reason);
        EXPECT_EQ(run.result->error().kind(), c.kind) << c.ref;
        EXPECT_EQ(run.lookup.asked, c.asked);
        // The log has no "Parsed item" line although a valid sale follows, which shows that
        // reading stops at the refused customer record.
        EXPECT_EQ(run.out.lines(), c.lines);
    }

    // The machine ran short during the lookup: the receipt waits rather than being filed.
    Config cfg = testConfig();
    // Without a prefix the refund would be refused before the lookup is called, and the error kind
    // under test would not arise.
    cfg.InvoiceNumberPrefix = "P";
    CapturedLog out;
    const InvoiceLookup short_ = [](const std::string&) -> Expected<InvoiceDetailsResponse> {
        return Error("failed to fetch invoice: too many open files", ErrorKind::Transient);
    };
    auto result = translateInp("K;42;;\n" + std::string(kSale), cfg, out.log, short_);
    ASSERT_FALSE(result.ok());
    // A Transient error keeps its kind, while the plain failure in the table above comes out as
    // Unavailable.
    EXPECT_EQ(result.error().kind(), ErrorKind::Transient);
}

TEST(TranslateInp, NoRefundReference) {
    for (const std::string ref : {"0", "", "______", "   ", " 0 x"}) {
        Config cfg = testConfig();
        // The prefix is set so that a filler value mistaken for a reference would reach the lookup
        // and be seen in `asked`.
        cfg.InvoiceNumberPrefix = "P";
        Translated run;
        translate(run, "K;" + ref + ";;\n" + std::string(kSale), cfg);
        if (ref == " 0 x") {
            // Only the exact text "0" is no reference; this one is, and not a number.
            ASSERT_FALSE(run.result->ok());
            EXPECT_TRUE(hasLine(run, "Detected refund with reference number: 0 x"));
            continue;
        }
        ASSERT_TRUE(run.result->ok());
        EXPECT_EQ(run.inv().transactionType, "Sale") << ref;
        EXPECT_TRUE(run.lookup.asked.empty());
    }
}

TEST(TranslateInp, CustomerRecordNeedsFourFields) {
    Config cfg = testConfig();
    cfg.InvoiceNumberPrefix = "P";
    Translated run;
    // Three fields are too few, and the record is then ignored as a whole: neither reference 42
    // nor operator 5 takes effect.
    translate(run, "K;42;5\n" + std::string(kSale), cfg);
    ASSERT_TRUE(run.result->ok());
    EXPECT_EQ(run.inv().transactionType, "Sale");
    EXPECT_EQ(run.inv().cashier, "Agent");
}

// Tax depends on the order of records: only the sale after the K record is read with a buyer
// known. It becomes 10.00 + 17% = 11.70, the earlier one stays at 10.00, and the payment is their
// sum, 21.70. The item's log line keeps the untaxed price and shows the tax in the amount.
TEST(TranslateInp, BuyerAndWholesaleTax) {
    Translated run;
    translate(run,
              "S;Prije;10.00;1;;;2;;\n"
              "K;0;1;x;4400000000001;Kupac d.o.o.;x;Sarajevo;Titova 1\n"
              "S;Poslije;10.00;1;;;2;;\n");
    ASSERT_TRUE(run.result->ok());
    EXPECT_EQ(run.inv().buyerId, "4400000000001");
    EXPECT_DOUBLE_EQ((*run.inv().items)[0].totalAmount, 10.0);  // before the buyer: no tax
    EXPECT_DOUBLE_EQ((*run.inv().items)[1].totalAmount, 11.7);
    EXPECT_DOUBLE_EQ((*run.inv().payment)[0].amount, 21.7);
    EXPECT_EQ(run.out.lines(),
              (std::vector<std::string>{
                  "Parsed item: Prije, price: 10.00, qty: 1.000, gtin: , amount: 10.00",
                  "Buyer ID (JIB): 4400000000001",
                  "Buyer name: Kupac d.o.o.",
                  "Buyer city: Sarajevo",
                  "Buyer address: Titova 1",
                  "Wholesale: Added 17.00% tax (1.70) to item Poslije",
                  "Parsed item: Poslije, price: 10.00, qty: 1.000, gtin: , amount: 11.70",
                  "Invoice type: WHOLESALE (B2B) - buyer: 4400000000001",
                  "Parsed invoice: 2 items, total: 21.70, buyer: 4400000000001, invoice#: , "
                  "type: Sale",
              }));
}

// A zero, blanks or a run of underscores, even inside other digits, means no buyer ID, and the
// receipt stays retail. The rest of the record is still used, as the logged name shows.
TEST(TranslateInp, UnusableBuyerIds) {
    for (const std::string buyer : {"", "0", " ", "12____34", "____"}) {
        Translated run;
        translate(run, "K;0;;;" + buyer + ";Ime\n" + std::string(kSale));
        ASSERT_TRUE(run.result->ok());
        EXPECT_EQ(run.inv().buyerId, "") << buyer;
        EXPECT_TRUE(hasLine(run, "Invoice type: RETAIL (B2C)")) << buyer;
        EXPECT_TRUE(hasLine(run, "Buyer name: Ime")) << buyer;
    }
}

// A later record overrides field by field, and only with usable values: 222 and operator 7 replace
// the earlier ones, while buyer 0 and operator 1 leave 111 and operator 5 standing.
TEST(TranslateInp, TwoCustomerRecords) {
    Translated run;
    translate(run,
              "K;0;5;x;111\n"
              "K;0;7;x;222\n" +
                  std::string(kSale));
    ASSERT_TRUE(run.result->ok());
    EXPECT_EQ(run.inv().buyerId, "222");
    EXPECT_EQ(run.inv().cashier, "Operator 7");

    Translated keep;
    translate(keep,
              "K;0;5;x;111\n"
              "K;0;1;x;0\n" +
                  std::string(kSale));
    ASSERT_TRUE(keep.result->ok());
    EXPECT_EQ(keep.inv().buyerId, "111");
    EXPECT_EQ(keep.inv().cashier, "Operator 5");
    EXPECT_TRUE(hasLine(keep, "Invoice type: WHOLESALE (B2B) - buyer: 111"));
}

// Code 1 and a blank code keep the configured cashier. Other codes are trimmed and used as text,
// so they need not be numbers.
TEST(TranslateInp, OperatorCodes) {
    const struct {
        std::string code;
        std::string cashier;
    } cases[] = {{"5", "Operator 5"}, {" 12 ", "Operator 12"}, {"1", "Agent"},
                 {"", "Agent"},       {" ", "Agent"},          {"Ana", "Operator Ana"}};
    for (const auto& c : cases) {
        Translated run;
        translate(run, "K;0;" + c.code + ";x\n" + std::string(kSale));
        ASSERT_TRUE(run.result->ok());
        EXPECT_EQ(run.inv().cashier, c.cashier) << c.code;
    }
}

// The default ID makes the invoice wholesale but does not switch on the added tax; that takes a
// buyer from a K record. The same kind of line after such a record comes to 11.70.
TEST(TranslateInp, DefaultBuyerIdAddsNoTax) {
    Config cfg = testConfig();
    cfg.DefaultBuyerID = "4200000000000";
    Translated run;
    translate(run, "S;Sok;10.00;1;;;2;;\n", cfg);
    ASSERT_TRUE(run.result->ok());
    EXPECT_EQ(run.inv().buyerId, "4200000000000");
    EXPECT_DOUBLE_EQ((*run.inv().items)[0].totalAmount, 10.0);
    EXPECT_TRUE(hasLine(run, "Invoice type: WHOLESALE (B2B) - buyer: 4200000000000"));
}

TEST(TranslateInp, FrontEndInvoiceNumbers) {
    // A V number counts only while none has been found; a Q number replaces what is there. A Q
    // marker with nothing after its colon changes nothing, yet one followed by a blank field sets
    // an empty number. V numbers end at the next colon or comma, so "7:30, ..." gives 7. Markers
    // are matched with their letter case.
    const struct {
        std::string records;
        std::string number;
        std::string type;
        std::vector<std::string> found;
    } cases[] = {
        {"V;BR. RN U PROGRAMU: 11\nV;BR. RN U PROGRAMU: 22\n", "11", "Sale",
         {"Found invoice number from V line: 11"}},
        {"V;BR. RN U PROGRAMU: 11\nQ;x;Br. RN u programu: 33\n", "33", "Sale",
         {"Found invoice number from V line: 11", "Found invoice number: 33"}},
        {"Q;x;Br. RN u programu: 33\nV;BR. RN U PROGRAMU: 11\n", "33", "Sale",
         {"Found invoice number: 33"}},
        {"Q;x;Br.rekl.RN u prog.: 123\n", "123", "Refund",
         {"Found refund invoice number: 123"}},
        {"Q;x;Br.rekl.RN u prog.:\n", "", "Sale", {}},
        {"Q;x;Br. RN u programu:\nV;BR. RN U PROGRAMU: 5\n", "5", "Sale",
         {"Found invoice number from V line: 5"}},
        {"Q;x;Br. RN u programu: 1\nQ;x;Br. RN u programu: ;y\n", "", "Sale",
         {"Found invoice number: 1", "Found invoice number: "}},
        {"Q;x;Br. RN u programu: 1\nQ;x;Br. RN u programu: \n", "1", "Sale",
         {"Found invoice number: 1"}},  // the trimmed line ends in the colon
        {"Q;Br. RN u programu: 9\n", "", "Sale", {}},  // marker in field 1 is not read
        {"V;BR. RN U PROGRAMU: 7:30, 07.03.2025\n", "7", "Sale",
         {"Found invoice number from V line: 7"}},
        {"V;BR. RN U PROGRAMU:  44 , x\n", "44", "Sale",
         {"Found invoice number from V line: 44"}},
        {"V;Br. rn u programu: 8\n", "", "Sale", {}},
    };
    for (const auto& c : cases) {
        Translated run;
        translate(run, c.records + std::string(kSale));
        ASSERT_TRUE(run.result->ok()) << c.records;
        // The refund marker in a Q record changes the transaction type alone: it names no referent
        // and asks for no lookup, unlike a reference in a K record.
        EXPECT_TRUE(run.lookup.asked.empty());
        EXPECT_EQ(run.inv().transactionType, c.type) << c.records;
        EXPECT_EQ(run.inv().referentDocumentNumber, "");
        std::vector<std::string> found;
        for (const auto& l : run.out.lines()) {
            if (l.starts_with("Found ")) found.push_back(l);
        }
        EXPECT_EQ(found, c.found) << c.records;
        EXPECT_EQ(run.out.lines().back(), "Parsed invoice: 1 items, total: 10.00, buyer: , invoice#: " +
                                              c.number + ", type: " + c.type)
            << c.records;
    }
}

TEST(TranslateInp, SurvivesArbitraryBytes) {
    Config cfg = testConfig();
    cfg.FileEncoding = "windows-1250";
    cfg.InvoiceNumberPrefix = "P";
    cfg.CharacterMapping = {{"{", "\u0160"}, {"~", ";"}};
    // A fixed seed repeats the same 300 inputs on each run. Plain remainders are used because the
    // generator's sequence is set by the C++ standard, while the results of the library's
    // distributions are not.
    std::mt19937 rng(1250);
    // Rich in record letters, separators and digits, so that many inputs get past the first letter
    // of a line. A quarter of the bytes are drawn from the whole range instead, zero bytes
    // included.
    const std::string alphabet = "SKQVT;:\n\r .,-0123456789e_[]{}~\x8A\xA0\xC5\xEF\xBB\xBF";
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        const size_t len = rng() % 400;
        for (size_t i = 0; i < len; ++i) {
            bytes += (rng() % 4 == 0) ? static_cast<char>(rng() % 256)
                                      : alphabet[rng() % alphabet.size()];
        }
        Translated run;
        translate(run, bytes, cfg);
        if (run.result->ok()) {
            EXPECT_EQ(run.inv().payment->size(), 1u);
            EXPECT_FALSE(run.inv().items->empty());
        } else {
            const std::string& why = run.result->error().text();
            // With the prefix set, a random refund reference can reach the failing lookup; that
            // error also starts with "line ", so these two forms cover the refusals.
            EXPECT_TRUE(why == "no items found in invoice" || why.starts_with("line ")) << why;
        }
    }
}

TEST(TranslateInp, LongLinesAndManyFields) {
    // Ten fields, the last a discount of 0, then 100,000 empty ones. Fields beyond those a sale
    // uses are ignored, however many there are.
    std::string many = "S;Sok;1;1;;;1;;123;0";
    many += std::string(100000, ';');
    Translated run;
    translate(run, many + "\n");
    ASSERT_TRUE(run.result->ok());
    EXPECT_EQ(run.inv().items->size(), 1u);

    // A sale line of one long field beside it: refused, its text shown cut short.
    Translated refused;
    // The line has no semicolon, so it is a single field, yet its first letter still makes it a
    // sale line. The 40 characters shown in the error are the S and 39 of the x.
    translate(refused, many + "\n" + "S" + std::string(200000, 'x') + "\n");
    ASSERT_FALSE(refused.result->ok());
    EXPECT_EQ(refused.result->error().text(),
              "line 2: sale line \"S" + std::string(39, 'x') +
                  "\"... has 1 fields, fewer than the 9 a sale needs; fix the front end's output, then drop the "
                  "corrected file into the inbox");
}

}  // namespace
}  // namespace kvx
