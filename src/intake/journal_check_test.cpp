// The journal check without threads and without a network: a made-up world (the true time,
// the agent's clock, the terminal's clock, the machine's tick count, the terminal's journal)
// answers the terminal client through a fake HTTP client, and the check's waits move the
// world's time on instead of sleeping. So every clock can be stepped at any moment, and
// every order of sends, signings and lost answers can be played.
#include "intake/journal_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/testing.h"
#include "intake/journal_window.h"
#include "json/read.h"
#include "json/write.h"
#include "terminal/testing.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUid = "UID1";
constexpr const char* kTerminalId = "BU-1";
constexpr std::int64_t kT0 = 1'800'000'000'000;  // the send, on the true time
constexpr std::int64_t kSecond = 1000;

std::string number(std::uint64_t counter) { return fmt::format("{0}-{0}-{1}", kUid, counter); }

json::Value sale(const std::string& item) {
    json::Value v = json::Value::object();
    v["invoiceType"] = "Normal";
    v["transactionType"] = "Sale";
    json::Value pay = json::Value::object();
    pay["amount"] = 2.4;
    pay["paymentType"] = "Cash";
    v["payment"] = json::Value::array({pay});
    json::Value it = json::Value::object();
    it["name"] = item;
    it["unitPrice"] = 1.2;
    it["quantity"] = 2;
    it["totalAmount"] = 2.4;
    v["items"] = json::Value::array({it});
    return v;
}

/// The world around the agent: what is true, and what each clock shows of it.
struct World {
    std::int64_t realMs = kT0;
    std::int64_t wallOffsetMs = 0;      // the agent's clock, ahead of the truth
    std::int64_t terminalOffsetMs = 0;  // the terminal's clock, ahead of the truth
    std::int64_t bootAtMs = kT0 - 10'000'000;  // the machine's last boot, on the true time

    struct Invoice {
        json::Value request;
        std::int64_t signedAtMs;  // on the terminal's clock
    };
    std::map<std::uint64_t, Invoice> journal;  // by counter: the newest invoice of each number
    std::uint64_t next = 1;                    // the counter the next invoice gets
    std::multimap<std::int64_t, std::function<void()>> events;  // at a true time
    bool down = false;

    std::int64_t wall() const { return realMs + wallOffsetMs; }
    std::int64_t terminal() const { return realMs + terminalOffsetMs; }
    std::int64_t ticks() const { return realMs - bootAtMs; }

    /// Signs on the terminal's clock as it is now.
    std::uint64_t sign(const json::Value& request) {
        journal[next] = Invoice{request, terminal()};
        return next++;
    }
    void at(std::int64_t realMs, std::function<void()> f) { events.emplace(realMs, std::move(f)); }
    void advance(std::int64_t ms) {
        const std::int64_t until = realMs + std::max<std::int64_t>(ms, 0);
        while (!events.empty() && events.begin()->first <= until) {
            auto f = std::move(events.begin()->second);
            realMs = std::max(realMs, events.begin()->first);
            events.erase(events.begin());
            f();
        }
        realMs = until;
    }
    /// The terminal's counter starts again at 1 (lookups find the newest invoice of a number).
    void restartCounter() { next = 1; }
    /// A reboot now: the tick count starts again from zero.
    void reboot() { bootAtMs = realMs; }
};

