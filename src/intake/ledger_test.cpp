// The pieces that decide whether a journal invoice is a file's submission: the counter at
// the end of an invoice number, the comparison of what was sent with what the terminal
// kept, and the invoice numbers the agent remembers across restarts.
#include <gtest/gtest.h>

#include "agent/testing.h"
#include "intake/ledger.h"
#include "json/read.h"
#include "platform/fs.h"

namespace kvx::ledger {
namespace {

TEST(SplitCounter, TakesTheDigitsAfterTheLastDash) {
    struct Case {
        const char* number;
        bool counted;
        const char* prefix;
        std::uint64_t counter;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"ABCD1234-ABCD1234-40", true, "ABCD1234-ABCD1234-", 40},
             {"A-B-0", true, "A-B-", 0},
             {"X-007", true, "X-", 7},
             {"ABCD1234-ABCD1234-KQXHMB", false, "", 0},  // a code, not a counter
             {"ABCD1234-ABCD1234-4O", false, "", 0},
             {"ABCD1234-ABCD1234-", false, "", 0},
             {"1234", false, "", 0},  // no dash: nothing says where a counter starts
             {"", false, "", 0},
             {"A-1234567890123456789", false, "", 0},  // more digits than a counter holds
         }) {
        auto p = splitCounter(c.number);
        ASSERT_EQ(p.has_value(), c.counted) << c.number;
        if (!p) continue;
        EXPECT_EQ(p->prefix, c.prefix) << c.number;
        EXPECT_EQ(p->counter, c.counter) << c.number;
    }
}

TEST(SameInvoice, ComparesTheValuesThatWereSent) {
    const auto v = [](const char* text) { return json::parse(text).value(); };
    const json::Value sent = v(R"({"cashier":"Ana","items":[{"name":"Kafa","unitPrice":20.5,"quantity":1}],
                                   "payment":[{"amount":20.50,"paymentType":"Cash"}],"buyerId":null})");
    struct Case {
        const char* journal;
        bool same;
        const char* why;
    };
    for (const Case& c : std::initializer_list<Case>{
             {R"({"cashier":"Ana","items":[{"name":"Kafa","unitPrice":20.5,"quantity":1}],
                 "payment":[{"amount":20.5,"paymentType":"Cash"}]})", true, "the same, re-rendered"},
             {R"({"payment":[{"paymentType":"Cash","amount":20.5}],"cashier":"Ana",
                 "items":[{"quantity":1.0,"unitPrice":20.50,"name":"Kafa"}],"buyerId":null})", true,
              "other order, numbers written otherwise"},
             {R"({"cashier":"Ana","items":[{"name":"Kafa","unitPrice":20.5,"quantity":1,"discount":0}],
                 "payment":[{"amount":20.5,"paymentType":"Cash"}],"invoiceType":"Normal"})", true,
              "members the agent did not send"},
             {R"({"cashier":"Ana","items":[{"name":"Kafa","unitPrice":20.5,"quantity":2}],
                 "payment":[{"amount":20.5,"paymentType":"Cash"}]})", false, "another quantity"},
             {R"({"cashier":"ana","items":[{"name":"Kafa","unitPrice":20.5,"quantity":1}],
                 "payment":[{"amount":20.5,"paymentType":"Cash"}]})", false, "letter case of a text"},
             {R"({"items":[{"name":"Kafa","unitPrice":20.5,"quantity":1}],
                 "payment":[{"amount":20.5,"paymentType":"Cash"}]})", false, "a member sent is missing"},
             {R"({"cashier":"Ana","items":[{"name":"Kafa","unitPrice":20.5,"quantity":1},{"name":"Voda"}],
                 "payment":[{"amount":20.5,"paymentType":"Cash"}]})", false, "one item more"},
             {R"({"cashier":"Ana","items":[{"name":"Kafa","unitPrice":20.5,"quantity":1}],
                 "payment":[{"amount":20.5,"paymentType":"Card"}]})", false, "another payment"},
             {R"({"cashier":"Ana","items":[{"name":"Kafa","unitPrice":"20.5","quantity":1}],
                 "payment":[{"amount":20.5,"paymentType":"Cash"}]})", false, "a number as text"},
             {R"({"cashier":"Ana","items":[{"name":"Kafa","unitPrice":20.5,"quantity":1}],
                 "payment":[{"amount":20.5,"paymentType":"Cash"}],"buyerId":"X"})", false,
              "a value where null was sent"},
         })
        EXPECT_EQ(sameInvoice(sent, v(c.journal)), c.same) << c.why;
}

