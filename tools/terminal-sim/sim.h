// The stand-in fiscal terminal: an HTTP server speaking the terminal API (invoices, PIN,
// status, invoice lookup, settings, attention) that keeps what it signed, can start with
// a locked security element, and can be told to misbehave. Tests run it in-process; the
// terminal-sim program runs it on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fiscal.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace termsim {

/// A misbehaviour applied to requests for one endpoint.
struct Fault {
    std::string endpoint;    // request path it applies to; a final '*' matches any rest
    std::string method;      // "GET" / "POST"; empty matches both
    int delayMaxMs = 0;      // above delayMs: each request waits a time drawn evenly from
                             // delayMs..delayMaxMs instead
    int delayMs = 0;         // wait before answering (the request is then handled as usual;
                             // with afterHandling: handled first, then the answer waits)
    int status = 0;          // answer with this status and `body` instead of handling it
    std::string body;
    std::string contentType = "application/json";
    std::string location;    // sets a Location header (a redirect when status is 3xx)
    bool drop = false;       // close the connection without any answer
    bool afterHandling = false;  // handle the request first (sign it), then apply status/drop
    int truncateAt = -1;     // announce the whole body but send only this many bytes of it
    int count = 0;           // requests it applies to; 0 = until cleared
};

/// Reads a fault from its JSON form, e.g. {"endpoint":"/api/invoices","status":503,
/// "count":2}. Keys: endpoint (required), method, delayMs, delayMaxMs, status, body, contentType,
/// location, drop, afterHandling, truncateAt, count. Fails with a description of the fault.
std::optional<Fault> parseFault(const std::string& jsonText, std::string* error);

/// A request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string target;  // path with the query, as sent
    std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
    std::string body;
    /// When it arrived, by the machine's steady clock (not the terminal's).
    std::chrono::steady_clock::time_point receivedAt{};

    /// The value of the first header of that name (any letter case), if any.
    std::optional<std::string> header(std::string_view name) const;
};

/// An invoice the terminal signed, with the body it came in.
struct SignedInvoice {
    std::string invoiceNumber;
    std::string requestBody;
    Json request;   // the "invoiceRequest" object
    Json response;  // the answer as sent, without the rendered images
    bool foreign = false;  // signed for another till (signForeign), not asked for by the client
    std::string till;      // the other till's name given to signForeign; empty for the client's own
    /// When it was signed, by the machine's steady clock (not the terminal's).
    std::chrono::steady_clock::time_point signedAt{};
};

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;                 // 0: any free port
    std::string token;            // required bearer token; empty accepts any
    std::string pin = "1234";
    bool locked = false;          // start with a locked security element
    std::string logPath;          // one line per request; empty: no log
    std::vector<Fault> faults;
    bool control = true;          // serve the /_control endpoints
    int threads = 24;
    int keepAliveSeconds = 5;
    std::size_t requestHistory = 10000;  // recorded requests kept
    Identity identity;
    /// The terminal's clock runs this far ahead of the machine's (behind when negative).
    std::chrono::milliseconds clockOffset{0};
    /// The terminal starts as if it had signed this many invoices: counters go on from
    /// there and lookups find them (generated on demand, nothing is kept per invoice).
    /// The constructor refuses (std::invalid_argument) a prefill spanning over 100 years.
    std::int64_t journalPrefill = 0;
    /// Time between two prefilled invoices (at least 1 ms).
    std::chrono::milliseconds prefillSpacing{1000};
    /// The last prefilled invoice was signed this long before the start (by the terminal's
    /// clock); negative places it after the start.
    std::chrono::milliseconds prefillLead{1000};
};

class TerminalSim {
public:
    explicit TerminalSim(Options options);
    ~TerminalSim();
    TerminalSim(const TerminalSim&) = delete;
    TerminalSim& operator=(const TerminalSim&) = delete;

    /// Binds and starts serving on a thread of its own. Fails with a description.
    bool start(std::string* error);
    /// Stops serving, wakes delayed requests and waits for the server thread.
    void stop();
    /// Blocks until the server has stopped (safe beside stop() on another thread).
    void wait();

    /// The terminal goes down: it stops serving as stop() does (requests it holds are cut
    /// off, signed or not as far as they got) and keeps its port bound without listening, so
    /// that connections are refused. What it signed, its counter, clock, lock and faults stay.
    void goDown();
    /// Serves again on the same port after goDown(), with everything it kept. Fails with a
    /// description when the port cannot be bound again.
    bool comeUp(std::string* error);
    /// False between goDown() and comeUp().
    bool up() const;