/// The terminal of the world, as the HTTP client sees it.
class FakeTerminal : public platform::HttpClient {
public:
    explicit FakeTerminal(World& w) : w_(w) {}
    Expected<platform::HttpResponse> send(const platform::HttpRequest& req, std::optional<std::stop_token>) override {
        if (w_.down) return Error(fmt::format("{} \"{}\": connection refused", req.method, req.url), ErrorKind::NotSent);
        platform::HttpResponse res;
        res.status = 200;
        const std::string path = req.url.substr(req.url.find("/api/"));
        if (path == "/api/status") {
            json::Value s = json::Value::object();
            s["businessUnitCode"] = kTerminalId;
            s["uid"] = kUid;
            s["sdcDateTime"] = journal::utcText(w_.terminal());
            if (w_.next > 1) s["lastInvoiceNumber"] = number(w_.next - 1);
            res.body = *json::write(s);
            return res;
        }
        const std::string prefix = "/api/invoices/" + number(0).substr(0, number(0).size() - 1);
        if (path.rfind(prefix, 0) == 0) {
            const std::uint64_t c = std::stoull(path.substr(prefix.size()));
            if (!w_.journal.count(c)) {
                res.status = 404;
                return res;
            }
            const auto& inv = w_.journal.at(c);
            json::Value doc = json::Value::object();
            doc["invoiceRequest"] = inv.request;
            json::Value answer = json::Value::object();
            answer["invoiceNumber"] = number(c);
            answer["sdcDateTime"] = journal::utcText(inv.signedAtMs);
            doc["invoiceResponse"] = answer;
            res.body = *json::write(doc);
            return res;
        }
        res.status = 404;
        return res;
    }

private:
    World& w_;
};

/// A journal check over the world, with the agent's books in a folder of its own.
struct Bench {
    World world;
    testing::TempDir dir;
    std::shared_ptr<FakeTerminal> http = std::make_shared<FakeTerminal>(world);
    std::unique_ptr<testing::TestClient> client;
    ledger::NumberBook numbers;
    OpenSubmissions open;
    std::shared_mutex gate;
    std::unique_ptr<JournalCheck> check;
    std::int64_t timeoutSeconds = 2, marginSeconds = 5;

    Bench() { restart(); }

    /// A new run of the agent: its books are read again, its start is now.
    void restart() {
        Config c;
        c.Endpoint = "http://terminal.test/api/invoices";
        c.BearerToken = "token";
        c.Timeout = std::chrono::seconds(timeoutSeconds);
        c.LateSigningMargin = std::chrono::seconds(marginSeconds);
        client = std::make_unique<testing::TestClient>(c, http, [this] {
            return platform::TimePoint(std::chrono::milliseconds(world.wall()));
        });
        (void)numbers.load(dir.str("invoice-numbers.jsonl"));
        JournalCheckDeps d;
        d.terminal = client->client.get();
        d.numbers = &numbers;
        d.open = &open;
        d.config = [this] { return client->config->get(); };
        d.log = client->log;
        d.wallClock = [this] { return platform::TimePoint(std::chrono::milliseconds(world.wall())); };
        d.ticks = [this] { return world.ticks(); };
        d.startTicksMs = world.ticks();
        d.recheck = 3s;
        d.submitGate = &gate;
        d.sleep = [this](std::stop_token, std::chrono::milliseconds ms) {
            world.advance(ms.count());
            return false;
        };
        check = std::make_unique<JournalCheck>(std::move(d));
    }

    /// The record of a submission sent now, knowing invoice `lastKnown` (0: none).
    ledger::SubmissionRecord record(const json::Value& invoice, std::uint64_t lastKnown) const {
        ledger::SubmissionRecord r;
        r.version = 3;
        r.terminalId = kTerminalId;
        r.terminalUid = kUid;
        if (lastKnown > 0) {
            r.lastKnownNumber = number(lastKnown);
            r.lastKnownSignedAt = journal::utcText(world.journal.at(lastKnown).signedAtMs);
        }
        r.terminalSentAtMs = world.terminal();
        r.timeoutSeconds = timeoutSeconds;
        r.marginSeconds = marginSeconds;
        r.sentTicksMs = world.ticks();
        r.sentAtMs = world.wall();
        r.sentAt = "sent";
        json::Value body = json::Value::object();
        body["invoiceRequest"] = invoice;
        r.request = body;
        return r;
    }

    JournalVerdict run(const std::string& name, const ledger::SubmissionRecord& r,
                       JournalLook look = JournalLook::NoAnswer) {
        open.open("/p/" + name, r);
        return check->check("/p/" + name, r, look, std::stop_token{});
    }
    std::string log() const { return client->logMessages(); }
};

