// The Agent: the one state holder of the running system. Its operations are defined
// in the folder of their subsystem (Agent::processFile in src/intake/process.cpp, ...).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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
    void add(int n = 1);
    void done();
    int value() const;
    /// True when zero was reached within the limit.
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

/// Reports to the maker's portal. Unspecified: the agent only calls these hooks, which
/// must never hold up the flow.
class TelemetrySink {
public:
    virtual ~TelemetrySink() = default;
    virtual void heartbeat(const std::string& terminalId) { (void)terminalId; }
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
    Agent(std::string configPath, std::shared_ptr<const Config> config, AgentDeps deps);
    ~Agent() override;

    // --- state access ---------------------------------------------------------------
    /// The current configuration record (shared side of the configuration lock).
    std::shared_ptr<const Config> config() const;
    /// Replaces the record (exclusive side); used by the reload.
    void setConfig(std::shared_ptr<const Config> config);
    const std::string& configPath() const { return configPath_; }
    /// Directory of config.ini, where status.json and the saved answers go.
    std::string baseDir() const;
    Logger& log() { return *deps_.log; }
    /// The standard-error logger (configuration warnings on reload).
    Logger& stderrLog() { return *deps_.stderrLog; }
    TextSink& console() { return *deps_.console; }
    platform::HttpClient& client() { return *deps_.client; }
    platform::TimePoint now() const { return deps_.clock(); }
    const AgentTimings& timings() const { return deps_.timings; }
    /// The run context when the agent runs; none for operator commands.
    std::optional<std::stop_token> runToken() const;
    void setTelemetry(std::shared_ptr<TelemetrySink> sink) { telemetry_ = std::move(sink); }

    // --- lifecycle (src/agent/agent.cpp) ---------------------------------------------
    void Start() override;
    void Stop() override;
    void run(std::stop_token stop);
    /// True once run has written "running" (tests wait on it).
    bool waitRunning(std::chrono::milliseconds limit);

    // --- status (src/status/status_writer.cpp) ---------------------------------------
    void updateStatus(const std::string& state, const std::string& fileName);
    void updateStatusPeriodically(std::stop_token stop);
    StatusRecord statusSnapshot() const;
    void setConfigLoaded(platform::TimePoint t);
    std::string statusPath() const;

    // --- configuration reload (src/config/watch.cpp) ---------------------------------
    /// Creates the watcher on config.ini (logging why when that fails). The agent arms it
    /// before it reports "running", so that no edit after that moment is missed.
    std::unique_ptr<platform::FileWatcher> armConfigWatcher();
    /// Reloads config.ini on every write until the stop; arms a watcher itself when given none.
    void watchConfig(std::stop_token stop, std::unique_ptr<platform::FileWatcher> watcher = nullptr);

