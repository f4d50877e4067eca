// The Agent: the one state holder of the running system. Its operations are defined
// in the folder of their subsystem (Agent::processFile in src/intake/process.cpp, ...).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/expected.h"
#include "config/config.h"
#include "intake/ledger.h"
#include "intake/pipeline.h"
#include "json/value.h"
#include "platform/http.h"
#include "platform/lock.h"
#include "platform/service.h"
#include "platform/watcher.h"
#include "status/log.h"
#include "status/status.h"
#include "terminal/reachability.h"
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

/// Fixed waits of the agent; tests shorten them, the product uses the defaults.
struct AgentTimings {
    std::chrono::milliseconds readyPoll{500};
    std::chrono::milliseconds readyLimit{30000};
    std::chrono::milliseconds statusInterval{10000};
    std::chrono::milliseconds stopWait{30000};
    std::chrono::milliseconds pollerMinAge{2000};
    /// Pause before the terminal's journal is searched a second time for a submission
    /// that was not found: a terminal may finish signing after the connection is gone.
    std::chrono::milliseconds journalRecheck{3000};
    /// Unit of RetryDelay and PollInterval.
    std::chrono::milliseconds second{1000};
};

/// What the agent talks to; tests substitute memory sinks and a fake clock.
struct AgentDeps {
    std::shared_ptr<Logger> log;            // the log writer
    std::shared_ptr<Logger> stderrLog;      // the standard-error logger (config warnings)
    std::shared_ptr<TextSink> console;      // standard output of console lines
    std::shared_ptr<platform::HttpClient> client;
    Clock clock = systemNow;
    AgentTimings timings;
};

/// Reports to the maker's portal. The default sink does nothing; the agent only calls
/// these hooks, each on a detached thread of its own, and they must never hold up the flow.
class TelemetrySink {
public:
    virtual ~TelemetrySink() = default;
    /// Called after each archiving of a fiscalised file (answered by terminal `terminalId`).
    virtual void heartbeat(const std::string& terminalId) { (void)terminalId; }
    /// A file was filed as an "API error: ..." failure, with that reason.
    virtual void errorReport(const std::string& terminalId, const std::string& reason) {
        (void)terminalId; (void)reason;
    }
};

/// An invoice of the terminal's journal: the invoice as the terminal received it and its
/// answer (decoded, and as JSON text for saving).
struct JournalInvoice {
    json::Value request;
    std::string answerText;
    InvoiceResponse response;
};

/// Steps the submission takes around the request: `beforeSend` runs with the final body
/// just before it leaves (an error stops the request; nothing is sent), `onAnswer` with
/// the body of an answer that fiscalised the invoice, before anything else is done.
struct SubmitHooks {
    std::function<Expected<void>(const std::string& body)> beforeSend;
    std::function<void(const std::string& body, const InvoiceResponse& answer)> onAnswer;
};

/// What a status answer says about the terminal: who it is and what time it keeps.
struct TerminalStatus {
    std::string id;    // the terminal ID: business unit code, else serial number ("DRYRUN" in a dry run)
    std::string uid;   // its security element's UID; empty when the answer names none
    std::string time;  // its clock (sdcDateTime); empty when the answer gives none
    std::chrono::steady_clock::time_point at;  // when the answer arrived, by the agent's clock
};

/// What the terminal's journal says about a submission whose outcome was unknown.
struct JournalVerdict {
    enum Kind {
        Signed,     // found: `invoice` is this submission, now claimed by the file
        NotSigned,  // searched twice to the journal's end: never signed
        Unknown,    // the journal could not settle it (`reason`); nothing may be resent
        NoCounter,  // the terminal's numbers carry no counter: the journal cannot be searched
        Stopped,    // the agent stops: the file keeps its record for the next start
    };
    Kind kind = Unknown;
    std::string reason;
    std::optional<JournalInvoice> invoice;
};

class Agent : public platform::ServiceHandler {
public:
    /// Holds the configuration and status "initializing"; starts nothing. Missing deps get
    /// defaults: standard output, a standard-error logger and a portal sink that does nothing.
    Agent(std::string configPath, std::shared_ptr<const Config> config, AgentDeps deps);
    /// Stops a run still going (tests drop running agents) and joins every thread, those a
    /// stop gave up waiting for included; writes no final status.
    ~Agent() override;