// ---------------------------------------------------------------------------------------
// No step of a clock turns a signed receipt into "not signed".

enum class Which { Terminal, Agent, BothWalls };
enum class When { AtTheSend, DuringTheWait, AndBack, AcrossARestart, AcrossAReboot };

struct StepCase {
    Which which;
    std::int64_t stepMs;
    When when;
    bool signs;  // the terminal signs it 5 s after the send
};

std::string caseName(const StepCase& c) {
    const char* which[] = {"terminal", "agent", "both walls"};
    const char* when[] = {"at the send", "during the wait", "at the send and back during the wait",
                          "across a restart", "across a reboot"};
    return fmt::format("{} stepped {:+} s {}{}", which[static_cast<int>(c.which)], c.stepMs / 1000,
                       when[static_cast<int>(c.when)], c.signs ? "" : ", never signed");
}

TEST(JournalCheck, NoClockStepTurnsASignedReceiptIntoNotSigned) {
    std::vector<StepCase> cases;
    for (Which w : {Which::Terminal, Which::Agent, Which::BothWalls})
        for (std::int64_t step : {-10 * kSecond, 10 * kSecond, -3600 * kSecond, 3600 * kSecond})
            for (When when :
                 {When::AtTheSend, When::DuringTheWait, When::AndBack, When::AcrossARestart, When::AcrossAReboot})
                for (bool signs : {true, false}) cases.push_back({w, step, when, signs});

    for (const StepCase& c : cases) {
        SCOPED_TRACE(caseName(c));
        Bench b;
        b.world.realMs = kT0 - 30 * kSecond;
        b.world.sign(sale("Earlier"));  // invoice 1, known before the send
        b.world.realMs = kT0;
        const auto r = b.record(sale("Stepped"), 1);
        if (c.signs) b.world.at(kT0 + 5 * kSecond, [&] { b.world.sign(sale("Stepped")); });
        const auto step = [&] {
            if (c.which != Which::Agent) b.world.terminalOffsetMs += c.stepMs;
            if (c.which != Which::Terminal) b.world.wallOffsetMs += c.stepMs;
        };
        // The answer times out at 2 s; the check begins then, or after a restart.
        if (c.when == When::AtTheSend) b.world.at(kT0 + 500, step);
        if (c.when == When::DuringTheWait) b.world.at(kT0 + 6 * kSecond, step);
        if (c.when == When::AndBack) {
            b.world.at(kT0 + 500, step);
            b.world.at(kT0 + 6 * kSecond, [&] {
                if (c.which != Which::Agent) b.world.terminalOffsetMs -= c.stepMs;
                if (c.which != Which::Terminal) b.world.wallOffsetMs -= c.stepMs;
            });
        }
        if (c.when == When::AcrossARestart || c.when == When::AcrossAReboot) {
            b.world.advance(6 * kSecond);
            step();
            b.world.advance(1 * kSecond);
            if (c.when == When::AcrossAReboot) b.world.reboot();  // ticks below those at the send
            b.restart();
        } else {
            b.world.advance(2 * kSecond);
        }
        const JournalVerdict v = b.run("F1.INP", r);
        if (c.signs) {
            EXPECT_EQ(v.kind, JournalVerdict::Signed) << v.reason << "\n" << b.log();
            if (v.invoice) {
                EXPECT_EQ(v.invoice->response.invoiceNumber, number(2));
            }
        } else {
            EXPECT_EQ(v.kind, JournalVerdict::NotSigned) << v.reason << "\n" << b.log();
            // Never before the request could no longer be signed, by the true time.
            EXPECT_GE(b.world.realMs, kT0 + 7 * kSecond);
        }
    }
}

