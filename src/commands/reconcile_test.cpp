// reconcile on fabricated archives: each finding from a small site of its own, the
// terminal's journal answered by a table, and the repair of a signed receipt filed as failed.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "common/testing.h"
#include "commands/builtin_invoice.h"
#include "commands/reconcile.h"
#include "terminal/test_invoice.h"
#include "common/textfmt.h"
#include "commands/dated_folders.h"
#include "inp/translate.h"
#include "intake/filing_journal.h"
#include "json/read.h"
#include "platform/fs.h"
#include "status/log.h"

namespace kvx::records {
namespace {

// 2026-12-15 12:00 UTC; the receipts are signed on 2026-12-14 around noon UTC, a day that
// is 2026-12-14 in every time zone the tests run in.
const TimePoint kReconcileNow = TimePoint(std::chrono::milliseconds(1797336000000));
constexpr std::int64_t kSigned = 1797249600000;  // 2026-12-14 12:00 UTC
const std::string kUid = "ABCD1234";
const std::string kPrefix = "ABCD1234-ABCD1234-";

// Day folders and answer times both come from toLocal, so a fixture's folder agrees with the time
// in its answer whatever zone the test machine is set to.
std::string dayOf(std::int64_t ms) { return dateText(platform::toLocal(TimePoint(std::chrono::milliseconds(ms)))); }
std::string sdcOf(std::int64_t ms) { return rfc3339Millis(platform::toLocal(TimePoint(std::chrono::milliseconds(ms)))); }

// A sale of one article at `amount`: requests of other amounts never match.
json::Value sale(double amount) {
    // Two calls with the same amount give equal requests, which is how a table case makes an
    // invoice belong to a receipt: sale(3) from the terminal matches a receipt filed with sale(3),
    // and sale(77) matches none of them.
    json::Value inv = json::parse(R"({"invoiceType":"Normal","transactionType":"Sale","cashier":"Agent"})").value();
    inv["payment"] = json::Value::array({json::Value{{"amount", amount}, {"paymentType", "Cash"}}});
    inv["items"] = json::Value::array({json::Value{{"name", "Hljeb"}, {"labels", json::Value::array({"Ђ"})},
                                                   {"totalAmount", amount}, {"unitPrice", amount}, {"quantity", 1}}});
    return inv;
}

// The answer as JSON text. `uid` fills both signedBy and requestedBy, so a caller that changes the
// number's prefix has to pass the matching uid too, as the case with the second security element
// does.
std::string answerText(const std::string& number, std::int64_t ms, const std::string& uid = kUid) {
    nlohmann::json a;
    a["invoiceNumber"] = number;
    a["sdcDateTime"] = sdcOf(ms);
    a["signedBy"] = uid;
    a["requestedBy"] = uid;
    a["journal"] = "==== receipt " + number + " ====";
    a["messages"] = "Success";
    return a.dump();
}

// Members are public: the table's set-up steps call them on the fixture.
class ReconcileTest : public ::testing::Test {
public:
    // Only paths are set here. The helpers create the day folders they need, so a case that wipes
    // the site can go on with the same cfg_.
    ReconcileTest() {
        cfg_.WatchDir = site_.str("inbox");
        cfg_.ArchiveDir = site_.str("archive");
        cfg_.ErrorDir = site_.str("error");
        cfg_.ProcessingDir = site_.str("processing");
    }

    // Appends one line to the filing journal under the site's root, the same base directory run()
    // hands to runReconcile. Lines stand in the order of the calls, whatever `ms` says, and one
    // test depends on that. The ASSERT here leaves only this helper; the calling test goes on.
    void journalLine(const std::string& dir, const std::string& name, filings::Outcome outcome, filings::Cause cause,
                     bool certainlyUnsigned, const std::string& number, std::int64_t ms,
                     const std::optional<json::Value>& request, const std::string& lastKnown = "") {
        filings::FilingEntry e;
        e.lastKnownNumber = lastKnown;
        // The filing is stamped 50 ms after the signing time, so the two times are close but not
        // equal.
        e.stamp(TimePoint(std::chrono::milliseconds(ms + 50)));
        e.name = name;
        e.dir = dir;
        e.outcome = outcome;
        e.cause = cause;
        e.certainlyUnsigned = certainlyUnsigned;
        e.invoice = number;
        if (request) e.request = json::Value{{"invoiceRequest", *request}};
        ASSERT_TRUE(filings::appendFiling(filings::journalPath(site_.str()), e).ok());
    }