    // --- state access ---------------------------------------------------------------
    /// The current configuration record (shared side of the configuration lock).
    std::shared_ptr<const Config> config() const;
    /// Replaces the record (exclusive side); used by the reload.
    void setConfig(std::shared_ptr<const Config> config);
    /// The path of config.ini as the agent was given it.
    const std::string& configPath() const { return configPath_; }
    /// Directory of config.ini ("" for a bare name): status.json, the invoice numbers and the
    /// operator commands' saved answers go there.
    std::string baseDir() const;
    /// The log writer.
    Logger& log() { return *deps_.log; }
    /// The standard-error logger (configuration warnings on reload).
    Logger& stderrLog() { return *deps_.stderrLog; }
    /// Standard output: dry-run commands, API errors and the operator commands' lines.
    TextSink& console() { return *deps_.console; }
    /// The HTTP client every request to the terminal goes through.
    platform::HttpClient& client() { return *deps_.client; }
    /// The time now by the agent's clock (a fake one in tests).
    platform::TimePoint now() const { return deps_.clock(); }
    /// The agent's fixed waits.
    const AgentTimings& timings() const { return deps_.timings; }
    /// The run context when the agent runs; none for operator commands.
    std::optional<std::stop_token> runToken() const;
    /// Replaces the portal sink. Set it before Start: the reports read it without a lock.
    void setTelemetry(std::shared_ptr<TelemetrySink> sink) { telemetry_ = std::move(sink); }

    // --- lifecycle (src/agent/agent.cpp) ---------------------------------------------
    /// Starts `run` on a thread of its own and returns at once; a second call does nothing.
    void Start() override;
    /// Requests the stop, waits up to stopWait for files at a terminal or being filed (queued
    /// files stay in the inbox or the processing directory), then writes "stopped" to disk.
    void Stop() override;
    /// The run: directories, config watcher, invoice numbers, recovery, pipeline, start-up
    /// pass, inbox monitoring; then "running" until the stop. A monitoring that cannot start
    /// is fatal: logged ("Failed to start file monitoring: ") and the process exits.
    void run(std::stop_token stop);
    /// The lock file in the processing directory that keeps a second agent off the folders.
    static constexpr const char* kLockName = ".kvxagent.lock";
    /// Takes that lock for the whole run. Held by another agent: the event log and the log
    /// hear why (naming the directory and, when known, the holder's process ID) and the
    /// process ends with exit code 1. A lock that cannot be made at all is only a warning.
    void lockFolders(const Config& cfg);
    /// Waits until run has written "running"; false when the limit passed first (tests).
    bool waitRunning(std::chrono::milliseconds limit);

    // --- status (src/status/status_writer.cpp) ---------------------------------------
    /// Sets the state (and the last processed file when `fileName` is not empty) and returns
    /// once status.json holds it or a later record; "stopped" is synced to disk. A failed
    /// write is not reported: the next change writes the file again.
    void updateStatus(const std::string& state, const std::string& fileName);
    /// Rewrites status.json with the current counters every statusInterval until the stop.
    void updateStatusPeriodically(std::stop_token stop);
    /// A copy of the status record with the current counters; writes nothing.
    StatusRecord statusSnapshot() const;
    /// Records when the configuration was last loaded; written with the next status change.
    void setConfigLoaded(platform::TimePoint t);
    /// status.json beside config.ini.
    std::string statusPath() const;

    // --- configuration reload (src/config/watch.cpp) ---------------------------------
    /// Creates the watcher on config.ini; nothing when that fails (logged). The agent arms it
    /// before it reports "running", so that no edit after that moment is missed.
    std::unique_ptr<platform::FileWatcher> armConfigWatcher();
    /// Reloads config.ini on every write until the stop; arms a watcher itself when given
    /// none. A file that does not load leaves the running settings in force (logged).
    void watchConfig(std::stop_token stop, std::unique_ptr<platform::FileWatcher> watcher = nullptr);