// The terminal's clock set back between the last known invoice and the send, with another
// invoice signed in between: that one carries a time later than the whole window, and must not
// hide the receipt's own invoice behind it.
TEST(JournalCheck, AClockSetBackBeforeTheSendHidesNothingBehindAnEarlierInvoice) {
    for (std::int64_t step : {-10 * kSecond, -3600 * kSecond}) {
        SCOPED_TRACE(step);
        Bench b;
        b.world.realMs = kT0 - 30 * kSecond;
        b.world.sign(sale("Earlier"));  // invoice 1, known before the send
        b.world.realMs = kT0 - 20 * kSecond;
        b.world.sign(sale("Between"));  // invoice 2, before the step: another receipt's, answered
        (void)b.numbers.claim("uid:UID1", number(2), journal::utcText(b.world.journal.at(2).signedAtMs),
                              ledger::Owner{"F0.INP", 1});
        b.world.realMs = kT0 - 15 * kSecond;
        b.world.terminalOffsetMs += step;
        b.world.realMs = kT0;
        const auto r = b.record(sale("Hidden"), 1);
        b.world.at(kT0 + 1 * kSecond, [&] { b.world.sign(sale("Hidden")); });
        b.world.advance(2 * kSecond);
        const JournalVerdict v = b.run("F1.INP", r);
        EXPECT_EQ(v.kind, JournalVerdict::Signed) << v.reason << "\n" << b.log();
    }
}

// A receipt the journal settled as signed is no longer in doubt while it is being filed: an
// identical receipt sent after it takes the next identical invoice, not its predecessor.
TEST(JournalCheck, AReceiptFoundSignedIsNoLongerInDoubt) {
    Bench b;
    b.world.realMs = kT0 - 30 * kSecond;
    b.world.sign(sale("Earlier"));  // invoice 1
    b.world.realMs = kT0;
    const auto first = b.record(sale("Twin"), 1);
    b.world.sign(sale("Twin"));  // invoice 2: the first receipt's, its answer lost
    b.world.advance(10 * kSecond);
    const JournalVerdict v1 = b.run("R4.INP", first);
    ASSERT_EQ(v1.kind, JournalVerdict::Signed) << v1.reason << b.log();
    // Still open (its filing has not closed it), when the identical one goes out.
    auto second = b.record(sale("Twin"), 2);
    b.world.sign(sale("Twin"));  // invoice 3, then a 5xx
    b.world.advance(100);
    const JournalVerdict v2 = b.run("R5.INP", second, JournalLook::Answered);
    ASSERT_EQ(v2.kind, JournalVerdict::Signed) << v2.reason << b.log();
    EXPECT_EQ(v2.invoice->response.invoiceNumber, number(3));
}

// The counter restarts while a request is out, and the terminal's clock is set back so that
// its new first invoice looks older than the last known one: the numbers above the last
// known one show nothing, but the terminal's own last number gives the restart away.
TEST(JournalCheck, ARestartedCountBelowTheLastKnownNumberProvesNothing) {
    Bench b;
    for (int i = 0; i < 5; ++i) {
        b.world.realMs = kT0 - (30 - i) * kSecond;
        b.world.sign(sale(fmt::format("Earlier{}", i)));
    }
    b.world.realMs = kT0;
    const auto r = b.record(sale("Restarted"), 5);
    b.world.at(kT0 + 1 * kSecond, [&] {
        b.world.restartCounter();
        b.world.terminalOffsetMs -= 60 * kSecond;
    });
    b.world.at(kT0 + 4 * kSecond, [&] { b.world.sign(sale("Restarted")); });  // counter 1, "before" the others
    b.world.advance(2 * kSecond);
    const JournalVerdict v = b.run("F1.INP", r);
    EXPECT_EQ(v.kind, JournalVerdict::Unknown) << b.log();
    EXPECT_NE(v.reason.find("no longer holds invoice UID1-UID1-5"), std::string::npos) << v.reason;
}