    // --- intake (src/intake) ---------------------------------------------------------
    Expected<void> startFileMonitoring();
    void periodicScan(std::stop_token stop);
    void processExistingFiles();
    void recoverProcessingFiles();
    /// Queues the path for processing in dispatch order; never blocks and starts no thread.
    void dispatch(const std::string& path);
    /// Starts the pipeline's threads: the readiness stage, MaxConcurrent terminal slots
    /// (values below 1 count as 1, with a warning) and the filing workers.
    void startProcessing(std::stop_token stop);
    /// Closes the pipeline and joins its threads once `drained`; otherwise lets them go,
    /// as the process is about to end.
    void endProcessing(bool drained);
    /// The INP files of a directory: "*.inp" names, then "*.INP" names, then the names with
    /// ".inp" in any other letter case, each group in byte order.
    static std::vector<std::string> listInpFiles(const std::string& dir);
    /// True once the agent has been told to stop.
    bool stopping() const;
    /// Wakes every wait of the agent's threads after a stop was requested.
    void wakeWaiters();
    /// Claims, waits for readiness, takes the file to the terminal and files it, all in the
    /// caller's thread (the pipeline runs the same steps on its own threads).
    void processFile(const std::string& path);
    /// Logs "Processing file" and moves the file into the processing directory; the path
    /// there, or nothing when another dispatch had it or the move failed (logged).
    /// Counts the file in currentlyProcessing when it returns a path.
    std::optional<std::string> claimFile(const std::string& sourcePath);
    /// Readiness check, translation and submission with retries and PIN unlock: the part
    /// of a file's processing that holds a terminal slot. Never files anything itself.
    FileOutcome processAtTerminal(const std::string& path);
    /// Archives, files as failed or leaves the file in the processing directory.
    void fileOutcome(const std::string& path, FileOutcome outcome);
    bool waitForFileReady(const std::string& path);
    static bool isRetryableError(const Error& err);
    /// The submission of a translated invoice with its record, attempts, PIN unlock and,
    /// when the outcome is unknown, the journal check. Runs in the file's terminal slot.
    FileOutcome submitInvoice(const std::string& path, const std::string& terminalId,
                              const InvoiceRequest& request);
    /// Searches the terminal's journal after the record's last known number for the
    /// submission of the file at `path` (bounded, twice a few seconds apart).
    JournalVerdict checkJournal(const std::string& path, const ledger::SubmissionRecord& record,
                                const std::string& terminalId);
    /// The file stays in the processing directory and is dispatched again at the poller's
    /// next scan; the operator is told why in the log and in LastError.
    void retryLater(const std::string& path, const std::string& reason);
    /// Lookups one journal search makes at most.
    static constexpr int kJournalSearchLimit = 200;
    /// The invoice numbers known to the agent (loaded at the start of a run).
    ledger::NumberBook& invoiceNumbers() { return numbers_; }
    /// Where the invoice numbers are kept: beside config.ini.
    std::string numbersPath() const;
    void archiveFile(const std::string& processingPath, const InvoiceResponse* response);
    void moveToError(const std::string& processingPath, const std::string& reason,
                     const InvoiceResponse* response);

    // --- translation (src/inp) -------------------------------------------------------
    Expected<InvoiceRequest> parseINPFile(const std::string& path);

    // --- terminal (src/terminal) -----------------------------------------------------
    Expected<InvoiceResponse> sendToAPI(const InvoiceRequest& request, const SubmitHooks* hooks = nullptr);
    /// One invoice of the terminal's journal by number; nothing when the terminal does not
    /// know the number (404). Ended by the agent's stop (kind Cancelled).
    Expected<std::optional<JournalInvoice>> lookupJournalInvoice(const std::string& invoiceNumber);
    std::string generateCurlCommand(const Config& cfg, std::string_view body) const;
    Expected<void> unlockPIN();
    Expected<std::string> checkPOSStatus();
    /// A status request without an answer: the event log hears of a long silence once.
    void noteNoAnswer(const std::string& why);
    Expected<InvoiceDetailsResponse> getInvoiceDetails(const std::string& invoiceNumber);

    // --- operator commands (src/commands) --------------------------------------------
    void runTest();
    void getStatus();
    void getSettings();
    void checkAttention();

    // --- portal telemetry ------------------------------------------------------------
    void sendHeartbeatIfNeeded(const std::string& terminalId);
    void sendErrorTelemetry(const std::string& terminalId, const std::string& reason);

    // --- counters --------------------------------------------------------------------
    InFlightCounter& processing() { return processing_; }
    int currentlyProcessing() const { return currentlyProcessing_.load(); }

    /// PIN bookkeeping, for tests.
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
    /// Writes the newest record unless the file already holds `version` or a later one.
    void publishStatus(std::uint64_t version, bool durable);
    std::atomic<std::int64_t> filesProcessed_{0};
    std::atomic<std::int64_t> filesError_{0};

    // The pipeline's threads (src/intake/stages.cpp).
    void prepareFiles(std::stop_token stop);
    void terminalWorker(std::stop_token stop);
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
    void markStartupQueued();
    void waitStartupQueued(std::stop_token stop);
    std::mutex startupMu_;
    std::condition_variable_any startupCv_;
    bool startupQueued_ = false;

    std::unique_ptr<platform::FileWatcher> watcher_;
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
    std::vector<std::string> takeRetries();
    static FileOutcome later(std::string reason);
    /// The operator's line for a submission whose outcome is not settled yet.
    static std::string unknownOutcome(const std::string& name, const std::string& why);
    /// The operator's line for a file put off because the machine ran short (nothing sent).
    static std::string putOff(const std::string& name, const std::string& why);
    /// Archives with an answer found in the journal, saved first like one that arrived.
    FileOutcome fromJournal(const std::string& path, const std::string& terminalId, JournalInvoice invoice);
};

}  // namespace kvx
