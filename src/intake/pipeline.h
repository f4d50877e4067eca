// The road of dispatched files through the agent, with bounded resources whatever the
// backlog: a queue of dispatched paths, a bounded window of claimed files that wait to
// become ready, at most MaxConcurrent files at the terminal (the ready ones in dispatch
// order), and a bounded queue of outcomes waiting to be filed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>

#include "intake/filing_journal.h"
#include "intake/ledger.h"
#include "json/value.h"
#include "terminal/records.h"

namespace kvx {

/// One readiness poll: true when the file has the size `lastSize` recorded at the poll
/// before, above zero, and can be opened for reading and writing (its writer is done);
/// otherwise records the size it has now (unless it cannot be examined) and returns false.
bool pollFileReady(const std::string& path, std::int64_t& lastSize);

/// The largest INP file that is read: a receipt takes a few kilobytes, so anything near
/// this size is no receipt, and reading it would cost memory for nothing.
inline constexpr std::int64_t kMaxInpBytes = 16 * 1024 * 1024;

/// Why a claimed entry can never be a receipt, or nothing when it may be one: its name
/// leaves no room for the side files written beside it, it is no regular file (a link,
/// which is never followed, a directory, a FIFO or device), or it is larger than
/// kMaxInpBytes. Never opens the entry; an entry that cannot be examined may be a receipt.
std::optional<std::string> notAReceipt(const std::string& path);

/// A claimed file on its way from the readiness wait to its filing.
struct FileTicket {
    std::uint64_t seq = 0;     // dispatch order: the terminal takes ready files by it
    std::string path;          // in the processing directory
    std::int64_t lastSize = -1;
    std::chrono::steady_clock::time_point deadline;  // of the readiness wait
    std::chrono::steady_clock::time_point nextPoll;
};

/// What became of a file at the terminal; the filing carries it out.
struct FileOutcome {
    enum Kind {
        Archive,  // fiscalised: archive with the response
        Fail,     // file into the error directory with the reason
        Leave,    // the agent stops: the file stays in the processing directory
        Later,    // not settled yet (`reason`): it stays there and is tried again later
        Requeue,  // the terminal is not ready (WaitForTerminal): back among the ready files, in its place
    };
    Kind kind = Leave;
    std::optional<InvoiceResponse> response;
    std::string reason;
    std::string note;        // logged before the archiving (how the answer was obtained)
    bool resumed = false;    // archived with the answer saved before an interruption
    // The terminal's answer as received, saved beside the file as the filing's first step,
    // followed by its invoice number in the agent's number book.
    std::string answerBody;
    std::string terminalId;  // for the telemetry report that follows the filing
    // Whose claim the invoice number becomes once the answer is saved: the terminal's key in
    // the number book and the submission (file and send time) that holds it.
    std::string identity;
    ledger::Owner owner;
    // For the filing journal: why the file is filed where it is, whether the terminal
    // certainly did not sign it, and the last request sent (with its time).
    filings::Cause cause = filings::Cause::Unknown;
    bool certainlyUnsigned = false;
    std::optional<json::Value> request;
    std::string sentAt;
    std::string lastKnownNumber;  // the terminal's highest number the agent knew at that send
    bool reportError = false;  // an "API error: ..." filing, reported to the portal
};

/// The queues between the stages. Every member is safe to call from any thread.
class IntakePipeline {
public:
    /// Claimed files that may wait for readiness or for a terminal slot at once by default:
    /// large enough that a fast terminal never waits for the readiness polls of a backlog,
    /// small enough that a stop leaves few claimed files behind.
    static constexpr std::size_t kWindow = 1024;
    /// Outcomes that may wait for a filing worker by default, before the terminal stage waits.
    static constexpr std::size_t kFilingQueue = 64;

    explicit IntakePipeline(std::size_t window = kWindow, std::size_t filingQueue = kFilingQueue);

    /// Appends a dispatched path; never blocks. Ignored while the same path still waits in
    /// the queue (the watcher, the poller and the start-up pass may all find one file: the
    /// queue then holds it once), and once the pipeline is closed.
    void dispatch(std::string path);
    /// Takes the oldest dispatched path with its sequence number when the window has room
    /// for `waiting` more claimed files; nothing when the queue is empty or the window full.
    std::optional<std::pair<std::uint64_t, std::string>> takeDispatched(std::size_t waiting);
    /// Waits until a dispatched path could be taken (`waiting` as above), `until` passes or
    /// the token fires.
    void waitDispatched(std::size_t waiting, std::chrono::steady_clock::time_point until,
                        std::stop_token stop);

    /// Hands a ready file to the terminal stage.
    void pushReady(FileTicket ticket);
    /// Waits for a ready file and takes the earliest dispatched one; `onTake` runs under the
    /// pipeline's lock with the ticket (the caller counts it there, so that a stop that
    /// follows cannot miss it). Nothing once the token fires: ready files are then left.
    std::optional<FileTicket> takeReady(std::stop_token stop, const std::function<void()>& onTake);
    /// Takes every ready file that no terminal worker took (at a stop).
    std::vector<FileTicket> drainReady();
    /// Ready files that wait for a terminal slot.
    std::size_t readyCount() const;
    /// Dispatched paths not claimed yet.
    std::size_t queuedCount() const;

    /// Queues an outcome for filing (moved from `outcome`); waits while the filing queue is
    /// full. False once the pipeline is closed, with `outcome` untouched: the caller files it.
    bool pushFiling(const std::string& path, FileOutcome& outcome);
    /// An outcome taken for filing, numbered in the order outcomes were taken.
    struct FilingJob {
        std::string path;
        FileOutcome outcome;
        std::uint64_t order = 0;
    };
    /// Waits for an outcome to file; nothing once the pipeline is closed and the queue is empty.
    std::optional<FilingJob> takeFiling();
    /// The next number of that order, for an outcome filed without the queue.
    std::uint64_t nextFilingOrder();

    /// Ends the filing workers once their queue is empty and refuses further work.
    void close();
    /// Wakes every wait on the queues, so that a stop is noticed at once.
    void wake();

private:
    const std::size_t window_;
    const std::size_t filingCap_;
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    bool closed_ = false;
    std::uint64_t nextSeq_ = 0;
    std::deque<std::pair<std::uint64_t, std::string>> dispatched_;
    std::unordered_set<std::string> queued_;  // the paths in dispatched_
    std::map<std::uint64_t, FileTicket> ready_;
    std::deque<std::pair<std::string, FileOutcome>> filing_;
    std::uint64_t filingOrder_ = 0;  // the order number of the next outcome taken
};

}  // namespace kvx
