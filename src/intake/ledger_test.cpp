// The pieces that decide whether a journal invoice is a file's submission: the counter at
// the end of an invoice number, the comparison of what was sent with what the terminal
// kept, and the invoice numbers the agent remembers across restarts.
#include <gtest/gtest.h>

#include "common/testing.h"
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
    const Owner r1{"R1.INP", 1000}, r2{"R2.INP", 2000};
    {
        NumberBook book;
        ASSERT_TRUE(book.load(path));  // no file yet: an empty book
        EXPECT_EQ(book.lastKnown("uid:A").number, "");
        ASSERT_TRUE(book.claim("uid:A", "A-A-41", "2026-12-15T10:00:41.000+01:00", r1));
        ASSERT_TRUE(book.claim("uid:A", "A-A-40", "", r2));  // a late claim never lowers the highest
        ASSERT_TRUE(book.claim("uid:B", "B-B-7", "", Owner{}));
        ASSERT_TRUE(book.markShared("uid:B"));
        EXPECT_EQ(book.lastKnown("uid:A").number, "A-A-41");
    }
    NumberBook book;
    ASSERT_TRUE(book.load(path));
    EXPECT_EQ(book.lastKnown("uid:A").number, "A-A-41");
    EXPECT_EQ(book.lastKnown("uid:A").signedAt, "2026-12-15T10:00:41.000+01:00");
    EXPECT_EQ(book.lastKnown("uid:B").number, "B-B-7");
    // Each claim names the submission that holds it.
    EXPECT_EQ(book.claimOf("A-A-40"), r2);
    EXPECT_EQ(book.claimOf("A-A-41"), r1);
    EXPECT_EQ(book.claimOf("A-A-42"), std::nullopt);
    EXPECT_TRUE(book.shared("uid:B"));
    EXPECT_FALSE(book.shared("uid:A"));
    EXPECT_EQ(book.claimedBetween("A-A-", 39, 42), 2u);
    EXPECT_EQ(book.claimedBetween("A-A-", 40, 41), 0u);
    // A number another submission holds is not taken; the holder may note it again.
    EXPECT_FALSE(book.tryNote("uid:A", "A-A-41", "", r2));
    EXPECT_TRUE(book.tryNote("uid:A", "A-A-41", "", r1));
    EXPECT_TRUE(book.tryNote("uid:A", "A-A-43", "", r2));
    // A new security element numbers anew: its first number is the highest known.
    ASSERT_TRUE(book.claim("uid:A", "C-C-1", "", r1));
    EXPECT_EQ(book.lastKnown("uid:A").number, "C-C-1");

    // Only the recent claims are kept, and the file is rewritten shorter now and then.
    const std::size_t many = 4 * NumberBook::kRecent + 10;
    for (std::size_t i = 0; i < many; ++i)
        ASSERT_TRUE(book.claim("uid:A", "C-C-" + std::to_string(i + 2), "", Owner{"R", static_cast<std::int64_t>(i)}));
    EXPECT_FALSE(book.claimed("A-A-40"));
    EXPECT_TRUE(book.claimed("C-C-" + std::to_string(many + 1)));
    NumberBook again;
    ASSERT_TRUE(again.load(path));
    EXPECT_EQ(again.lastKnown("uid:A").number, "C-C-" + std::to_string(many + 1));
    EXPECT_EQ(again.lastKnown("uid:B").number, "B-B-7");
    EXPECT_TRUE(again.shared("uid:B"));
    const std::string kept = "C-C-" + std::to_string(many + 1 - NumberBook::kRecent + 10);
    ASSERT_TRUE(again.claimed(kept));
    EXPECT_TRUE(again.claimOf(kept)->known());
    EXPECT_LT(platform::readFile(path).value().size(), 2 * NumberBook::kRecent * 60);
}