// A restart of the count seen in another receipt's answer leaves every submission sent before
// it to the operator, also after a restart of the agent: its numbers are other invoices now.
TEST(JournalCheck, ASubmissionSentBeforeARestartedCountProvesNothing) {
    Bench b;
    b.world.realMs = kT0 - 30 * kSecond;
    b.world.sign(sale("Earlier"));
    b.world.realMs = kT0;
    const auto r = b.record(sale("Old count"), 1);
    b.world.advance(10 * kSecond);
    ASSERT_TRUE(b.numbers.restarted("uid:UID1", number(1), journal::utcText(b.world.terminal())));
    b.restart();
    const JournalVerdict v = b.run("F1.INP", r);
    EXPECT_EQ(v.kind, JournalVerdict::Unknown) << b.log();
    EXPECT_NE(v.reason.find("counter started again"), std::string::npos) << v.reason;
}

// After a reboot the tick count starts again: it still bounds the time since the send from
// below, so a receipt is never decided sooner than it can no longer be signed.
TEST(JournalCheck, AfterARebootTheTickCountStillBoundsTheWait) {
    Bench b;
    b.world.realMs = kT0 - 30 * kSecond;
    b.world.sign(sale("Earlier"));
    b.world.realMs = kT0;
    const auto r = b.record(sale("Rebooted"), 1);
    b.world.advance(1 * kSecond);
    b.world.reboot();  // up again a second later: the count is below the one at the send
    b.world.wallOffsetMs = -3600 * kSecond;  // and its clock an hour behind
    b.restart();
    b.world.at(kT0 + 5 * kSecond, [&] { b.world.sign(sale("Rebooted")); });
    const JournalVerdict v = b.run("F1.INP", r);
    ASSERT_EQ(v.kind, JournalVerdict::Signed) << v.reason << "\n" << b.log();
}

// A record written before the margin and the tick count were kept waits at least the larger
// of today's margin and 60 s, and after a restart no less than that after the start.
TEST(JournalCheck, AnOlderRecordWaitsByTheRuleItWasWrittenUnder) {
    Bench b;
    b.world.realMs = kT0 - 30 * kSecond;
    b.world.sign(sale("Earlier"));
    b.world.realMs = kT0;
    auto r = b.record(sale("Older"), 1);
    r.version = 2;
    r.marginSeconds.reset();
    r.sentTicksMs.reset();
    b.world.advance(3600 * kSecond);  // long ago by every clock
    b.restart();
    const std::int64_t start = b.world.realMs;
    const JournalVerdict v = b.run("F1.INP", r);
    ASSERT_EQ(v.kind, JournalVerdict::NotSigned) << v.reason << "\n" << b.log();
    EXPECT_GE(b.world.realMs, start + (2 + 60) * kSecond);
}

// The margin counts as the larger of the one recorded at the send and today's.
TEST(JournalCheck, ALowerMarginTodayDoesNotShortenTheWait) {
    Bench b;
    b.marginSeconds = 30;
    b.restart();
    b.world.realMs = kT0 - 30 * kSecond;
    b.world.sign(sale("Earlier"));
    b.world.realMs = kT0;
    const auto r = b.record(sale("Margin"), 1);
    b.marginSeconds = 1;
    b.restart();
    b.world.at(kT0 + 20 * kSecond, [&] { b.world.sign(sale("Margin")); });
    b.world.advance(3 * kSecond);
    const JournalVerdict v = b.run("F1.INP", r);
    ASSERT_EQ(v.kind, JournalVerdict::Signed) << v.reason << "\n" << b.log();
}

// An answered request (a 5xx) is decided by one look: the terminal is done with it.
TEST(JournalCheck, AnAnsweredRequestIsDecidedAtOnce) {
    for (bool signedIt : {true, false}) {
        SCOPED_TRACE(signedIt ? "signed before the 5xx" : "not signed");
        Bench b;
        b.world.realMs = kT0 - 30 * kSecond;
        b.world.sign(sale("Earlier"));
        b.world.realMs = kT0;
        const auto r = b.record(sale("Answered"), 1);
        if (signedIt) b.world.sign(sale("Answered"));
        b.world.advance(100);
        const JournalVerdict v = b.run("F1.INP", r, JournalLook::Answered);
        EXPECT_EQ(v.kind, signedIt ? JournalVerdict::Signed : JournalVerdict::NotSigned) << v.reason << b.log();
        EXPECT_LT(b.world.realMs, kT0 + 1 * kSecond);
    }
}