    // A receipt archived with its answer (and, unless `journaled` is false, its journal line).
    void archived(const std::string& name, const std::string& number, std::int64_t ms, double amount,
                  bool journaled = true, const std::string& uid = kUid) {
        // The folder is the day of signing. A receipt that has to lie in another day's folder goes
        // through archivedIn.
        const std::string dir = platform::joinPath(cfg_.ArchiveDir, dayOf(ms));
        ASSERT_TRUE(platform::createDirs(dir).ok());
        ASSERT_TRUE(platform::writeFile(platform::joinPath(dir, name), "INP " + name).ok());
        ASSERT_TRUE(platform::writeFile(platform::joinPath(dir, name + ".response.json"), answerText(number, ms, uid)).ok());
        if (journaled)
            journalLine(dir, name, filings::Outcome::Archived, filings::Cause::Signed, false, number, ms, sale(amount));
    }

    // A receipt archived into the folder of `day`, whatever day it was signed.
    void archivedIn(const std::string& day, const std::string& name, const std::string& number, std::int64_t ms,
                    double amount) {
        const std::string dir = platform::joinPath(cfg_.ArchiveDir, day);
        ASSERT_TRUE(platform::createDirs(dir).ok());
        ASSERT_TRUE(platform::writeFile(platform::joinPath(dir, name), "INP " + name).ok());
        ASSERT_TRUE(platform::writeFile(platform::joinPath(dir, name + ".response.json"), answerText(number, ms)).ok());
        journalLine(dir, name, filings::Outcome::Archived, filings::Cause::Signed, false, number, ms, sale(amount));
    }

    // A receipt in the error folder of its day with its reason file, and no journal line.
    std::string inErrorFolder(const std::string& name, std::int64_t ms, const std::string& content) {
        const std::string dir = platform::joinPath(cfg_.ErrorDir, dayOf(ms));
        // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile
        // in a function that returns a string.
        EXPECT_TRUE(platform::createDirs(dir).ok());
        EXPECT_TRUE(platform::writeFile(platform::joinPath(dir, name), content).ok());
        EXPECT_TRUE(platform::writeFile(platform::joinPath(dir, name + ".error.txt"), "Reason: no answer\n").ok());
        return dir;
    }

    // The request the agent makes of an INP text with these settings.
    json::Value translated(const std::string& inp) const {
        // The translation uses the fixture's own cfg_ and kReconcileNow, the same settings and
        // clock that run() passes on, so both sides can arrive at an equal request. The invoice
        // lookup answers with an error, so `inp` must be a text that translates without one.
        Logger quiet("", {std::make_shared<NullSink>()});
        const InvoiceLookup none = [](const std::string&) -> Expected<InvoiceDetailsResponse> {
            return Error("no lookups");
        };
        auto request = translateInp(inp, cfg_, quiet, none, kReconcileNow);
        EXPECT_TRUE(request.ok());
        return request ? toJson(request->invoiceRequest) : json::Value();
    }

    // `name` is the full file name, so the same check serves for the INP file and for what a
    // repair leaves beside it, such as R2.INP.repaired.txt.
    bool inError(std::int64_t ms, const std::string& name) const {
        return platform::exists(platform::joinPath(platform::joinPath(cfg_.ErrorDir, dayOf(ms)), name));
    }

    // A receipt filed as failed after it was sent (the terminal may have signed it), when the
    // agent knew the terminal's invoice `lastKnown`.
    void failed(const std::string& name, std::int64_t ms, double amount, bool sent = true,
                const std::string& lastKnown = kPrefix + "1") {
        // With `sent` false the line says NotReady and certainly unsigned, and carries neither a
        // request nor a known number. With `sent` true it says Unknown and holds the request. The
        // default `lastKnown` ends in 1, so invoices from counter 2 on came after the send and can
        // belong to this receipt.
        const std::string dir = platform::joinPath(cfg_.ErrorDir, dayOf(ms));
        ASSERT_TRUE(platform::createDirs(dir).ok());
        ASSERT_TRUE(platform::writeFile(platform::joinPath(dir, name), "INP " + name).ok());
        ASSERT_TRUE(platform::writeFile(platform::joinPath(dir, name + ".error.txt"), "Reason: no answer\n").ok());
        journalLine(dir, name, filings::Outcome::Error, sent ? filings::Cause::Unknown : filings::Cause::NotReady,
                    !sent, "", ms, sent ? std::optional<json::Value>(sale(amount)) : std::nullopt,
                    sent ? lastKnown : "");
    }

