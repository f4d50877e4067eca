// The threads that carry dispatched files through the pipeline: one that claims them and
// waits for them to become ready, MaxConcurrent that take the ready ones to the terminal
// in dispatch order, and a few that file the outcomes. Their number does not depend on
// the backlog; neither do the open files (none is held while a file waits) or the memory
// (a bounded window of claimed files and a queue of paths).
#include <algorithm>
#include <set>
#include <utility>

#include "config/config.h"
#include "common/reasons.h"
#include "common/stop_wait.h"
#include "intake/flow.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace kvx {

namespace {

// Filing is disk work (side files, syncs, moves); two let it overlap the terminal's pace.
constexpr int kFilingWorkers = 2;

}  // namespace

void InFlightCounter::add(int n) {
    std::lock_guard lk(mu_);
    n_ += n;
}

void InFlightCounter::done() {
    std::lock_guard lk(mu_);
    if (--n_ <= 0) cv_.notify_all();
}

int InFlightCounter::value() const {
    std::lock_guard lk(mu_);
    return n_;
}

bool InFlightCounter::waitZero(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return n_ <= 0; });
}

namespace {

FlowDeps withTicks(FlowDeps deps) {
    if (!deps.ticks) deps.ticks = platform::bootTicksMs;
    return deps;
}

}  // namespace

FileFlow::FileFlow(FlowDeps deps)
    : deps_(withTicks(std::move(deps))),
      journal_(JournalCheckDeps{deps_.terminal, &numbers_, &open_, deps_.config, deps_.log, deps_.clock, deps_.ticks,
                                deps_.ticks(), deps_.timings.journalRecheck, &submitGate_,
                                [](std::stop_token stop, std::chrono::milliseconds d) {
                                    return sleepUnlessStopped(stop, d);
                                }}) {}

FileFlow::~FileFlow() {
    // The owner has stopped the run: every thread ends once the queues are closed.
    end(true);
    std::vector<std::thread> lingering;
    {
        std::lock_guard lk(threadsMu_);
        lingering.swap(lingering_);
    }
    for (auto& t : lingering)
        if (t.joinable()) t.join();
}

void FileFlow::waitWhileOutage(std::stop_token stop) {
    std::unique_lock lk(outageMu_);
    for (int step = 0; outageSince_ && !stop.stop_requested();) {
        if (probing_) {
            // Another slot asks the terminal; this one waits for its answer.
            waitOrStopped(outageCv_, lk, stop, [&] { return !outageSince_ || !probing_; });
            continue;
        }
        probing_ = true;
        lk.unlock();
        // 2 s, doubling, at most 60 s: an outage of minutes costs few requests.
        const auto pause = std::min(std::chrono::milliseconds(2000 << std::min(step++, 5)),
                                    std::chrono::milliseconds(60000));
        bool back = false;
        if (!sleepUnlessStopped(stop, pause)) {
            auto status = terminal().checkTerminal();
            // Ready, or a fault that is no outage (a refused PIN or token): the files go on and
            // meet it themselves.
            back = status || (!stopping() && !outageToWaitFor("POS terminal not ready: " + status.error().text()));
        }
        lk.lock();
        probing_ = false;
        if (back) endOutageLocked();
        lk.unlock();
        outageCv_.notify_all();
        lk.lock();
    }
}

std::stop_token FileFlow::stopToken() const {
    std::lock_guard lk(threadsMu_);
    return stop_.value_or(std::stop_token{});
}

void FileFlow::start(std::stop_token stop) {
    std::string warning;
    const int slots = clampedMaxConcurrent(config()->MaxConcurrent, &warning);
    if (!warning.empty()) log().print(warning);
    std::lock_guard lk(threadsMu_);
    stop_ = stop;
    workers_.emplace_back([this, stop] { prepareFiles(stop); });
    for (int i = 0; i < slots; ++i) workers_.emplace_back([this, stop] { terminalWorker(stop); });
    for (int i = 0; i < kFilingWorkers; ++i) workers_.emplace_back([this] { filingWorker(); });
}

void FileFlow::end(bool drained) {
    pipeline_.close();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(threadsMu_);
        workers.swap(workers_);
        // A worker that outlived the stop's bound may be inside a request for a while yet;
        // the stop returns without it and the process may end without it.
        if (!drained) {
            for (auto& t : workers) lingering_.push_back(std::move(t));
            return;
        }
    }
    for (auto& t : workers)
        if (t.joinable()) t.join();
}

void FileFlow::dispatch(const std::string& path) { pipeline_.dispatch(path); }

void FileFlow::wake() {
    pipeline_.wake();
    { std::lock_guard lk(outageMu_); }  // a waiter between its look at the token and its wait
    outageCv_.notify_all();
}