// With no number known, the security element's numbering is read from its first invoice; a
// journal without any invoice of that numbering proves nothing.
TEST(JournalCheck, WithNoNumberKnownTheNumberingIsReadFromItsStart) {
    for (bool signedIt : {true, false}) {
        SCOPED_TRACE(signedIt ? "signed" : "not signed");
        Bench b;
        const auto r = b.record(sale("First"), 0);
        if (signedIt) b.world.sign(sale("First"));
        b.world.advance(100);
        const JournalVerdict v = b.run("F1.INP", r, JournalLook::Answered);
        if (signedIt) {
            EXPECT_EQ(v.kind, JournalVerdict::Signed) << v.reason << b.log();
        } else {
            EXPECT_EQ(v.kind, JournalVerdict::Unknown);
            EXPECT_NE(v.reason.find("holds no invoice UID1-UID1-1"), std::string::npos) << v.reason;
        }
    }
}

// A terminal that does not answer while it may still sign is waited for, not given up on:
// it answers again before the time is up and the receipt is found.
TEST(JournalCheck, ASilentTerminalIsWaitedForWhileItMayStillSign) {
    Bench b;
    b.world.realMs = kT0 - 30 * kSecond;
    b.world.sign(sale("Earlier"));
    b.world.realMs = kT0;
    const auto r = b.record(sale("Silent"), 1);
    b.world.down = true;
    b.world.at(kT0 + 4 * kSecond, [&] {
        b.world.down = false;
        b.world.sign(sale("Silent"));
    });
    b.world.advance(2 * kSecond);
    const JournalVerdict v = b.run("F1.INP", r);
    ASSERT_EQ(v.kind, JournalVerdict::Signed) << v.reason << "\n" << b.log();

    // Still silent once it can no longer sign: unknown, and the flow may wait for it.
    Bench c;
    c.world.realMs = kT0 - 30 * kSecond;
    c.world.sign(sale("Earlier"));
    c.world.realMs = kT0;
    const auto r2 = c.record(sale("Silent"), 1);
    c.world.down = true;
    const JournalVerdict u = c.run("F1.INP", r2);
    EXPECT_EQ(u.kind, JournalVerdict::Unknown);
    EXPECT_TRUE(u.terminalUnreachable);
    EXPECT_GE(c.world.realMs, kT0 + 7 * kSecond);
}

// ---------------------------------------------------------------------------------------
// Identical receipts, decided by ownership. Every history of k <= 4 identical receipts is
// played: which of them the terminal signed, in which order with identical invoices of
// another till, which answers arrived, and what number the agent knew at each send. What
// the agent sees of it is the journal after the numbers it knew, the answers that came and
// those numbers. The rule may decide only as every history the agent cannot tell apart from
// it does, up to a swap of identical receipts: with no other till signing identical sales
// (the rule's stated assumption), each unclaimed identical invoice belongs to one of the
// receipts without an answer, so exactly that many of them are signed, each by an invoice
// signed after its send; when no such history exists (more identical invoices than they can
// own), another till signs identical sales and the rule must not decide.

struct History {
    int k = 0;
    std::vector<bool> isSigned, delivered;
    std::vector<int> owner;  // by counter (index 0 = counter 2): receipt, or -1 for another till
    std::vector<std::uint64_t> lastKnown;  // at each receipt's send
};

/// What the agent sees: for each receipt whether its answer came (with its invoice) and what
/// it knew at the send, and the owner-less identical invoices after the least of those.
struct Seen {
    std::vector<std::uint64_t> lastKnown;
    std::vector<std::int64_t> answered;  // the counter of its answer, or -1
    std::vector<std::uint64_t> unclaimed;
    bool operator<(const Seen& o) const {
        return std::tie(lastKnown, answered, unclaimed) < std::tie(o.lastKnown, o.answered, o.unclaimed);
    }
};

