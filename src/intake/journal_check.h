// Whether a submission whose outcome is unknown was signed, from the terminal's journal.
// The terminal offers no idempotency key, so the journal is the only witness, and it is
// read under rules that make "not signed" a proof: the right terminal, its counter, and
// a search made only once the terminal can no longer sign the request. That moment is
// reckoned from real elapsed time (the machine's tick count since boot, recorded at the
// send), never from a wall clock: the agent's clock and the terminal's may be stepped at any
// moment, and may only narrow the window or delay a verdict, never bring it forward.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "intake/ledger.h"
#include "json/value.h"
#include "status/log.h"
#include "terminal/client.h"

namespace kvx {

/// What the terminal's journal says about a submission whose outcome was unknown.
struct JournalVerdict {
    enum Kind {
        Signed,     // found: `invoice` is this submission, now claimed by the file
        NotSigned,  // searched to the journal's end when it could no longer be signed
        Unknown,    // the journal could not settle it (`reason`); nothing may be resent
        NoCounter,  // the terminal's numbers carry no counter: the journal cannot be searched
        Stopped,    // the agent stops: the file keeps its record for the next start
    };
    Kind kind = Unknown;
    std::string reason;
    std::optional<JournalInvoice> invoice;
    /// Unknown because the terminal did not answer once the request could no longer be
    /// signed: an outage to wait for, when the agent waits for the terminal.
    bool terminalUnreachable = false;
};

/// How the journal is searched for a submission. After an outcome without an answer
/// (time-out, dropped connection, kill, stop) the terminal may still sign until the time
/// limit and the margin of the send have passed: "not signed" is concluded only from a
/// search made after that (the file keeps its terminal slot until then). After an answer (an
/// error status, or one that cannot be read) the request is out of the terminal's hands,
/// and one search decides.
enum class JournalLook { NoAnswer, Answered };

namespace verdict {

/// How far before the estimated send the terminal's clock may put the signing: the estimate
/// is made from a status answer's time, and some terminals tell whole seconds.
inline constexpr std::int64_t kClockSlackMs = 2000;
/// The time limit a request without one (Timeout 0) counts with.
inline constexpr std::int64_t kUnlimitedRequestSeconds = 120;
/// The margin a record written before the margin was kept counts with at least.
inline constexpr std::int64_t kLegacyMarginSeconds = 60;

/// The clocks at one look of the journal.
struct Clocks {
    std::int64_t ticksMs = 0;       // platform::bootTicksMs() now
    std::int64_t wallMs = 0;        // the agent's wall clock now, ms since 1970
    std::int64_t startTicksMs = 0;  // bootTicksMs() when this run of the agent began
    std::optional<std::int64_t> terminalMs;  // the terminal's clock now, when it told it
};

/// How long after the send the terminal may still sign the request: the record's time limit
/// (its Timeout, or today's for a record without one) and the larger of the recorded and
/// today's margin (for a record without a margin, the larger of today's and 60 s).
std::int64_t signingBoundMs(const ledger::SubmissionRecord& record, std::int64_t timeoutSeconds,
                            std::int64_t marginSeconds);

/// The least time that has surely passed since the send, by the tick count: the difference
/// of the counts, or, when the count is lower than at the send (the machine rebooted in
/// between), the count now. Nothing for a record without a tick count.
std::optional<std::int64_t> elapsedAtLeastMs(const ledger::SubmissionRecord& record, std::int64_t ticksNowMs);

/// How much longer until the terminal can no longer sign the request (0: it cannot any
/// more), for a look without an answer. A record with a tick count goes by it alone; one
/// without goes by the rule it was written under (the agent's clock past the send time plus
/// the bound, and the terminal's clock past its time at the send plus the bound) and never
/// sooner than the bound after this run began. Nothing when the terminal's clock is needed
/// and it told none.
std::optional<std::int64_t> untilSettledMs(const ledger::SubmissionRecord& record, std::int64_t boundMs,
                                           const Clocks& clocks);

/// The stretch of the terminal's clock in which it may have signed the request, both ends
/// included; nothing when the record has no terminal time or the terminal tells none now.
/// The send is placed on the terminal's clock twice: as recorded, and as the terminal's time
/// now less the time since the send. A single step of the terminal's clock at any moment
/// puts the signing on one of the two scales, so the window spans both, widened by the
/// tolerance of 2 s plus 100 ppm of the time since the send.
struct TimeWindow {
    std::int64_t fromMs = 0;
    std::int64_t toMs = 0;
};
std::optional<TimeWindow> signingWindow(const ledger::SubmissionRecord& record, std::int64_t boundMs,
                                        const Clocks& clocks);

/// One receipt of a group of identical open submissions, for the ownership rule.
struct Claimant {
    std::uint64_t arrival = 0;      // the order in which the receipts arrived
    std::uint64_t lastKnown = 0;    // the counter of its last known number (0: none)
    std::optional<TimeWindow> window;  // where its invoice may lie on the terminal's clock
};
/// An unclaimed invoice that matches the group's request.
struct Twin {
    std::uint64_t counter = 0;
    std::optional<std::int64_t> signedAtMs;
};
/// Gives each twin an owner: a receipt whose last known number is below the twin's counter
/// and whose window holds it, the earliest in arrival order that is still free, the twins
/// taken in counter order (the eligible receipts of a later twin include those of an earlier
/// one, so taking any free one never leaves a twin without an owner that another choice
/// would have found). `owners[i]` is the index in `claimants` of twin i's owner; nothing
/// when some twin can have no owner (then the twins are not all this till's).
std::optional<std::vector<std::size_t>> assignOwners(const std::vector<Claimant>& claimants,
                                                     const std::vector<Twin>& twins);

}  // namespace verdict

/// The submissions whose record is on disk and whose outcome is not filed yet: a journal
/// search tells its own invoices from those of other tills by them, and identical receipts
/// are decided together. Safe to call from any thread.
class OpenSubmissions {
public:
    struct Entry {
        ledger::SubmissionRecord record;
        std::uint64_t arrival = 0;  // the order the entries were opened in (sends go in arrival order)
        bool settled = false;       // its invoice is known (an answer or a verdict): not in doubt
    };
    /// Counts the record's submission as open, in its place in the arrival order (its claim
    /// number, when known; else after those, in the order opened); one opened before keeps
    /// its place.
    void open(const std::string& path, const ledger::SubmissionRecord& record,
              std::optional<std::uint64_t> arrival = std::nullopt);
    /// The submission's invoice is known now.
    void settle(const std::string& path);
    /// The submission is filed (or was never signed): no longer open.
    void close(const std::string& path);
    /// The entry of `path`, if open.
    std::optional<Entry> find(const std::string& path) const;
    /// Every open entry but that of `path`.
    std::vector<std::pair<std::string, Entry>> others(const std::string& path) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, Entry> open_;
    std::uint64_t next_ = 0;
};

/// What a journal check works with.
struct JournalCheckDeps {
    TerminalClient* terminal = nullptr;
    ledger::NumberBook* numbers = nullptr;
    OpenSubmissions* open = nullptr;
    std::function<std::shared_ptr<const Config>()> config;
    std::shared_ptr<Logger> log;
    Clock wallClock = systemNow;
    std::function<std::int64_t()> ticks;  // platform::bootTicksMs
    std::int64_t startTicksMs = 0;        // when this run began, on that count
    /// Least pause before a second look at the journal.
    std::chrono::milliseconds recheck{3000};
    /// Held exclusively while the journal is searched, so that no answer is on its way.
    std::shared_mutex* submitGate = nullptr;
    /// Sleeps unless the token fires first (true when it fired). Tests move a clock instead.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
};

/// The journal check of one submission at a time (many may run at once, each in its file's
/// terminal slot). It needs no thread of its own.
class JournalCheck {
public:
    explicit JournalCheck(JournalCheckDeps deps) : deps_(std::move(deps)) {}