    // The terminal's journal holds this invoice.
    void signedInvoice(const std::string& number, std::int64_t ms, const json::Value& request) {
        // The raw text and the decoded response are made from one string, so the two forms in the
        // table cannot disagree.
        const std::string text = answerText(number, ms);
        terminal_[number] = JournalInvoice{request, text, decode<InvoiceResponse>(text).value()};
    }

    // One whole run, from the arguments to the reports. The sink and the lookup count start
    // afresh, so what a test reads afterwards belongs to the last run only; the site and the
    // terminal's table stay, which lets a test run twice over the same archive.
    ReconcileResult run(std::vector<std::string> args = {"2026-12-01", "2026-12-15"}) {
        out_.clear();
        lookups_ = 0;
        auto options = parseReconcileArguments(args);
        EXPECT_TRUE(options.ok());
        options->outDir = site_.str("reports");
        // Three different answers: an error when the terminal cannot be asked, an empty optional
        // when it was asked and holds no such number, and the invoice itself. The first two must
        // stay apart, since they lead to lookup-failed and not-found. The lookup is passed even
        // without --journal, so it is the option that decides whether it is used.
        JournalLookup lookup = [this](const std::string& number) -> Expected<std::optional<JournalInvoice>> {
            ++lookups_;
            if (unreachable_) return Error("connection refused");
            auto it = terminal_.find(number);
            if (it == terminal_.end()) return std::optional<JournalInvoice>();
            return std::optional<JournalInvoice>(it->second);
        };
        return runReconcile(cfg_, site_.str(), *options, out_, kReconcileNow, lookup);
    }

    // No report file gives a null value, and text that is no JSON gives a discarded one instead of
    // an exception. Neither is an object, so findings() turns both into an empty list; a test that
    // expects no findings therefore checks the exit code as well.
    nlohmann::json report(const ReconcileResult& r) const {
        auto text = platform::readFile(r.jsonReport);
        return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    }

    // "kind/class" of each finding, in report order.
    std::vector<std::string> findings(const ReconcileResult& r) const {
        std::vector<std::string> out;
        const nlohmann::json doc = report(r);
        if (doc.is_object())
            for (const auto& f : doc["findings"]) out.push_back(f.value("kind", "") + "/" + f.value("class", ""));
        return out;
    }

