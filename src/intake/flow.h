// The file flow: one INP file's way from the inbox to the archive or the error directory.
// It claims the file, waits for its writer, takes it to the terminal (readiness, translation,
// the submission with its record, the journal check) and files the outcome, on threads of
// its own: one that claims and waits for readiness, MaxConcurrent terminal slots that take
// the ready files in dispatch order, and filing workers. It owns what that needs (the
// number book, the submit gate, the queues, the open submissions) and receives the rest
// through its constructor; it knows nothing of the agent that wires it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/expected.h"
#include "config/config.h"
#include "intake/journal_check.h"
#include "intake/ledger.h"
#include "intake/pipeline.h"
#include "json/value.h"
#include "status/log.h"
#include "terminal/client.h"
#include "terminal/records.h"

namespace kvx {

/// A counter that can be waited on until it reaches zero.
class InFlightCounter {
public:
    /// Counts `n` more items in flight.
    void add(int n = 1);
    /// Counts one item as finished; wakes the waiters once the count is zero.
    void done();
    /// The count now.
    int value() const;
    /// Waits until the count is zero; true when it was reached within the limit.
    bool waitZero(std::chrono::milliseconds limit);
private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

/// Fixed waits of the flow; tests shorten them, the product uses the defaults.
struct FlowTimings {
    std::chrono::milliseconds readyPoll{500};
    std::chrono::milliseconds readyLimit{30000};
    /// Least pause before the terminal's journal is searched a second time for a submission
    /// that was not found: a terminal may finish signing after the connection is gone.
    std::chrono::milliseconds journalRecheck{3000};
    /// Unit of RetryDelay.
    std::chrono::milliseconds second{1000};
};

/// What the flow tells the agent's status record.
class FlowStatus {
public:
    virtual ~FlowStatus() = default;
    /// A fiscalised file was archived (FilesProcessed, the last processed file, status.json).
    virtual void archived(const std::string& name) = 0;
    /// A file was filed as a failure with this reason (FilesError, LastError).
    virtual void failed(const std::string& reason) = 0;
    /// A file waits, and the operator is told why (LastError).
    virtual void waiting(const std::string& reason) = 0;
};

/// What the flow works with.
struct FlowDeps {
    /// The current configuration, read at each step, so that a reload takes effect as files
    /// go on.
    std::function<std::shared_ptr<const Config>()> config;
    TerminalClient* terminal = nullptr;
    std::shared_ptr<Logger> log;
    FlowStatus* status = nullptr;
    Clock clock = systemNow;
    /// Milliseconds since the machine booted (platform::bootTicksMs): what proves how long
    /// ago a request was sent, whatever the wall clocks do.
    std::function<std::int64_t()> ticks;
    FlowTimings timings;
    /// invoice-numbers.jsonl: the terminals' invoice numbers kept across restarts.
    std::string numbersPath;
    /// filings.jsonl: one line per filing (the filing journal).
    std::string filingsPath;
    /// After each archiving of a fiscalised file (the terminal ID that signed it), and after
    /// each "API error" filing; both must return at once.
    std::function<void(const std::string& terminalId)> heartbeat;
    std::function<void(const std::string& terminalId, const std::string& reason)> errorReport;
};

class FileFlow {
public:
    explicit FileFlow(FlowDeps deps);
    /// Joins every thread, those a stop gave up waiting for included: the run (the token given
    /// to start) must have been told to stop before.
    ~FileFlow();
    FileFlow(const FileFlow&) = delete;
    FileFlow& operator=(const FileFlow&) = delete;