    /// Searches the journal of the terminal the record names (the same security element, or
    /// the same numbering when the terminal names none) for the file's submission, holding
    /// off every submission meanwhile, and waits (in the caller's slot) until the search is
    /// complete. An invoice is this submission when it is claimed by it, or when the
    /// ownership rule gives it to it: the unclaimed invoices identical to it are shared out
    /// among the identical open submissions, once every one of them can no longer be signed,
    /// and only when each such invoice finds an owner and no other till is known to sign on
    /// the terminal. Never fails: Unknown says why not.
    JournalVerdict check(const std::string& path, const ledger::SubmissionRecord& record, JournalLook look,
                         std::stop_token stop);

    /// Lookups one walk of the journal (a record without the terminal's times, or a journal
    /// whose times contradict each other) makes at most.
    static constexpr int kWalkLimit = 200;

private:
    struct Search;
    struct Member;
    Search search(const std::string& path, const std::vector<Member>& group, const json::Value& sentInvoice,
                  const ledger::NumberParts& anchor, bool anchored, const std::string& anchorSignedAt,
                  const std::optional<verdict::TimeWindow>& window, std::stop_token stop);
    verdict::Clocks clocksNow(const TerminalStatus* status) const;
    Logger& log() const { return *deps_.log; }

    JournalCheckDeps deps_;
};

}  // namespace kvx