    // --- intake (src/intake) ---------------------------------------------------------
    /// Starts the inbox watcher (it dispatches new or written INP files other than FDIS.INP,
    /// once the start-up pass has queued its files) and the periodic scan. Fails with the watcher's
    /// error when WatchDir cannot be watched; nothing is started then.
    Expected<void> startFileMonitoring();
    /// Every PollInterval seconds (60 when not positive) until the stop: dispatches the files
    /// put off for later, then inbox files older than pollerMinAge not dispatched unchanged yet.
    void periodicScan(std::stop_token stop);
    /// Dispatches the INP files in the inbox at the start (other than FDIS.INP), in
    /// listInpFiles order; once the agent stops, the rest stays in the inbox.
    void processExistingFiles();
    /// Removes stale side records and half-written temporaries from the processing directory,
    /// moves files never sent back to the inbox (a failed move is logged, the file stays) and
    /// dispatches recorded submissions in sending order, to be settled, never resent blindly.
    void recoverProcessingFiles();
    /// Queues the path for processing in dispatch order; never blocks and starts no thread.
    /// A path already waiting in the queue, or any once the pipeline is closed, is dropped.
    void dispatch(const std::string& path);
    /// Starts the pipeline's threads: the readiness stage, MaxConcurrent terminal slots
    /// (values below 1 count as 1, above 64 as 64, with a warning) and the filing workers.
    void startProcessing(std::stop_token stop);
    /// Closes the pipeline and joins its threads once `drained`; otherwise lets them go,
    /// as the process is about to end.
    void endProcessing(bool drained);
    /// The INP files of a directory: "*.inp" names, then "*.INP" names, then the names with
    /// ".inp" in any other letter case, each group in byte order, joined to `dir` (empty is the
    /// working directory). Nothing when the directory cannot be read.
    static std::vector<std::string> listInpFiles(const std::string& dir);
    /// True once the agent has been told to stop; never without a run (operator commands).
    bool stopping() const;
    /// Wakes every wait of the agent's threads after a stop was requested.
    void wakeWaiters();
    /// Claims, waits for readiness, takes the file to the terminal and files it, all in the
    /// caller's thread (the pipeline runs the same steps on its own threads). Never fails: it
    /// files the file or leaves it in the processing directory; the stop does not wait for it.
    void processFile(const std::string& path);
    /// Logs "Processing file" and moves the file into the processing directory (a file there
    /// already is taken where it is); the path there, or nothing when another dispatch had it or
    /// the move failed (logged; retried at the next scan when the machine ran short).
    /// Counts the file in currentlyProcessing when it returns a path.
    std::optional<std::string> claimFile(const std::string& sourcePath);
    /// The steps of a file's processing that hold a terminal slot: a saved answer or the
    /// journal settles a recorded submission, else status check, translation and submitInvoice.
    /// Returns the outcome, Leave when a stop comes before anything is sent; never files anything.
    FileOutcome processAtTerminal(const std::string& path);
    /// Archives (the answer and its number saved first), files as failed or leaves the file in
    /// the processing directory (Later: again at the next scan), then tells the portal. Never
    /// fails: a filing that fails is logged and the file stays in the processing directory.
    void fileOutcome(const std::string& path, FileOutcome outcome);
    /// Polls the file every readyPoll until its writer is done; false after readyLimit or
    /// when the agent stops.
    bool waitForFileReady(const std::string& path);
    /// Whether a failed submission is tried again: HTTP 5xx, "connection refused" and "network
    /// unreachable" are; HTTP 4xx, time-outs and everything else are not.
    static bool isRetryableError(const Error& err);
    /// The submission of a translated invoice with its record, attempts, PIN unlock and,
    /// when the outcome is unknown, the journal check. Runs in the file's terminal slot.
    /// Never sends again what the terminal may have signed; fails with "API error: ...".
    FileOutcome submitInvoice(const std::string& path, const TerminalStatus& terminal,
                              const InvoiceRequest& request);
    /// How the journal is searched for a submission. After an outcome without an answer
    /// (time-out, dropped connection, unreadable answer, kill, stop) the terminal may still
    /// sign until the record's send time + its Timeout + LateSigningMargin: "not signed" is
    /// concluded only from a search made after that moment (the file keeps its terminal slot
    /// until then). After an answer (an error status) the request is out of the terminal's
    /// hands, and one search decides.
    enum class JournalLook { NoAnswer, Answered };
    /// Searches the journal of the terminal the record names (the same security element, or
    /// the same numbering when the terminal names none) for the file's submission, holding off
    /// every submission meanwhile. An invoice is this submission when it is claimed by it, or
    /// when it is the only unclaimed invoice in the search that matches what was sent and no
    /// other till is known to sign on the terminal; it is then claimed in memory (written down
    /// once the answer is saved). Never fails: Unknown says why not.
    JournalVerdict checkJournal(const std::string& path, const ledger::SubmissionRecord& record, JournalLook look);
    /// The file stays in the processing directory and is dispatched again at the poller's
    /// next scan (listed once); the operator is told why in the log and in LastError.
    void retryLater(const std::string& path, const std::string& reason);
    /// Lookups one journal search makes at most.
    static constexpr int kJournalSearchLimit = 200;
    /// The invoice numbers known to the agent (loaded at the start of a run).
    ledger::NumberBook& invoiceNumbers() { return numbers_; }
    /// Where the invoice numbers are kept: invoice-numbers.jsonl beside config.ini.
    std::string numbersPath() const;
    /// Moves the file into ArchiveDir/<local date> after its answer's side files, then saves
    /// the receipt images, counts it and writes the status. Never replaces an earlier filing;
    /// a failed filing is logged ("Failed to archive file: ") and the file stays where it is.
    /// `resumed`: the file comes back with its saved answer after an interruption, so a filing
    /// that was cut off between the side files and the move is completed where it began.
    /// True when the file was archived.
    bool archiveFile(const std::string& processingPath, const InvoiceResponse* response, bool resumed = false);
    /// Moves the file into ErrorDir/<local date> after its .error.txt reason (and the answer);
    /// counts it, sets LastError, tells the event log. Never replaces an earlier filing; a failed
    /// filing is logged ("Failed to move file to error directory: "), the file stays where it is.
    /// True when the file was moved.
    bool moveToError(const std::string& processingPath, const std::string& reason,
                     const InvoiceResponse* response);
    /// The archived filing of `name` (under its name or an alternative, in any dated folder)
    /// whose answer is the invoice; with `withInp` one that holds its INP file, else one whose
    /// side files were written without it.
    std::optional<std::string> findArchived(const std::string& name, const std::string& invoiceNumber,
                                            bool withInp) const;
    /// True when a dated error folder of `day` ("YYYY-MM-DD") or later holds a receipt of that
    /// name (or an alternative of it).
    bool filedAsErrorSince(const std::string& name, const std::string& day) const;
    /// Side records whose INP file is gone from the processing directory. Never deleted
    /// blindly: when the archive holds that receipt with that invoice they are left over from
    /// a finished filing and go; otherwise they go to the error directory (the answer, held in
    /// memory when `answerBody` is given, included) with a reason naming the invoice number
    /// and what to check.
    void fileOrphanedSides(const std::string& inpPath, const std::string& answerBody = {});