// A restarted count is remembered across restarts and rewrites: the last known number goes
// back to the new count, and the count epoch tells submissions sent before it.
TEST(NumberBook, RemembersARestartedCount) {
    testing::TempDir dir;
    const std::string path = dir.str("invoice-numbers.jsonl");
    {
        NumberBook book;
        ASSERT_TRUE(book.load(path));
        ASSERT_TRUE(book.claim("uid:A", "A-A-41", "2026-12-15T10:00:41.000+01:00", Owner{"R1.INP", 1}));
        EXPECT_EQ(book.countEpoch("uid:A"), 0);
        ASSERT_TRUE(book.restarted("uid:A", "A-A-1", "2026-12-15T10:01:00.000+01:00"));
        EXPECT_EQ(book.countEpoch("uid:A"), 1);
        EXPECT_EQ(book.lastKnown("uid:A").number, "A-A-1");
        // A saved answer of the old count, held again at a start, holds only its own invoice,
        // not the new one under its number, and leaves the new count's number the last known.
        ASSERT_TRUE(book.hold("uid:A", "A-A-41", "2026-12-15T10:00:41.000+01:00", Owner{"R1.INP", 1}));
        EXPECT_EQ(book.lastKnown("uid:A").number, "A-A-1");
        EXPECT_EQ(book.claimOf("A-A-41", "2026-12-15T10:05:00.000+01:00"), std::nullopt);
    }
    NumberBook again;
    ASSERT_TRUE(again.load(path));
    EXPECT_EQ(again.countEpoch("uid:A"), 1);
    EXPECT_EQ(again.lastKnown("uid:A").number, "A-A-1");
    // A rewrite keeps both.
    for (std::size_t i = 0; i < 4 * NumberBook::kRecent + 10; ++i)
        ASSERT_TRUE(again.claim("uid:B", "B-B-" + std::to_string(i + 1), "", Owner{"R", 1}));
    NumberBook third;
    ASSERT_TRUE(third.load(path));
    EXPECT_EQ(third.countEpoch("uid:A"), 1);
    EXPECT_EQ(third.lastKnown("uid:A").number, "A-A-1");
}

TEST(NumberBook, ReadsTheLinesOfOlderVersionsAndPassesOverACutLine) {
    testing::TempDir dir;
    const std::string path = dir.str("invoice-numbers.jsonl");
    NumberBook book;
    // Lines of older versions name the terminal by its ID and no file: claims of unknown owner.
    ASSERT_TRUE(platform::writeFile(path, "[\"BU-1\",\"A-A-5\"]\n{\"t\":\"uid:A\",\"n\":\"A-A-6\",\"f\":\"R"));
    ASSERT_TRUE(book.load(path));
    EXPECT_EQ(book.lastKnown("BU-1").number, "A-A-5");
    ASSERT_TRUE(book.claimOf("A-A-5"));
    EXPECT_FALSE(book.claimOf("A-A-5")->known());
    EXPECT_FALSE(book.claimed("A-A-6"));
    ASSERT_TRUE(platform::writeFile(path, "not json\n"));
    EXPECT_FALSE(book.load(path));
    EXPECT_EQ(book.lastKnown("BU-1").number, "");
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
    EXPECT_EQ(back->version, 0);  // a record of the older form reads as one
    EXPECT_EQ(readAnswer(inp).value(), R"({"invoiceNumber":"A-A-2"})");
    r.version = 2;
    r.terminalUid = "UID1";
    r.lastKnownSignedAt = "2026-12-15T09:59:00.000+01:00";
    r.terminalSentAtMs = 1765789200000;
    r.timeoutSeconds = 5;
    ASSERT_TRUE(writeRecord(inp, r));
    back = readRecord(inp);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, 2);
    EXPECT_EQ(back->identity(), "uid:UID1");
    EXPECT_EQ(back->lastKnownSignedAt, r.lastKnownSignedAt);
    EXPECT_EQ(back->terminalSentAtMs, r.terminalSentAtMs);
    EXPECT_EQ(back->timeoutSeconds, 5);
    removeSideRecords(inp);
    EXPECT_FALSE(hasSideRecords(inp));
}

}  // namespace
}  // namespace kvx::ledger