    kvx::testing::TempDir site_;
    Config cfg_;
    MemorySink out_;
    std::map<std::string, JournalInvoice> terminal_;
    bool unreachable_ = false;
    // Counts the failed lookups too, as it is raised before unreachable_ is tested.
    int lookups_ = 0;
};

constexpr std::int64_t kMinute = 60000;

TEST_F(ReconcileTest, EachFindingFromItsOwnSite) {
    // A case builds its site in setUp, then runs with `args`. `findings` is compared whole and in
    // report order, so a surplus finding fails the case just as a missing one does. A finding
    // without a class ends in a bare slash, such as "duplicate-number/".
    struct Case {
        const char* what;
        std::function<void(ReconcileTest&)> setUp;
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> findings;
    };
    const std::vector<std::string> journal{"2026-12-01", "2026-12-15", "--journal"};
    // Counters 1, 2 and 4 are archived, so 3 is the one gap. Each amount equals its counter, which
    // leaves sale(3) free for a receipt not archived and makes sale(4) the request of R4.INP.
    const auto threeOfFour = [](ReconcileTest& t) {
        t.archived("R1.INP", kPrefix + "1", kSigned, 1);
        t.archived("R2.INP", kPrefix + "2", kSigned + kMinute, 2);
        t.archived("R4.INP", kPrefix + "4", kSigned + 3 * kMinute, 4);
    };
    const std::vector<Case> cases{
        {"clean",
         [](ReconcileTest& t) {
             // Amounts differ from one receipt to the next. Equal ones a minute apart would be
             // reported as a suspected repeat.
             for (int i = 1; i <= 5; ++i)
                 t.archived(fmt::format("R{}.INP", i), kPrefix + std::to_string(i), kSigned + i * kMinute, i);
         },
         journal, 0, {}},
        {"a gap, not looked up", threeOfFour, {"2026-12-01", "2026-12-15"}, 1, {"gap/unexplained"}},
        {"a gap that is another till's invoice",
         [&](ReconcileTest& t) {
             threeOfFour(t);
             // The terminal holds number 3 with an amount no receipt here has. That accounts for
             // the gap, so the finding is listed but the exit code stays 0.
             t.signedInvoice(kPrefix + "3", kSigned + 2 * kMinute, sale(77));
         },
         journal, 0, {"gap/another-till"}},
        {"a gap that is the connection test",
         [&](ReconcileTest& t) {
             threeOfFour(t);
             // The request is built from the same cfg_ the run uses, so it equals the connection
             // test this configuration would send.
             t.signedInvoice(kPrefix + "3", kSigned + 2 * kMinute, toJson(builtinTestInvoice(t.cfg_).invoiceRequest));
         },
         journal, 0, {"gap/connection-test"}},
        {"a gap the journal does not hold", threeOfFour, journal, 1, {"gap/not-found"}},
        {"a gap while the terminal cannot be asked",
         [&](ReconcileTest& t) {
             threeOfFour(t);
             t.unreachable_ = true;
         },
         journal, 1, {"gap/lookup-failed"}},
        {"a gap that is a receipt in the error directory",
         [&](ReconcileTest& t) {
             threeOfFour(t);
             // R3.INP was sent with sale(3) when number 1 was the last known, and invoice 3 holds
             // the same request. The receipt is signed but lies in the error directory, which
             // needs action, hence exit code 1.
             t.failed("R3.INP", kSigned + 2 * kMinute, 3);
             t.signedInvoice(kPrefix + "3", kSigned + 2 * kMinute, sale(3));
         },
         journal, 1, {"gap/signed-not-archived"}},
        {"a receipt certainly unsigned explains no gap",
         [&](ReconcileTest& t) {
             threeOfFour(t);
             // The same invoice as in the case before, but the line now says certainly unsigned.
             // The receipt is no candidate, so the gap falls to another till and the exit code
             // drops from 1 to 0.
             t.failed("R3.INP", kSigned + 2 * kMinute, 3, false);
             t.signedInvoice(kPrefix + "3", kSigned + 2 * kMinute, sale(3));
         },
         journal, 0, {"gap/another-till"}},
        {"a receipt signed twice",
         [&](ReconcileTest& t) {
             threeOfFour(t);
             // sale(4) is already archived as R4.INP under number 4. Number 3 with the same
             // request means that one receipt got two invoices.
             t.signedInvoice(kPrefix + "3", kSigned + 2 * kMinute, sale(4));
         },
         journal, 1, {"gap/signed-twice"}},
        {"a duplicate number",
         [](ReconcileTest& t) {
             t.archived("R1.INP", kPrefix + "1", kSigned, 1);
             t.archived("R2.INP", kPrefix + "2", kSigned + kMinute, 2);
             // Counters 1, 2, 2 leave no gap, and the other amount, twenty minutes later, rules
             // out a suspected repeat. The duplicate is the only finding left.
             t.archived("R9.INP", kPrefix + "2", kSigned + 20 * kMinute, 9);
         },
         journal, 1, {"duplicate-number/"}},
        {"a suspected repeat",
         [](ReconcileTest& t) {
             t.archived("R1.INP", kPrefix + "1", kSigned, 1);
             // The same request two minutes later under the next number: no gap and no duplicate,
             // only the repeat. The case after this one moves the second sale to eleven minutes
             // and expects nothing.
             t.archived("R1~2.INP", kPrefix + "2", kSigned + 2 * kMinute, 1);
         },
         journal, 1, {"suspected-repeat/"}},
        {"the same sale again after more than ten minutes",
         [](ReconcileTest& t) {
             t.archived("R1.INP", kPrefix + "1", kSigned, 1);
             t.archived("R1~2.INP", kPrefix + "2", kSigned + 11 * kMinute, 1);
         },
         journal, 0, {}},
        {"a new security element in the range",
         [](ReconcileTest& t) {
             // Counters 41 to 43 under one prefix, then 1 and 2 under another. Each numbering is
             // checked by itself: neither the start at 41 nor the step from 43 to 1 is a gap.
             for (int i = 1; i <= 3; ++i)
                 t.archived(fmt::format("A{}.INP", i), kPrefix + std::to_string(40 + i), kSigned + i * kMinute, i);
             for (int i = 1; i <= 2; ++i)
                 t.archived(fmt::format("B{}.INP", i), "EFGH5678-EFGH5678-" + std::to_string(i),
                            kSigned + (10 + i) * kMinute, 10 + i, true, "EFGH5678");
         },
         journal, 0, {}},
        {"an unreadable answer is reported, the rest checked",
         [](ReconcileTest& t) {
             t.archived("R1.INP", kPrefix + "1", kSigned, 1);
             t.archived("R2.INP", kPrefix + "2", kSigned + kMinute, 2);
             const std::string dir = platform::joinPath(t.cfg_.ArchiveDir, dayOf(kSigned));
             // Written after archived(), which would otherwise put the whole answer back. With its
             // answer cut short R2.INP no longer accounts for number 2, so a gap opens between 1
             // and 3 beside the unreadable finding, and the terminal's empty table makes it
             // not-found.
             ASSERT_TRUE(platform::writeFile(platform::joinPath(dir, "R2.INP.response.json"), "{\"invoiceNum").ok());
             t.archived("R3.INP", kPrefix + "3", kSigned + 2 * kMinute, 3);
         },
         journal, 1, {"unreadable/", "gap/not-found"}},
        {"dry runs and numbers without a counter are not checkable",
         [](ReconcileTest& t) {
             // The dry run's number ends in 1 and is still not taken for a counter; the other has
             // letters where the counter would stand. Neither gives a finding, so the exit code is
             // 0.
             t.archived("R1.INP", "DRYRUN-20261214-120000-1", kSigned, 1);
             t.archived("R2.INP", "ABCD1234-ABCD1234-KQXHMB", kSigned + kMinute, 2);
         },
         journal, 0, {}},
    };
    for (const Case& c : cases) {
        ReconcileTest* t = this;
        // The filing journal is appended to, and the archive is read as a whole, so anything left
        // from the case before would show up as a finding here. The terminal's table and the
        // unreachable flag live in the fixture and are reset with it.
        std::filesystem::remove_all(site_.path());
        std::filesystem::create_directories(site_.path());
        terminal_.clear();
        unreachable_ = false;
        c.setUp(*t);
        const ReconcileResult r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << "\n" << out_.text();
        EXPECT_EQ(findings(r), c.findings) << c.what << "\n" << out_.text();
    }
}

TEST_F(ReconcileTest, ReportsCountPerTerminal) {
    // Counters 12, 14, 16 and 18, so 13, 15 and 17 are missing: three gaps among four invoices.
    // Nothing is said about the numbers below 12.
    for (int i = 1; i <= 4; ++i)
        archived(fmt::format("R{}.INP", i), kPrefix + std::to_string(10 + i * 2), kSigned + i * kMinute, i);
    // The dry run counts as archived (4 + 1 = 5) and as not checkable, but not among the
    // terminal's invoices. Its sale equals that of R1.INP a minute later, yet the CSV has no row
    // for a repeat.
    archived("D.INP", "DRYRUN-20261214-120000-1", kSigned, 1);
    const ReconcileResult r = run();
    EXPECT_EQ(r.exitCode, 1);
    const auto doc = report(r);
    EXPECT_EQ(doc["from"], "2026-12-01");
    EXPECT_EQ(doc["archived"], 5);
    EXPECT_EQ(doc["notCheckable"], 1);
    ASSERT_EQ(doc["terminals"].size(), 1u);
    const auto& t = doc["terminals"][0];
    EXPECT_EQ(t["terminal"], "uid:" + kUid);
    EXPECT_EQ(t["numbering"], kPrefix);
    EXPECT_EQ(t["invoices"], 4);
    EXPECT_EQ(t["firstCounter"], 12);
    EXPECT_EQ(t["lastCounter"], 18);
    EXPECT_EQ(t["gaps"], 3);
    EXPECT_EQ(r.jsonReport, platform::joinPath(site_.str("reports"), "reconcile-2026-12-01-2026-12-15.json"));
    const std::string csv = platform::readFile(r.csvReport).value();
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "kind,terminal,invoice,class,files,detail,basis,repaired,counts");
    // Four line ends: the header and one row for each of the three gaps.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);
}

TEST_F(ReconcileTest, RepairArchivesTheSignedReceiptAndASecondRunIsClean) {
    archived("R1.INP", kPrefix + "1", kSigned, 1);
    archived("R3.INP", kPrefix + "3", kSigned + 2 * kMinute, 3);
    failed("R2.INP", kSigned + kMinute, 2);
    signedInvoice(kPrefix + "2", kSigned + kMinute, sale(2));
    // Also archived under this name on its signing day: the repair takes a free name.
    const std::string day = platform::joinPath(cfg_.ArchiveDir, dayOf(kSigned));
    // This file alone makes the name R2.INP taken. The INP file, its answer and its receipt text
    // must stay together under one name, so all three move on to R2~2.INP.
    ASSERT_TRUE(platform::writeFile(platform::joinPath(day, "R2.INP.receipt.txt"), "left over").ok());

    const ReconcileResult first = run({"2026-12-01", "2026-12-15", "--journal", "--repair"});
    // A run that repairs still returns 1, because the finding was there when it looked; only the
    // next run returns 0.
    EXPECT_EQ(first.exitCode, 1) << out_.text();
    const auto doc = report(first);
    ASSERT_EQ(doc["repairs"].size(), 1u) << out_.text();
    EXPECT_EQ(doc["findings"][0]["repaired"], platform::joinPath(day, "R2~2.INP"));
    EXPECT_NE(out_.text().find("repaired: " + kPrefix + "2"), std::string::npos) << out_.text();
    // The file is moved with its content untouched, so it still reads "INP R2.INP" under its new
    // name.
    EXPECT_EQ(platform::readFile(platform::joinPath(day, "R2~2.INP")).value(), "INP R2.INP");
    auto response = decode<InvoiceResponse>(platform::readFile(platform::joinPath(day, "R2~2.INP.response.json")).value());
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->invoiceNumber, kPrefix + "2");
    EXPECT_EQ(platform::readFile(platform::joinPath(day, "R2~2.INP.receipt.txt")).value(), response->journal);
    const std::string errorDir = platform::joinPath(cfg_.ErrorDir, dayOf(kSigned + kMinute));
    // The INP file has left the error folder, so it cannot be filed a second time, and
    // R2.INP.repaired.txt stays there as the trace of the repair.
    EXPECT_FALSE(platform::exists(platform::joinPath(errorDir, "R2.INP")));
    EXPECT_TRUE(platform::exists(platform::joinPath(errorDir, "R2.INP.repaired.txt")));