    // --- the run --------------------------------------------------------------------
    /// Reads the invoice numbers (a file that cannot be read is logged and the book starts
    /// empty), removes stale side records, half-written temporaries and left-over claim markers
    /// from the processing directory, keeps the files whose submission was recorded (queued
    /// first, in arrival order, to be settled) and moves the others back to the inbox with
    /// their claim numbers (see inArrivalOrder).
    void recoverProcessingFiles();
    /// Starts the threads: the readiness stage, MaxConcurrent terminal slots (values below 1
    /// count as 1, above 64 as 64, with a warning) and the filing workers. `stop` ends the
    /// waits and the journal searches; a submission that has left is still awaited.
    void start(std::stop_token stop);
    /// Queues the path for processing in dispatch order; never blocks and starts no thread.
    /// A path already waiting in the queue, or any once the flow has ended, is dropped.
    void dispatch(const std::string& path);
    /// The paths put off for the next scan (the poller dispatches them first); the list is
    /// left empty.
    std::vector<std::string> takeRetries();
    /// Wakes every wait of the flow's threads (after the stop was requested).
    void wake();
    /// Closes the queues and joins the threads once `drained`; otherwise lets them go, as the
    /// process is about to end (they are joined when the flow is destroyed).
    void end(bool drained);
    /// Files that hold a terminal slot or are being filed: what the stop waits for.
    InFlightCounter& stopWaitsFor() { return stopWaitsFor_; }
    /// Files claimed and not yet filed or left (CurrentlyProcessing of status.json).
    int currentlyProcessing() const { return currentlyProcessing_.load(); }
    /// Outcomes carried out since the start (files filed, put off or left).
    std::uint64_t outcomesApplied() const { return outcomesApplied_.load(); }
    /// Since when receipts wait for the terminal to be ready (WaitForTerminal), or nothing.
    /// Before the run's first look at the terminal, the time carried over from the last run.
    std::optional<platform::TimePoint> waitingForTerminalSince() const;
    /// Receipts waited for the terminal since `since` when the last run ended: if the terminal
    /// is still not ready at this run's first look, the wait goes on from then; if it is, the
    /// time is dropped. Called before start.
    void carryOutageSince(platform::TimePoint since);
    /// A listing of the inbox in arrival order: the receipts that the start sent back there
    /// from the processing directory, by their claim sequence, then the others in the
    /// listing's order.
    std::vector<std::string> inArrivalOrder(std::vector<std::string> listing) const;
    /// Files in the processing directory whose outcome is unknown and waits for the operator.
    std::size_t unknownOutcomes() const;
    /// Files ready for the terminal that wait for a slot.
    std::size_t readyForTerminal() const { return pipeline_.readyCount(); }

    // --- one file's steps, as the threads run them --------------------------------------
    /// Logs "Processing file" and moves the file into the processing directory (a file there
    /// already is taken where it is); the path there, or nothing when another dispatch had it or
    /// the move failed (logged; retried at the next scan when the machine ran short).
    /// Counts the file in currentlyProcessing when it returns a path. A move from another
    /// folder is left unsynced: the caller syncs a batch of claims together (syncMoves)
    /// before anything is done with any of them.
    std::optional<std::string> claimFile(const std::string& sourcePath);
    /// The steps of a file's processing that hold a terminal slot: a saved answer or the
    /// journal settles a recorded submission, else status check, translation and submitInvoice.
    /// Returns the outcome, Leave when a stop comes before anything is sent; never files anything.
    FileOutcome processAtTerminal(const std::string& path);
    /// Carries out an outcome: archives (the answer and its claim saved first), files as
    /// failed or leaves the file in the processing directory (Later: again at the next scan),
    /// then tells the portal. Never fails: a filing that fails is logged and the file stays
    /// in the processing directory.
    /// `journalOrder`: the outcome's place in the order outcomes were taken for filing; its
    /// line in the filing journal waits for those before it, so that the journal lists the
    /// filings in that order however many workers file at once.
    void applyOutcome(const std::string& path, FileOutcome outcome,
                      std::optional<std::uint64_t> journalOrder = std::nullopt);
    /// Whether a failed submission is tried again: HTTP 5xx, "connection refused" and "network
    /// unreachable" are; HTTP 4xx, time-outs and everything else are not.
    static bool isRetryableError(const Error& err);
    /// Reads and translates an INP file with one configuration snapshot (a refund's reference
    /// is looked up at the terminal). Fails with the read error, "no items found in invoice"
    /// or the translation's refusal ("line 3: unit price ..."; kind Unavailable when the
    /// terminal did not give a refund's referent).
    Expected<InvoiceRequest> parseINPFile(const std::string& path);
    /// The submission of a translated invoice with its record, attempts, PIN unlock and,
    /// when the outcome is unknown, the journal check. Runs in the file's terminal slot.
    /// Never sends again what the terminal may have signed; fails with "API error: ...".
    FileOutcome submitInvoice(const std::string& path, const TerminalStatus& answering,
                              const InvoiceRequest& request);
    /// The journal check of the file's submission (JournalCheck::check), in the file's slot,
    /// ended by the run's stop.
    JournalVerdict checkJournal(const std::string& path, const ledger::SubmissionRecord& record, JournalLook look);
    /// Moves the file into ArchiveDir/<local date> after its answer's side files, then saves
    /// the receipt images, counts it and writes the status. Never replaces an earlier filing;
    /// a failed filing is logged ("Failed to archive file: ") and the file stays where it is.
    /// `resumed`: the file comes back with its saved answer after an interruption, so a filing
    /// that was cut off between the side files and the move is completed where it began.
    /// The path it was archived under, or nothing when it was not.
    std::optional<std::string> archiveFile(const std::string& processingPath, const InvoiceResponse* response,
                                           bool resumed = false);
    /// Moves the file into ErrorDir/<local date> after its .error.txt reason (and the answer);
    /// counts it, sets LastError, tells the event log. Never replaces an earlier filing; a failed
    /// filing is logged ("Failed to move file to error directory: "), the file stays where it is.
    /// The path it was moved to, or nothing when it was not.
    std::optional<std::string> moveToError(const std::string& processingPath, const std::string& reason,
                                           const InvoiceResponse* response);

