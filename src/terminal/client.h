// The terminal client: every request to the fiscal terminal (submission, invoice lookup,
// readiness, PIN unlock and the operator's queries), the PIN bookkeeping and the notes on
// whether the terminal answers. It knows nothing of files. Safe to use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "config/config.h"
#include "json/value.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "status/log.h"
#include "terminal/reachability.h"
#include "terminal/records.h"

namespace kvx {

/// What the client works with. Settings are read from `config` at each request, so that a
/// reload takes effect with the next one.
struct TerminalClientDeps {
    std::function<std::shared_ptr<const Config>()> config;
    std::shared_ptr<Logger> log;
    std::shared_ptr<TextSink> console;  // dry-run commands and the API error lines
    std::shared_ptr<platform::HttpClient> http;
    Clock clock = systemNow;
    /// The agent's run context: a stop ends the requests bound to it. Nothing (or an empty
    /// function) for the operator commands, which run outside any run.
    std::function<std::optional<std::stop_token>()> runToken;
};

/// What a status answer says about the terminal: who it is and what time it keeps.
struct TerminalStatus {
    std::string id;    // the terminal ID: business unit code, else serial number ("DRYRUN" in a dry run)
    std::string uid;   // its security element's UID; empty when the answer names none
    std::string time;  // its clock (sdcDateTime); empty when the answer gives none
    /// The last invoice number the terminal says it signed (lastInvoiceNumber); empty when
    /// the answer names none. Only ever a hint against the agent's own records.
    std::string lastNumber;
    std::chrono::steady_clock::time_point at;  // when the answer arrived, by the agent's clock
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

class TerminalClient {
public:
    explicit TerminalClient(TerminalClientDeps deps);

    /// Submits the invoice in one request, never repeated (a dry run only logs a curl command
    /// and returns a made-up answer); not sent once the agent stops (Cancelled). Fails with
    /// "API error (HTTP n): " for an error answer, kind Uncertain when it may have been signed.
    Expected<InvoiceResponse> sendToAPI(const InvoiceRequest& request, const SubmitHooks* hooks = nullptr);
    /// The dry run's curl command for `body`, every value shell-quoted, the token masked.
    std::string generateCurlCommand(const Config& cfg, std::string_view body) const;
    /// Sends the configured PIN (none set: nothing to do). After a refusal it refuses without
    /// asking until the next local day; no answer is no refusal. Fails "PIN unlock failed ..."
    /// or "PIN request failed: "; the PIN never reaches the log or the error text.
    Expected<void> unlockPIN();
    /// Asks the terminal's status, unlocking the PIN once when asked; the terminal ID ("DRYRUN"
    /// in a dry run). Fails "status request failed: ", "POS terminal not ready (HTTP n): ",
    /// "PIN unlock failed: " or "status ..." after the unlock.
    Expected<std::string> checkPOSStatus();
    /// checkPOSStatus with what the status answer tells of the terminal besides its ID.
    Expected<TerminalStatus> checkTerminal();
    /// One status request, nothing unlocked and nothing logged: who answers at the endpoint
    /// now. Fails "status request failed: " or "POS terminal not ready (HTTP n): ".
    Expected<TerminalStatus> readTerminalStatus();
    /// One invoice of the terminal's journal by number; nothing when the terminal does not
    /// know the number (404). Ended by the agent's stop (kind Cancelled); fails with
    /// "failed to fetch invoice: ", "API returned HTTP n: " or "failed to parse response: ".
    Expected<std::optional<JournalInvoice>> lookupJournalInvoice(const std::string& invoiceNumber);
    /// Fetches an earlier invoice by number, for a refund; only the time limit ends it, not
    /// the stop. Fails with "failed to fetch invoice: ", "API returned HTTP n: " or
    /// "failed to parse response: ".
    Expected<InvoiceDetailsResponse> getInvoiceDetails(const std::string& invoiceNumber);
    /// An operator's query: GET of `path` ("/api/status") after the trimmed base URL, outside
    /// any run (only the time limit ends it). Fails with the URL's or the transport's error.
    Expected<platform::HttpResponse> query(std::string_view path);

    /// When the PIN was last refused (zero when not since the last unlock).
    platform::TimePoint lastPINFailure() const;
    /// When the PIN was last accepted (zero until then).
    platform::TimePoint lastPINUnlock() const;

    /// The current configuration, the log and the console the client writes to.
    std::shared_ptr<const Config> config() const { return deps_.config(); }
    Logger& log() const { return *deps_.log; }
    TextSink& console() const { return *deps_.console; }

private:
    /// A request to the terminal with its bearer token: the one place that sets it.
    static platform::HttpRequest authorised(std::string method, std::string url, const Config& cfg);
    /// GET <base>/api/invoices/<number> with the RequestId when set: the answer as it came,
    /// whatever its status. Fails with "failed to create request: " or "failed to fetch invoice: ".
    Expected<platform::HttpResponse> fetchInvoice(const Config& cfg, const std::string& invoiceNumber,
                                                  std::optional<std::stop_token> stop);
    /// A status request without an answer: the event log hears of a long silence once.
    void noteNoAnswer(const std::string& why);
    /// A status request that got an answer: the event log hears that the terminal is back.
    void noteAnswered();
    std::optional<std::stop_token> runToken() const;
    platform::HttpClient& client() const { return *deps_.http; }
    platform::TimePoint now() const { return deps_.clock(); }

    TerminalClientDeps deps_;
    mutable std::mutex pinMutex_;  // serialises unlocks and guards the bookkeeping below
    platform::TimePoint lastPINUnlock_{};
    platform::TimePoint lastPINFailure_{};
    TerminalReachability reach_;  // status requests without an answer
};

}  // namespace kvx