struct Verdicts {
    bool noForeignHistory = false;  // some history without another till's invoice looks like it
};

void enumerate(int k, int foreignMax, std::map<Seen, Verdicts>& out) {
    // Who signed (a mask), whose answer came (a mask within), how many foreign invoices.
    for (int signedMask = 0; signedMask < (1 << k); ++signedMask)
        for (int deliveredMask = 0; deliveredMask < (1 << k); ++deliveredMask) {
            if ((deliveredMask & ~signedMask) != 0) continue;
            for (int foreign = 0; foreign <= foreignMax; ++foreign) {
                // The order of the invoices after the one known at the start (counter 1).
                std::vector<int> owners;
                for (int i = 0; i < k; ++i)
                    if (signedMask & (1 << i)) owners.push_back(i);
                for (int f = 0; f < foreign; ++f) owners.push_back(-1);
                std::sort(owners.begin(), owners.end());
                do {
                    const std::uint64_t n = owners.size();
                    std::vector<std::uint64_t> counterOf(k, 0);
                    for (std::uint64_t c = 0; c < n; ++c)
                        if (owners[c] >= 0) counterOf[owners[c]] = c + 2;
                    // What a receipt can have known at its send: invoice 1, or a delivered
                    // one signed before its own. Any such choice is a history: each receipt
                    // sent right after the invoice it knew, whose answer came at once, so
                    // that what was known only grows.
                    std::vector<std::vector<std::uint64_t>> choices(k);
                    for (int i = 0; i < k; ++i) {
                        choices[i].push_back(1);
                        for (int j = 0; j < k; ++j)
                            if ((deliveredMask & (1 << j)) && (!counterOf[i] || counterOf[j] < counterOf[i]))
                                choices[i].push_back(counterOf[j]);
                    }
                    std::vector<std::size_t> pick(k, 0);
                    while (true) {
                        Seen s;
                        std::uint64_t least = UINT64_MAX;
                        for (int i = 0; i < k; ++i) {
                            s.lastKnown.push_back(choices[i][pick[i]]);
                            const bool came = deliveredMask & (1 << i);
                            s.answered.push_back(came ? static_cast<std::int64_t>(counterOf[i]) : -1);
                            if (!came) least = std::min(least, choices[i][pick[i]]);
                        }
                        bool seenForeign = false;
                        for (std::uint64_t c = 2; c < n + 2; ++c) {
                            const int o = owners[c - 2];
                            const bool claimed = o >= 0 && (deliveredMask & (1 << o));
                            if (!claimed && c > least) {
                                s.unclaimed.push_back(c);
                                if (o < 0) seenForeign = true;
                            }
                        }
                        // The receipts are alike but for what they knew and got: one order.
                        std::vector<std::pair<std::int64_t, std::uint64_t>> byReceipt;
                        for (int i = 0; i < k; ++i) byReceipt.emplace_back(s.answered[i], s.lastKnown[i]);
                        std::sort(byReceipt.begin(), byReceipt.end());
                        for (int i = 0; i < k; ++i) std::tie(s.answered[i], s.lastKnown[i]) = byReceipt[i];
                        Verdicts& v = out[s];
                        if (!seenForeign) v.noForeignHistory = true;
                        int i = 0;
                        while (i < k && ++pick[i] == choices[i].size()) pick[i++] = 0;
                        if (i == k) break;
                    }
                } while (std::next_permutation(owners.begin(), owners.end()));
            }
        }
}