    const ReconcileResult second = run({"2026-12-01", "2026-12-15", "--journal", "--repair"});
    EXPECT_EQ(second.exitCode, 0) << out_.text();
    EXPECT_EQ(findings(second), std::vector<std::string>{});
    // Counters 1, 2 and 3 are now all archived. Without a gap there is no number to ask about, so
    // the terminal is not asked at all, even with --journal.
    EXPECT_EQ(lookups_, 0);
}

// R3.INP was first filed as "not ready" while the agent's clock ran an hour fast, then
// (requeued, the clock set right) sent and filed with an unknown outcome: the line written
// last says what was sent, and the terminal signed it.
TEST_F(ReconcileTest, TheLastLineOfAReceiptDecidesNotTheLatestTime) {
    archived("R1.INP", kPrefix + "1", kSigned, 1);
    archived("R2.INP", kPrefix + "2", kSigned + kMinute, 2);
    archived("R4.INP", kPrefix + "4", kSigned + 3 * kMinute, 4);
    const std::string dir = inErrorFolder("R3.INP", kSigned + 2 * kMinute, "INP R3.INP");
    // Written first but stamped an hour later than the next line. If the latest time decided, the
    // receipt would count as certainly unsigned, and the gap would be put down to another till
    // with exit code 0.
    journalLine(dir, "R3.INP", filings::Outcome::Error, filings::Cause::NotReady, true, "",
                kSigned + 2 * kMinute + 3600 * 1000, std::nullopt);
    journalLine(dir, "R3.INP", filings::Outcome::Error, filings::Cause::Unknown, false, "", kSigned + 2 * kMinute,
                sale(3));
    signedInvoice(kPrefix + "3", kSigned + 2 * kMinute, sale(3));
    const ReconcileResult r = run({"2026-12-01", "2026-12-15", "--journal"});
    EXPECT_EQ(r.exitCode, 1) << out_.text();
    EXPECT_EQ(findings(r), std::vector<std::string>{"gap/signed-not-archived"}) << out_.text();
}