    /// The invoice numbers known to the flow (loaded by recoverProcessingFiles).
    ledger::NumberBook& invoiceNumbers() { return numbers_; }
    /// The names of the files whose outcome is unknown and waits for the operator.
    std::vector<std::string> unknownOutcomeNames() const;

private:
    // The threads (stages.cpp).
    /// The readiness stage: claims dispatched files, fails non-receipts and files not ready
    /// within readyLimit, passes ready ones on; on a stop, claimed files stay where they are.
    void prepareFiles(std::stop_token stop);
    /// One terminal slot: ready files in dispatch order through processAtTerminal, then to the
    /// filing queue (filed here once the filing workers have ended).
    void terminalWorker(std::stop_token stop);
    /// Files queued outcomes until the flow has ended and its queue is empty.
    void filingWorker();
    /// Carries out the outcome, then ends the file's count in currentlyProcessing and in
    /// what the stop waits for.
    void applyAndRelease(const std::string& path, FileOutcome& outcome, std::uint64_t order);
    /// Waits until every outcome taken for filing before `order` is done.
    void waitJournalTurn(std::uint64_t order);
    /// The outcome `order` is done (its journal line written, or none to write).
    void journalTurnDone(std::uint64_t order);

    /// An Archive outcome with an answer found in the journal, saved first like one that arrived.
    FileOutcome fromJournal(const std::string& path, const ledger::SubmissionRecord& record, JournalInvoice invoice);
    /// The file stays in the processing directory and is dispatched again at the poller's
    /// next scan (listed once); the operator is told why in the log and in LastError.
    void retryLater(const std::string& path, const std::string& reason);
    /// A Later outcome with `reason`.
    static FileOutcome later(std::string reason);
    /// What becomes of a file whose journal check left its outcome unknown: with
    /// WaitForTerminal, a terminal that does not answer is an outage the file waits out in
    /// its place; otherwise it waits for the operator (Later).
    FileOutcome undecided(const JournalVerdict& verdict);
    /// The operator's line for a submission whose outcome is not settled yet.
    static std::string unknownOutcome(const std::string& name, const std::string& why);
    /// The operator's line for a file put off because the machine ran short (nothing sent).
    static std::string putOff(const std::string& name, const std::string& why);
    /// The archived filing of `name` (under its name or an alternative, in any dated folder)
    /// whose answer is the invoice; with `withInp` one that holds its INP file, else one whose
    /// side files were written without it.
    std::optional<std::string> findArchived(const std::string& name, const std::string& invoiceNumber,
                                            bool withInp) const;
    /// True when a dated error folder of `day` ("YYYY-MM-DD") or later holds a receipt of that
    /// name (or an alternative of it).
    bool filedAsErrorSince(const std::string& name, const std::string& day) const;
    /// Side records whose INP file is gone from the processing directory. Never deleted
    /// blindly: when the archive holds that receipt with that invoice number they are left over
    /// from a finished filing and go; otherwise they go to the error directory (the answer,
    /// held in memory when `answerBody` is given, included) with a reason naming the invoice
    /// number and what to check.
    void fileOrphanedSides(const std::string& inpPath, const std::string& answerBody = {});
    /// Counts the record's submission as open (until closeSubmission).
    void openSubmission(const std::string& path, const ledger::SubmissionRecord& record);
    /// The file's submission is settled: its side records are removed and it is no longer open.
    void closeSubmission(const std::string& path);
    /// The held outcome of the file, taken out; nothing when there is none.
    std::optional<FileOutcome> takeHeld(const std::string& path);
    /// Appends the filing of `filedPath` to the filing journal (a failure is logged: the
    /// filing itself stands).
    void journalFiling(const std::string& filedPath, const FileOutcome& outcome,
                       std::optional<std::uint64_t> order);

    // The claim sequence (arrival.cpp): each claimed file carries the number of its claim in
    // a marker beside it (claim_order.h), which orders what a start finds left over.
    /// The claim number of a file claimed out of the inbox under `name`: the one it had when
    /// the start sent it back there, else the next one.
    std::uint64_t claimSeqFor(const std::string& name);
    /// Claims `sourcePath` into `target`: its marker first (unless it has one already), then
    /// the move, left for the batch's sync; the marker goes again when the move fails.
    Expected<void> claimInto(const std::string& sourcePath, const std::string& target, std::uint64_t seq);
    /// At the start: the markers of the processing directory, those of files that are gone
    /// (or older ones of the same file) removed; the claim numbers of the files there and of
    /// those back in the inbox.
    void readClaimMarkers(const Config& cfg);
    /// The claim number of the file in the processing directory, if it carries one.
    std::optional<std::uint64_t> claimSeqOf(const std::string& path) const;
    /// At the start: moves a file that was claimed but not sent back into the inbox under a
    /// free name, its claim number going along. The path it was moved to.
    Expected<std::string> returnToInbox(const Config& cfg, const std::string& path);
    /// The file has been filed: its marker (of claim number `seq`, taken before the filing) goes.
    void forgetClaim(const std::string& path, std::optional<std::uint64_t> seq);