    int port() const { return port_; }
    /// "http://host:port".
    std::string baseUrl() const;

    void addFault(Fault fault);
    void clearFaults();
    /// Faults still armed (those with a count not yet used up, and those without a count).
    std::size_t pendingFaults() const;
    void lock();
    bool locked() const;

    /// Requests received (not those to /_control), oldest first.
    std::vector<RecordedRequest> requests() const;
    void forgetRequests();
    /// Every invoice signed since the start, in order, whatever lookups still find (the
    /// prefilled ones are not among them).
    std::vector<SignedInvoice> invoices() const;

    /// A new security element: the status answer carries its UID, invoices are numbered
    /// with it from counter 1. Invoices signed before keep their numbers and are found.
    void replaceSecurityElement(std::string uid);
    /// The counter starts again at 1 with the same UID. A lookup finds the newest invoice
    /// with the number asked for.
    void restartCounter();
    /// Lookups no longer find any invoice signed so far (prefilled ones included); the
    /// counter goes on.
    void replaceJournal();
    /// Signs a submission body as another till using the terminal would: it takes the next
    /// number and lookups find it; invoices() has it marked foreign; requests() does not
    /// show it. The answer, or nothing with the terminal's refusal (JSON) in `refusal`.
    std::optional<Json> signForeign(const std::string& submission, std::string* refusal = nullptr,
                                    const std::string& till = "other till");

    /// The terminal's clock, which the status answer's sdcDateTime shows. Invoices signed
    /// since the start take their sdcDateTime from it too, strictly increasing in the order
    /// signed (so with the counter): one signed in the same millisecond as the one before
    /// gets the next millisecond; two are never equal.
    TimePoint clock() const;
    /// Sets how far the terminal's clock is ahead of the machine's (behind when negative).
    /// The one way invoice times go back: the next invoice takes the clock as set.
    void setClockOffset(std::chrono::milliseconds offset);
    /// When the prefilled invoice with this counter (1..journalPrefill) was signed: the
    /// last one prefillLead before the terminal's clock at construction (to the
    /// millisecond), the others prefillSpacing apart.
    TimePoint prefilledTime(std::int64_t counter) const;

private:
    using Req = httplib::Request;
    using Res = httplib::Response;

    void routes();
    void record(const Req& req);
    void writeLog(const Req& req);
    /// Applies the first matching fault before handling; true when the answer is made.
    bool preFault(const Req& req, Res& res, std::optional<Fault>& after);
    void postFault(const Req& req, Res& res, const Fault& f);
    bool sleepFor(std::chrono::milliseconds d);
    bool authorised(const Req& req, Res& res);
    /// Checks and signs a submission body: the HTTP status and the answer or refusal.
    std::pair<int, Json> signSubmission(const std::string& text, bool foreign, const std::string& till = {});
    /// The prefilled invoice with that number, as a lookup answers it, if there is one.
    std::optional<Json> prefilledLookup(const std::string& number) const;

    void handleInvoice(const Req& req, Res& res);
    void handlePin(const Req& req, Res& res);
    void handleStatus(const Req& req, Res& res);
    void handleLookup(const Req& req, Res& res);
    void handleSettings(const Req& req, Res& res);
    void handleAttention(const Req& req, Res& res);
    void handleControl(const Req& req, Res& res);

    Options opt_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    int heldPort_ = -1;  // the socket that keeps the port while the terminal is down
    TimePoint prefillEnd_;  // the last prefilled invoice's time, set at construction

    mutable std::mutex mu_;  // guards everything below
    std::condition_variable wake_;
    bool stopping_ = false;
    bool finished_ = false;  // the server thread has ended
    bool locked_ = false;
    std::vector<Fault> faults_;
    std::mt19937 jitter_{std::random_device{}()};  // draws the delays of delayMaxMs
    std::deque<RecordedRequest> requests_;
    std::vector<SignedInvoice> invoices_;
    std::unordered_map<std::string, std::size_t> journal_;  // number -> newest in invoices_
    bool prefillInJournal_ = true;
    TimePoint lastSigned_{};  // the latest sdcDateTime given, to keep them increasing
    std::atomic<std::int64_t> clockOffsetMs_{0};
    Signer signer_;
    std::mutex logMu_;
    std::FILE* log_ = nullptr;
};

}  // namespace termsim