// Nothing shows what X.INP's submission sent, or that the invoice is its own and no other
// till's: never repaired, and the finding says what to check.
TEST_F(ReconcileTest, NoRepairWithoutProofOfOwnership) {
    const std::string inp = "S;Hljeb;1.20;2;;;2;;3870000000017\nT;0\n";
    // Before each setUp the loop archives numbers 1 and 3, so number 2 is the gap that X.INP may
    // or may not own.
    struct Case {
        const char* what;
        std::function<void(ReconcileTest&)> setUp;
        std::vector<std::string> findings;
        const char* why;  // in the first finding's detail
    };
    const std::vector<std::string> one{"gap/signed-not-archived"};
    const std::vector<Case> cases{
        {"its filing journal line is gone: only a re-translation matches another till's invoice",
         [&](ReconcileTest& t) {
             // No journal line is written, so what was sent is not on record. The terminal's
             // invoice is the translation of the same text: it matches, which is enough for the
             // finding but not for a repair, as another till could have sold the same.
             t.inErrorFolder("X.INP", kSigned + kMinute, inp);
             t.signedInvoice(kPrefix + "2", kSigned + kMinute, t.translated(inp));
         },
         one, "its filing journal line is missing"},
        {"the number book saw other tills sign on the terminal",
         [&](ReconcileTest& t) {
             t.failed("X.INP", kSigned + kMinute, 2);
             t.signedInvoice(kPrefix + "2", kSigned + kMinute, sale(2));
             // Marks the terminal as shared between tills. The request and the known number would
             // otherwise fit, so this line alone holds the repair back.
             ASSERT_TRUE(platform::writeFile(t.site_.str("invoice-numbers.jsonl"),
                                             "{\"t\":\"uid:" + kUid + "\",\"shared\":true}\n")
                             .ok());
         },
         one, "seen other tills sign"},
        {"a line of an older version names no number known at the send",
         [&](ReconcileTest& t) {
             t.failed("X.INP", kSigned + kMinute, 2, true, "");
             t.signedInvoice(kPrefix + "2", kSigned + kMinute, sale(2));
         },
         one, "names no invoice number known at the send"},
        {"the invoice came before the number known at the send: it is no candidate at all",
         [&](ReconcileTest& t) {
             // Number 2 was already known when X.INP was sent, so invoice 2 cannot come from that
             // send although the request is equal. Only later counters qualify.
             t.failed("X.INP", kSigned + kMinute, 2, true, kPrefix + "2");
             t.signedInvoice(kPrefix + "2", kSigned + kMinute, sale(2));
         },
         {"gap/another-till"}, "matches no receipt"},
        {"two invoices match the receipt",
         [&](ReconcileTest& t) {
             t.failed("X.INP", kSigned + kMinute, 2);
             t.signedInvoice(kPrefix + "2", kSigned + kMinute, sale(2));
             // Number 5 beside the loop's number 3 opens a second gap at 4. Invoices 2 and 4 both
             // hold sale(2) while only one receipt was sent with it, so neither can be said to be
             // its own.
             t.archived("R5.INP", kPrefix + "5", kSigned + 4 * kMinute, 5);
             t.signedInvoice(kPrefix + "4", kSigned + 3 * kMinute, sale(2));
         },
         {"gap/signed-not-archived", "gap/signed-not-archived"}, "more than one invoice"},
        {"another invoice of the terminal matches no receipt of this till",
         [&](ReconcileTest& t) {
             t.failed("X.INP", kSigned + kMinute, 2);
             t.signedInvoice(kPrefix + "2", kSigned + kMinute, sale(2));
             t.archived("R5.INP", kPrefix + "5", kSigned + 4 * kMinute, 5);
             // Number 4 fits no receipt here, so some other till signs on this terminal. That
             // casts doubt on number 2 as well, although its request matches X.INP and nothing
             // else does.
             t.signedInvoice(kPrefix + "4", kSigned + 3 * kMinute, sale(77));
         },
         {"gap/signed-not-archived", "gap/another-till"}, "no receipt of this till accounts for"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(site_.path());
        std::filesystem::create_directories(site_.path());
        terminal_.clear();
        archived("R1.INP", kPrefix + "1", kSigned, 1);
        archived("R3.INP", kPrefix + "3", kSigned + 2 * kMinute, 3);
        c.setUp(*this);
        const ReconcileResult r = run({"2026-12-01", "2026-12-15", "--journal", "--repair"});
        const nlohmann::json doc = report(r);
        // Another till's invoice leaves the exit code at 0 only when it is the sole finding.
        // Together with a signed receipt not archived the code is 1.
        EXPECT_EQ(r.exitCode, c.findings == std::vector<std::string>{"gap/another-till"} ? 0 : 1)
            << c.what << "\n" << out_.text();
        EXPECT_TRUE(inError(kSigned + kMinute, "X.INP")) << c.what << "\n" << out_.text();
        EXPECT_EQ(doc["repairs"].size(), 0u) << c.what << "\n" << out_.text();
        EXPECT_EQ(findings(r), c.findings) << c.what << "\n" << out_.text();
        // ASSERT, since the next line takes the first element, and an empty array has none.
        ASSERT_FALSE(doc["findings"].empty()) << c.what;
        EXPECT_NE(doc["findings"][0].value("detail", "").find(c.why), std::string::npos) << c.what << "\n" << out_.text();
    }
}

// A repair killed after the archive's answer file was written and before the INP file was
// moved: the next repair completes it under the same name, and nothing is left over.
TEST_F(ReconcileTest, ARepairCutOffBeforeTheMoveIsCompletedByTheNextRun) {
    archived("R1.INP", kPrefix + "1", kSigned, 1);
    archived("R3.INP", kPrefix + "3", kSigned + 2 * kMinute, 3);
    failed("R2.INP", kSigned + kMinute, 2);
    signedInvoice(kPrefix + "2", kSigned + kMinute, sale(2));
    const std::string day = platform::joinPath(cfg_.ArchiveDir, dayOf(kSigned));
    const auto answer = decode<InvoiceResponse>(answerText(kPrefix + "2", kSigned + kMinute)).value();
    // The answer and the receipt text lie in the archive without their INP file. Unlike the stray
    // text in the test of the free name, this answer carries the receipt's own number 2, so the
    // repair keeps the name R2.INP instead of moving on to R2~2.INP.
    ASSERT_TRUE(platform::writeFile(platform::joinPath(day, "R2.INP.response.json"), toJsonText(answer).value()).ok());
    ASSERT_TRUE(platform::writeFile(platform::joinPath(day, "R2.INP.receipt.txt"), answer.journal).ok());

    const ReconcileResult first = run({"2026-12-01", "2026-12-15", "--journal", "--repair"});
    auto moved = platform::readFile(platform::joinPath(day, "R2.INP"));
    EXPECT_EQ(moved ? *moved : "", "INP R2.INP") << out_.text();
    EXPECT_FALSE(inError(kSigned + kMinute, "R2.INP")) << out_.text();
    EXPECT_TRUE(inError(kSigned + kMinute, "R2.INP.repaired.txt")) << out_.text();
    EXPECT_EQ(report(first)["repairs"].size(), 1u) << out_.text();
    // The half-finished filing must not be reported in the very run that completes it, so this
    // looks at the first run; the second then has to find nothing at all.
    for (const auto& f : findings(first)) EXPECT_NE(f, "incomplete-filing/") << out_.text();
    const ReconcileResult second = run({"2026-12-01", "2026-12-15", "--journal", "--repair"});
    EXPECT_EQ(second.exitCode, 0) << out_.text();
    EXPECT_EQ(findings(second), std::vector<std::string>{}) << out_.text();
}

// R2.INP was signed before midnight and archived after it, in the next day's folder; the
// range is the day of its signing. Its invoice is no gap, and the identical sale X.INP of
// that day, whose outcome is unknown, never gets it.
TEST_F(ReconcileTest, AReceiptArchivedAfterMidnightIsNoGap) {
    const std::string signingDay = dayOf(kSigned);
    archived("R1.INP", kPrefix + "1", kSigned, 1);
    // The answer carries the signing time of the 14th while the folder is the 15th's, outside the
    // range asked for below. A check that read only the folders of the range would see number 2 as
    // a gap.
    archivedIn(addDays(signingDay, 1), "R2.INP", kPrefix + "2", kSigned + kMinute, 2);
    archived("R3.INP", kPrefix + "3", kSigned + 2 * kMinute, 3);
    // X.INP has the same amount as R2.INP and was sent when number 1 was the last known, so
    // invoice 2 would fit it by request and by counter. Only the archived R2.INP shows that the
    // invoice is taken.
    failed("X.INP", kSigned + 3 * kMinute, 2);
    signedInvoice(kPrefix + "2", kSigned + kMinute, sale(2));
    const ReconcileResult r = run({signingDay, signingDay, "--journal", "--repair"});
    EXPECT_EQ(findings(r), std::vector<std::string>{}) << out_.text();
    EXPECT_EQ(report(r)["repairs"].size(), 0u) << out_.text();
    EXPECT_TRUE(inError(kSigned + 3 * kMinute, "X.INP")) << out_.text();
    // X.INP stays in the error folder with its outcome unknown. That alone is no finding, so the
    // exit code is 0.
    EXPECT_EQ(r.exitCode, 0) << out_.text();
}

TEST_F(ReconcileTest, RepairNeedsTheJournal) {
    const auto refused = parseReconcileArguments({"--repair"});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("--repair needs --journal"), std::string::npos);
    // An option without its value, an unknown option and a third date: each is refused while the
    // arguments are parsed, before a configuration or an archive is needed.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--out"}, {"--fast"}, {"2026-12-01", "2026-12-02", "2026-12-03"}})
        EXPECT_FALSE(parseReconcileArguments(bad).ok()) << bad[0];
    // Dates that name no day stop the run before anything is read.
    const ReconcileResult r = run({"2026-02-30"});
    // 2026-02-30 has the form of a date, so the parser lets it through and runReconcile refuses
    // it, with exit code 2 and no report path.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.jsonReport.empty());
}

}  // namespace
}  // namespace kvx::records