    // --- translation (src/inp) -------------------------------------------------------
    /// Reads and translates an INP file with one configuration snapshot (a refund's reference
    /// is looked up at the terminal). Fails with the read error or "no items found in invoice".
    Expected<InvoiceRequest> parseINPFile(const std::string& path);

    // --- terminal (src/terminal) -----------------------------------------------------
    /// Submits the invoice in one request, never repeated (a dry run only logs a curl command
    /// and returns a made-up answer); not sent once the agent stops (Cancelled). Fails with
    /// "API error (HTTP n): " for an error answer, kind Uncertain when it may have been signed.
    Expected<InvoiceResponse> sendToAPI(const InvoiceRequest& request, const SubmitHooks* hooks = nullptr);
    /// One invoice of the terminal's journal by number; nothing when the terminal does not
    /// know the number (404). Ended by the agent's stop (kind Cancelled); fails with
    /// "failed to fetch invoice: ", "API returned HTTP n: " or "failed to parse response: ".
    Expected<std::optional<JournalInvoice>> lookupJournalInvoice(const std::string& invoiceNumber);
    /// The dry run's curl command for `body`, every value shell-quoted, the token masked.
    std::string generateCurlCommand(const Config& cfg, std::string_view body) const;
    /// Sends the configured PIN (none set: nothing to do). After a refusal it refuses without
    /// asking until the next local day; no answer is no refusal. Fails "PIN unlock failed ..."
    /// or "PIN request failed: "; the PIN never reaches the log or the error text.
    Expected<void> unlockPIN();
    /// Asks the terminal's status, unlocking the PIN once when asked; the terminal ID ("DRYRUN"
    /// in a dry run). Fails "status request failed: ", "POS terminal not ready (HTTP n): ",
    /// "PIN unlock failed: " or "status ..." after the unlock; no answer goes to noteNoAnswer.
    Expected<std::string> checkPOSStatus();
    /// checkPOSStatus with what the status answer tells of the terminal besides its ID.
    Expected<TerminalStatus> checkTerminal();
    /// One status request, nothing unlocked and nothing logged: who answers at the endpoint
    /// now. Fails "status request failed: " or "POS terminal not ready (HTTP n): ".
    Expected<TerminalStatus> readTerminalStatus();
    /// A status request without an answer: the event log hears of a long silence once.
    void noteNoAnswer(const std::string& why);
    /// Fetches an earlier invoice by number, for a refund; only the time limit ends it, not
    /// the stop. Fails with "failed to fetch invoice: ", "API returned HTTP n: " or
    /// "failed to parse response: ".
    Expected<InvoiceDetailsResponse> getInvoiceDetails(const std::string& invoiceNumber);