TEST(NumberBook, RemembersTheHighestNumberAndTheClaimsAcrossARestart) {
    testing::TempDir dir;
    const std::string path = dir.str("invoice-numbers.jsonl");
    {
        NumberBook book;
        ASSERT_TRUE(book.load(path));  // no file yet: an empty book
        EXPECT_EQ(book.lastKnown("BU-1"), "");
        ASSERT_TRUE(book.claim("BU-1", "A-A-41"));
        ASSERT_TRUE(book.claim("BU-1", "A-A-40"));  // a late claim never lowers the highest
        ASSERT_TRUE(book.claim("BU-2", "B-B-7"));
        EXPECT_EQ(book.lastKnown("BU-1"), "A-A-41");
    }
    NumberBook book;
    ASSERT_TRUE(book.load(path));
    EXPECT_EQ(book.lastKnown("BU-1"), "A-A-41");
    EXPECT_EQ(book.lastKnown("BU-2"), "B-B-7");
    EXPECT_TRUE(book.claimed("A-A-40"));
    EXPECT_FALSE(book.claimed("A-A-42"));
    // A new security element numbers anew: its first number is the highest known.
    ASSERT_TRUE(book.claim("BU-1", "C-C-1"));
    EXPECT_EQ(book.lastKnown("BU-1"), "C-C-1");

    // Only the recent claims are kept, and the file is rewritten shorter now and then.
    const std::size_t many = 4 * NumberBook::kRecent + 10;
    for (std::size_t i = 0; i < many; ++i) ASSERT_TRUE(book.claim("BU-1", "C-C-" + std::to_string(i + 2)));
    EXPECT_FALSE(book.claimed("A-A-40"));
    EXPECT_TRUE(book.claimed("C-C-" + std::to_string(many + 1)));
    NumberBook again;
    ASSERT_TRUE(again.load(path));
    EXPECT_EQ(again.lastKnown("BU-1"), "C-C-" + std::to_string(many + 1));
    EXPECT_EQ(again.lastKnown("BU-2"), "B-B-7");
    EXPECT_TRUE(again.claimed("C-C-" + std::to_string(many + 1 - NumberBook::kRecent + 10)));
    EXPECT_LT(platform::readFile(path).value().size(), 2 * NumberBook::kRecent * 20);

    // A line cut short by a crash is passed over; anything else is no file of the agent.
    ASSERT_TRUE(platform::writeFile(path, "[\"BU-1\",\"A-A-5\"]\n[\"BU-1\",\"A-A-"));
    ASSERT_TRUE(book.load(path));
    EXPECT_EQ(book.lastKnown("BU-1"), "A-A-5");
    ASSERT_TRUE(platform::writeFile(path, "not json\n"));
    EXPECT_FALSE(book.load(path));
    EXPECT_EQ(book.lastKnown("BU-1"), "");
}

TEST(SideRecords, BelongToTheirFileAndAreNoReceipts) {
    EXPECT_EQ(ownerOf("/p/R1.INP.submission.json"), "/p/R1.INP");
    EXPECT_EQ(ownerOf("/p/R1.INP.answer.json"), "/p/R1.INP");
    EXPECT_EQ(ownerOf("/p/R1.INP"), std::nullopt);
    EXPECT_EQ(ownerOf(".answer.json"), std::nullopt);
    EXPECT_FALSE(platform::matchesNamePattern("R1.INP.submission.json", "*.INP"));

    testing::TempDir dir;
    const std::string inp = dir.str("R1.INP");
    EXPECT_FALSE(hasSideRecords(inp));
    EXPECT_EQ(readRecord(inp).error().kind(), ErrorKind::NotFound);
    SubmissionRecord r;
    r.terminalId = "BU-1";
    r.lastKnownNumber = "A-A-1";
    r.sentAt = "2026-12-15T10:00:00+01:00";
    r.request = json::parse(R"({"invoiceRequest":{"cashier":"Ana"}})").value();
    ASSERT_TRUE(writeRecord(inp, r));
    ASSERT_TRUE(saveAnswer(inp, R"({"invoiceNumber":"A-A-2"})"));
    auto back = readRecord(inp);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->lastKnownNumber, "A-A-1");
    EXPECT_EQ(back->request, r.request);
    EXPECT_EQ(readAnswer(inp).value(), R"({"invoiceNumber":"A-A-2"})");
    removeSideRecords(inp);
    EXPECT_FALSE(hasSideRecords(inp));
}

}  // namespace
}  // namespace kvx::ledger