TEST(JournalCheck, IdenticalReceiptsAreDecidedAsEveryHistoryTheAgentCannotTellApartAgrees) {
    std::size_t situations = 0, decided = 0;
    for (int k = 1; k <= 4; ++k) {
        std::map<Seen, Verdicts> seen;
        enumerate(k, k <= 2 ? 2 : 1, seen);
        for (const auto& [s, what] : seen) {
            // Receipts whose answer never came are the open ones; the others hold their invoice.
            std::vector<int> openOnes;
            for (int i = 0; i < k; ++i)
                if (s.answered[i] < 0) openOnes.push_back(i);
            if (openOnes.empty()) continue;
            ++situations;
            Bench b;
            b.world.realMs = kT0 - 600 * kSecond;
            b.world.sign(sale("Earlier"));  // invoice 1
            std::uint64_t top = 1;
            for (auto c : s.unclaimed) top = std::max(top, c);
            for (auto c : s.answered) top = std::max<std::uint64_t>(top, c < 0 ? 0 : c);
            for (std::uint64_t c = 2; c <= top; ++c) {
                b.world.realMs = kT0 + static_cast<std::int64_t>(c) * kSecond;
                // Counters the agent neither sees nor knows are another sale of another till.
                const bool ours = std::count(s.unclaimed.begin(), s.unclaimed.end(), c) > 0 ||
                                  std::count(s.answered.begin(), s.answered.end(), static_cast<std::int64_t>(c)) > 0;
                b.world.sign(ours ? sale("Same") : sale("Other"));
            }
            b.world.realMs = kT0 + 3600 * kSecond;  // every window is over
            std::vector<ledger::SubmissionRecord> records;
            for (int i = 0; i < k; ++i) {
                auto r = b.record(sale("Same"), s.lastKnown[i]);
                r.terminalSentAtMs.reset();  // decided by the counters alone
                r.sentTicksMs = b.world.ticks() - 3000 * kSecond;
                r.sentAtMs = kT0 + i;
                records.push_back(r);
                const std::string path = fmt::format("/p/R{}.INP", i);
                if (s.answered[i] >= 0) {
                    const std::string n = number(static_cast<std::uint64_t>(s.answered[i]));
                    (void)b.numbers.claim(r.identity(), n, journal::utcText(b.world.journal.at(s.answered[i]).signedAtMs),
                                          ledger::Owner{fmt::format("R{}.INP", i), r.sentAtMs});
                } else {
                    b.open.open(path, r);
                }
            }
            std::map<int, JournalVerdict> verdicts;
            for (int i : openOnes)
                verdicts[i] = b.check->check(fmt::format("/p/R{}.INP", i), records[i], JournalLook::NoAnswer, {});

            std::string shown = fmt::format("k={} known at the sends [{}] answers [{}] unclaimed [{}]", k,
                                            fmt::join(s.lastKnown, " "), fmt::join(s.answered, " "),
                                            fmt::join(s.unclaimed, " "));
            if (!what.noForeignHistory) {
                for (int i : openOnes)
                    EXPECT_EQ(verdicts[i].kind, JournalVerdict::Unknown) << shown << ": R" << i << " decided";
                continue;
            }
            std::set<std::string> taken;
            std::size_t signedCount = 0;
            for (int i : openOnes) {
                const JournalVerdict& v = verdicts[i];
                ASSERT_TRUE(v.kind == JournalVerdict::Signed || v.kind == JournalVerdict::NotSigned)
                    << shown << ": R" << i << ": " << v.reason << "\n" << b.log();
                if (v.kind != JournalVerdict::Signed) continue;
                ++signedCount;
                const std::string& n = v.invoice->response.invoiceNumber;
                EXPECT_TRUE(taken.insert(n).second) << shown << ": " << n << " given twice";
                const auto counter = ledger::splitCounter(n)->counter;
                EXPECT_GT(counter, s.lastKnown[i]) << shown << ": R" << i << " given an invoice signed before its send";
            }
            EXPECT_EQ(signedCount, s.unclaimed.size()) << shown << "\n" << b.log();
            ++decided;
        }
    }
    RecordProperty("situations", static_cast<int>(situations));
    EXPECT_GT(decided, 0u);
}

}  // namespace
}  // namespace kvx