    // --- operator commands (src/commands) --------------------------------------------
    /// "test": shows the settings, creates missing directories and submits one test invoice
    /// (really fiscalised unless DryRun; PIN unlocked once when asked), saving test_response.json.
    /// Never fails: the outcome is printed.
    void runTest();
    /// "status": shows the terminal's status and keeps it as pos_status.json beside config.ini;
    /// failures are printed and logged.
    void getStatus();
    /// "settings": shows the terminal's settings and keeps them as pos_settings.json beside
    /// config.ini; failures are printed and logged.
    void getSettings();
    /// "attention": whether the terminal's API answers HTTP 200; printed and logged, nothing saved.
    void checkAttention();

    // --- portal telemetry ------------------------------------------------------------
    /// Hands a heartbeat to the portal sink on a detached thread, at every archiving (no rate
    /// is kept here); never waits for it, nor does the stop.
    void sendHeartbeatIfNeeded(const std::string& terminalId);
    /// Hands an "API error" filing to the portal sink on a detached thread; never waits for it.
    void sendErrorTelemetry(const std::string& terminalId, const std::string& reason);

    // --- counters --------------------------------------------------------------------
    /// Files that hold a terminal slot or are being filed: what the stop waits for.
    InFlightCounter& processing() { return processing_; }
    /// Files claimed and not yet filed or left (CurrentlyProcessing of status.json).
    int currentlyProcessing() const { return currentlyProcessing_.load(); }

    /// When the PIN was last refused (zero when not since the last unlock); for tests.
    platform::TimePoint lastPINFailure() const;

private:
    friend class AgentTestAccess;

    const std::string configPath_;
    std::shared_ptr<const Config> config_;
    mutable std::shared_mutex configMutex_;

    StatusRecord status_;
    mutable std::mutex statusMutex_;
    std::uint64_t statusVersion_ = 0;   // raised by every change to publish; under statusMutex_
    std::mutex statusFileMutex_;        // one writer of status.json at a time
    std::uint64_t statusWritten_ = 0;   // version the file holds; under statusFileMutex_
    /// Writes the newest record unless the file already holds `version` or a later one (a
    /// durable write always goes, synced). A failed write is not reported.
    void publishStatus(std::uint64_t version, bool durable);
    std::atomic<std::int64_t> filesProcessed_{0};
    std::atomic<std::int64_t> filesError_{0};

    // The pipeline's threads (src/intake/stages.cpp).
    /// The readiness stage: claims dispatched files, fails non-receipts and files not ready
    /// within readyLimit, passes ready ones on; on a stop, claimed files stay where they are.
    void prepareFiles(std::stop_token stop);
    /// One terminal slot: ready files in dispatch order through processAtTerminal, then to the
    /// filing queue (filed here once the filing workers have ended).
    void terminalWorker(std::stop_token stop);
    /// Files queued outcomes until the pipeline is closed and its queue empty.
    void filingWorker();
    /// Files the outcome, then ends the file's count in currentlyProcessing and processing.
    void fileAndRelease(const std::string& path, FileOutcome& outcome);
    IntakePipeline pipeline_;
    std::vector<std::thread> workers_;  // under runMutex_
    // Workers a stop gave up waiting for: the process may end without them, but an agent
    // that is destroyed (tests) joins them first, as they still use its members.
    std::vector<std::thread> lingering_;  // under runMutex_
    // Set once the start-up pass has queued its listing (or when there is none): the
    // watcher's dispatches wait for it, so that files already in the inbox at the start
    // reach the terminal before files that arrive afterwards.
    /// Lets the watcher's dispatches go.
    void markStartupQueued();
    /// Waits until the start-up pass has queued its listing, or the stop.
    void waitStartupQueued(std::stop_token stop);
    std::mutex startupMu_;
    std::condition_variable_any startupCv_;
    bool startupQueued_ = false;