    // Waiting for the terminal (WaitForTerminal): while one file waits for the terminal to be
    // ready, no slot takes a later file.
    /// Whether a readiness failure is an outage to wait for: anything but a refused PIN and
    /// a refused token (401, 403), which are configuration faults.
    static bool outageToWaitFor(const std::string& statusError);
    /// Starts the outage (logged and reported once) and gives the outcome that sends the file
    /// back among the ready files.
    FileOutcome startOutage(const std::string& why);
    /// Ends an outage that was on (logged and reported with how long it took).
    void endOutage();
    void endOutageLocked();
    /// While an outage is on: one slot asks the terminal after 2 s, doubling to 60 s, the others
    /// wait for it; returns when the terminal is back or at the stop.
    void waitWhileOutage(std::stop_token stop);

    std::shared_ptr<const Config> config() const { return deps_.config(); }
    Logger& log() const { return *deps_.log; }
    TerminalClient& terminal() const { return *deps_.terminal; }
    platform::TimePoint now() const { return deps_.clock(); }
    const FlowTimings& timings() const { return deps_.timings; }
    /// The stop token of the run (a token that never fires before start).
    std::stop_token stopToken() const;
    /// True once the run was told to stop.
    bool stopping() const { return stopToken().stop_requested(); }

    FlowDeps deps_;
    IntakePipeline pipeline_;
    mutable std::mutex threadsMu_;
    std::optional<std::stop_token> stop_;  // under threadsMu_
    std::vector<std::thread> workers_;     // under threadsMu_
    // Workers the stop gave up waiting for: the process may end without them, but a flow
    // that is destroyed (tests) joins them first, as they still use its members.
    std::vector<std::thread> lingering_;   // under threadsMu_

    InFlightCounter stopWaitsFor_;
    std::atomic<std::int32_t> currentlyProcessing_{0};
    std::atomic<std::uint64_t> outcomesApplied_{0};

    ledger::NumberBook numbers_;
    // Held shared by each submission in flight, exclusively by a journal search.
    std::shared_mutex submitGate_;
    // Submissions whose record is on disk and whose outcome is not filed yet.
    OpenSubmissions open_;
    JournalCheck journal_;
    mutable std::mutex retryMu_;
    std::vector<std::string> retryPaths_;       // dispatched again at the poller's next scan
    // Outcomes that are settled but could not be filed whole (their answer could not be
    // saved): filed again from memory at the file's next dispatch, never looked up or sent again.
    std::map<std::string, FileOutcome> held_;  // under retryMu_
    std::set<std::string> unknown_;  // paths put off with an unknown outcome; under retryMu_

    std::mutex journalMu_;
    std::condition_variable journalCv_;
    std::uint64_t journalTurn_ = 0;         // the first order not done; under journalMu_
    std::set<std::uint64_t> journalDone_;  // done orders after journalTurn_; under journalMu_

    mutable std::mutex outageMu_;
    std::condition_variable_any outageCv_;
    std::optional<platform::TimePoint> outageSince_;  // under outageMu_
    // From the last run, until this run's first look at the terminal; under outageMu_.
    std::optional<platform::TimePoint> carriedOutageSince_;

    mutable std::mutex orderMu_;
    std::uint64_t nextClaimSeq_ = 1;                  // under orderMu_
    std::map<std::string, std::uint64_t> claimSeq_;   // by name in the processing directory; under orderMu_
    std::map<std::string, std::uint64_t> returned_;   // by name in the inbox; under orderMu_
    bool probing_ = false;                             // a slot asks the terminal; under outageMu_
};

/// True for a name or path ending in ".inp" in any letter case.
bool isInpPath(std::string_view path);
/// True for FDIS.INP (any letter case), which is never a receipt to dispatch.
bool isFdis(std::string_view path);

/// The INP files of a directory: "*.inp" names, then "*.INP" names, then the names with
/// ".inp" in any other letter case, each group in byte order, joined to `dir` (empty is the
/// working directory). Nothing when the directory cannot be read.
std::vector<std::string> listInpFiles(const std::string& dir);

}  // namespace kvx