void FileFlow::prepareFiles(std::stop_token stop) {
    IntakePipeline& p = pipeline_;
    // Claimed files whose readiness is being polled, in dispatch order.
    std::vector<FileTicket> waiting;
    const auto leave = [&](const std::string& path) {
        applyOutcome(path, FileOutcome{});
        outcomesApplied_.fetch_add(1);
        currentlyProcessing_.fetch_sub(1);
    };
    // Counted from here to the end of its filing, so that the stop waits for it.
    const auto fileLater = [&](const std::string& path, FileOutcome& outcome) {
        stopWaitsFor_.add();
        // Refused once the filing workers have ended: the caller files it itself.
        if (!p.pushFiling(path, outcome)) applyAndRelease(path, outcome, p.nextFilingOrder());
    };

    while (!stop.stop_requested()) {
        // Everything dispatched is claimed first, and the moves out of the inbox are synced
        // together before any of these files goes on: a burst of files costs one sync of
        // the two folders instead of two per file. Nothing is sent before a file's sync.
        std::vector<std::pair<std::uint64_t, std::string>> claimed;
        std::set<std::pair<std::string, std::string>> unsyncedMoves;  // (to, from) folders
        while (!stop.stop_requested()) {
            auto next = p.takeDispatched(waiting.size() + claimed.size());
            if (!next) break;
            auto path = claimFile(next->second);
            if (!path) continue;
            if (const std::string from = platform::dirName(next->second), to = platform::dirName(*path); from != to)
                unsyncedMoves.emplace(to, from);
            claimed.emplace_back(next->first, std::move(*path));
        }
        for (const auto& [to, from] : unsyncedMoves) platform::syncMoves(to, from);
        if (stop.stop_requested()) {
            for (auto& c : claimed) leave(c.second);
            break;
        }
        for (auto& [seq, path] : claimed) {
            FileTicket t;
            t.seq = seq;
            // A file whose submission was sent before is settled by its record: it was whole
            // then, and a file that cannot be opened now must not be filed as "not ready".
            if (ledger::hasSideRecords(path)) {
                t.path = std::move(path);
                p.pushReady(std::move(t));
                continue;
            }
            if (auto why = notAReceipt(path)) {
                FileOutcome refused;
                refused.kind = FileOutcome::Fail;
                refused.reason = std::move(*why);
                refused.cause = filings::Cause::NotAReceipt;
                refused.certainlyUnsigned = true;
                fileLater(path, refused);
                continue;
            }
            t.path = std::move(path);
            t.deadline = std::chrono::steady_clock::now() + timings().readyLimit;
            t.nextPoll = std::chrono::steady_clock::now();
            waiting.push_back(std::move(t));
        }

        // One pass over the files that are due, in dispatch order: files that become ready
        // in the same pass reach the terminal in that order, and a file that is not ready
        // holds back no other.
        const auto now = std::chrono::steady_clock::now();
        auto wake = now + std::chrono::hours(1);
        std::vector<FileTicket> still;
        still.reserve(waiting.size());
        for (auto& t : waiting) {
            if (t.nextPoll > now) {
                wake = std::min(wake, t.nextPoll);
                still.push_back(std::move(t));
                continue;
            }
            // The deadline is tested before each poll only, as in waitForFileReady.
            if (now >= t.deadline) {
                FileOutcome failure;
                failure.kind = FileOutcome::Fail;
                failure.reason = reasonText<ReasonId::FileNotReady>();
                failure.cause = filings::Cause::FileNotReady;
                failure.certainlyUnsigned = true;
                fileLater(t.path, failure);
                continue;
            }
            if (pollFileReady(t.path, t.lastSize)) {
                p.pushReady(std::move(t));
                continue;
            }
            t.nextPoll = now + timings().readyPoll;
            wake = std::min(wake, t.nextPoll);
            still.push_back(std::move(t));
        }
        waiting.swap(still);
        p.waitDispatched(waiting.size(), wake, stop);
    }

    // Stopping: claimed files that have not reached the terminal stay in the processing
    // directory for the next start; files not yet claimed stay in the inbox.
    for (auto& t : waiting) leave(t.path);
    for (auto& t : p.drainReady()) leave(t.path);
}

void FileFlow::terminalWorker(std::stop_token stop) {
    IntakePipeline& p = pipeline_;
    // A file holds its slot from here until its outcome is known; the stop waits for it.
    while (true) {
        // No later file overtakes one that waits for the terminal.
        waitWhileOutage(stop);
        auto ticket = p.takeReady(stop, [this] { stopWaitsFor_.add(); });
        if (!ticket) break;
        FileOutcome outcome = processAtTerminal(ticket->path);
        if (outcome.kind == FileOutcome::Requeue) {
            // Back among the ready files, in its place: the earliest goes first once the
            // terminal is back. At a stop it stays where the next start finds it.
            if (stop.stop_requested()) {
                FileOutcome leave;
                applyAndRelease(ticket->path, leave, p.nextFilingOrder());
            } else {
                p.pushReady(std::move(*ticket));
                stopWaitsFor_.done();
            }
            continue;
        }
        // The filing workers have ended (the stop's wait is over): a signed invoice must
        // still be archived with its answer, so this thread files it itself.
        if (!p.pushFiling(ticket->path, outcome)) applyAndRelease(ticket->path, outcome, p.nextFilingOrder());
    }
}

void FileFlow::applyAndRelease(const std::string& path, FileOutcome& outcome, std::uint64_t order) {
    {
        // Whatever becomes of the filing, the journal's later lines no longer wait for it.
        struct Turn {
            FileFlow& flow;
            std::uint64_t order;
            ~Turn() { flow.journalTurnDone(order); }
        } turn{*this, order};
        applyOutcome(path, std::move(outcome), order);
    }
    outcomesApplied_.fetch_add(1);
    currentlyProcessing_.fetch_sub(1);
    stopWaitsFor_.done();
}

void FileFlow::waitJournalTurn(std::uint64_t order) {
    std::unique_lock lk(journalMu_);
    journalCv_.wait(lk, [&] { return journalTurn_ == order; });
}

void FileFlow::journalTurnDone(std::uint64_t order) {
    {
        std::lock_guard lk(journalMu_);
        journalDone_.insert(order);
        while (journalDone_.count(journalTurn_)) journalDone_.erase(journalTurn_++);
    }
    journalCv_.notify_all();
}

void FileFlow::filingWorker() {
    while (auto job = pipeline_.takeFiling()) applyAndRelease(job->path, job->outcome, job->order);
}

}  // namespace kvx