    std::unique_ptr<platform::FileWatcher> watcher_;
    std::unique_ptr<platform::FolderLock> folderLock_;  // held for the whole run
    AgentDeps deps_;

    mutable std::mutex runMutex_;         // guards the run context and the threads
    std::optional<std::stop_source> ctx_;
    std::jthread runThread_;
    std::vector<std::jthread> activities_;
    std::mutex runningMu_;
    std::condition_variable runningCv_;
    bool running_ = false;

    InFlightCounter processing_;
    std::atomic<std::int32_t> currentlyProcessing_{0};

    mutable std::mutex pinMutex_;
    platform::TimePoint lastPINUnlock_{};
    platform::TimePoint lastPINFailure_{};
    platform::TimePoint lastHeartbeat_{};

    // Status requests without an answer, for the event log's unreachable/back events.
    TerminalReachability terminalReach_;

    std::shared_ptr<TelemetrySink> telemetry_;

    ledger::NumberBook numbers_;
    // Held shared by each submission in flight, exclusively by a journal search.
    std::shared_mutex submitGate_;
    std::mutex retryMu_;
    std::vector<std::string> retryPaths_;  // dispatched again at the poller's next scan
    /// The paths put off for the next scan; the list is left empty.
    std::vector<std::string> takeRetries();
    /// A Later outcome with `reason`.
    static FileOutcome later(std::string reason);
    /// The operator's line for a submission whose outcome is not settled yet.
    static std::string unknownOutcome(const std::string& name, const std::string& why);
    /// The operator's line for a file put off because the machine ran short (nothing sent).
    static std::string putOff(const std::string& name, const std::string& why);
    /// What one search of the journal found for a submission.
    struct JournalSearch {
        std::optional<JournalInvoice> own;        // the invoice this submission already claimed
        std::optional<JournalInvoice> candidate;  // an unclaimed invoice that matches what was sent
        std::vector<std::string> matches;         // every match not held by another submission
        std::vector<std::string> foreign;         // invoices no submission of this till accounts for
        bool foreignBefore = false;  // more invoices between the last known one and the send than this till's
        std::string error;           // the journal could not be searched (the operator's reason)
        bool stopped = false;        // the agent stops
    };
    /// One search: the invoices the terminal signed around the send (by its clock, when
    /// `timed`), else every invoice after the last known one (at most kJournalSearchLimit).
    JournalSearch searchJournal(const std::string& path, const ledger::SubmissionRecord& record,
                                const ledger::NumberParts& parts, const json::Value& sentInvoice, bool timed,
                                std::int64_t windowFrom, std::int64_t windowTo);
    /// The time limit a request without one (Timeout 0) counts with when the agent decides
    /// that the terminal can no longer sign it.
    static constexpr std::int64_t kUnlimitedRequestSeconds = 120;
    /// How far before the estimated send time the terminal's clock may put the signing: the
    /// estimate is made from the status answer's time, which has whole-second terminals too.
    static constexpr std::int64_t kTerminalClockSlackMs = 2000;
    /// An Archive outcome with an answer found in the journal, saved first like one that arrived.
    FileOutcome fromJournal(const std::string& path, const ledger::SubmissionRecord& record, JournalInvoice invoice);

    // Submissions whose record is on disk and whose outcome is not filed yet: a journal
    // search tells its own invoices from those of other tills by them.
    struct OpenSubmission {
        std::string identity;
        std::int64_t sentAtMs = 0;
        json::Value invoice;  // the "invoiceRequest" as sent
    };
    std::mutex openMu_;
    std::map<std::string, OpenSubmission> open_;  // by INP path
    /// Counts the record's submission as open (until closeSubmission).
    void openSubmission(const std::string& path, const ledger::SubmissionRecord& record);
    /// The file's submission is settled: its side records are removed and it is no longer open.
    void closeSubmission(const std::string& path);
    /// The open submissions of other files.
    std::vector<OpenSubmission> otherOpenSubmissions(const std::string& path);
    // Outcomes that are settled but could not be filed whole (their answer could not be
    // saved): filed again from memory at the file's next dispatch, never looked up or sent again.
    std::map<std::string, FileOutcome> held_;  // under retryMu_
    /// The held outcome of the file, taken out; nothing when there is none.
    std::optional<FileOutcome> takeHeld(const std::string& path);
};

}  // namespace kvx
