/*
 * Runs an HTTP server that behaves like an invoice-signing terminal, with faults that can be
 * switched on for chosen requests. start() binds the port, registers the routes and runs the
 * accept loop on its own thread. An API request is recorded and logged, passes preFault, reaches
 * its handler and may then be altered by postFault. Server workers and the owning program share
 * the signer, journal, fault list and request history under mu_; the public methods take that lock
 * themselves, so code that already holds it must not call them. goDown() and comeUp() imitate an
 * outage on the same port.
 */
#include "sim.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "render.h"
#include "text.h"

namespace termsim {

namespace {

/// httplib's server with a longer listen queue: its fixed queue of five drops bursts of
/// simultaneous connections, which clients then retry only after a second.
class Server : public httplib::Server {
public:
    // Calling listen again on a socket that already listens changes its queue length, so this has
    // to come after the bind and before the accept loop starts.
    void widenBacklog() { ::listen(svr_sock_, 256); }
};

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Address families without ports, such as local sockets, give -1, which matches no real port.
int portOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

/// Calls fn(fd, localPort, peerPort) for each connected socket of this process.
template <class Fn>
void forEachConnection(Fn fn) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    // The descriptors are collected and the directory closed before fn runs, so the callback does
    // not act on a listing that is still being read.
    std::vector<int> fds;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that opendir itself
        // opened.
        if (end != e->d_name && *end == '\0' && fd != ::dirfd(dir)) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    for (int fd : fds) {
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        // Fails for a listening socket, which has no peer. The listener is therefore passed over
        // and fn sees connected sockets alone.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        fn(fd, portOf(local), portOf(peer));
    }
}

/// Ends the connection a request came on without an answer: httplib gives handlers no
/// socket, so it is found by its two port numbers.
void dropConnection(const httplib::Request& req) {
    forEachConnection([&](int fd, int localPort, int peerPort) {
        // The socket is shut down but not closed: the descriptor still belongs to httplib, and
        // closing it here could let its number be reused while a worker holds it.
        if (localPort == req.local_port && peerPort == req.remote_port) ::shutdown(fd, SHUT_RDWR);
    });
}

bool isTransportHeader(const std::string& name) {
    // httplib adds the connection's addresses to the request headers.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::string dumpJson(const Json& j, int indent = -1) {
    // Invalid UTF-8 is written as the replacement character. The default handler would throw, and
    // request bodies from clients are echoed through here.
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void answerJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dumpJson(body), "application/json; charset=utf-8");
}

Json errorBody(const std::string& message, int statusCode) {
    Json e;
    e["message"] = message;
    e["statusCode"] = statusCode;
    return e;
}

bool pathMatches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == path;
}

// Takes the real system time, not clock(), so log lines are unaffected by a shifted terminal
// clock.
std::string nowText() { return sdcTime(std::chrono::system_clock::now()); }

// Works on values the caller copied out under the lock, so building the document needs no lock.
// The same rates object serves as the current rates and as the sole entry of the full list.
Json statusDocument(const Identity& id, std::int64_t lastCounter, const std::string& lastNumber,
                    const std::string& sdc) {
    Json tax = Json::array();
    for (const auto& c : taxCategories()) {
        Json t;
        t["label"] = c.label;
        t["rate"] = c.rate;
        t["categoryName"] = c.name;
        t["categoryType"] = c.type;
        tax.push_back(std::move(t));
    }
    Json rates;
    rates["groupId"] = 3;
    rates["validFrom"] = "2024-01-01T00:00:00.000+01:00";
    rates["taxCategories"] = tax;

    Json s;
    s["isPinRequired"] = false;
    s["auditRequired"] = false;
    s["sdcDateTime"] = sdc;
    s["lastInvoiceNumber"] = lastNumber;
    s["totalInvoices"] = lastCounter;
    s["protocolVersion"] = "2.0";
    s["secureElementVersion"] = "2.1.4";
    s["hardwareVersion"] = "1.0";
    s["softwareVersion"] = id.softwareVersion;
    s["deviceSerialNumber"] = id.posSerialNumber;
    s["make"] = "KVX";
    s["model"] = "KVX POS (stand-in)";
    s["mssc"] = Json::array();
    s["gsc"] = Json::array({"0000"});
    s["supportedLanguages"] = Json::array({"sr-Cyrl-BA", "sr-Latn-BA", "en-US"});
    s["uid"] = id.uid;
    s["taxCoreApi"] = "https://api.kvx.invalid/";
    s["currentTaxRates"] = rates;
    s["allTaxRates"] = Json::array({rates});
    s["tin"] = id.tin;
    s["name"] = id.businessName;
    s["address"] = id.address;
    s["city"] = id.city;
    s["country"] = id.country;
    s["businessUnitCode"] = id.businessUnitCode;
    s["posSerialNumber"] = id.posSerialNumber;
    return s;
}

Json settingsDocument(const Options& opt) {
    // Deliberately not in key order: clients that sort must do it themselves.
    Json printer;
    printer["printerName"] = "POS-58";
    printer["paperWidth"] = 58;
    printer["enabled"] = true;
    printer["charactersPerLine"] = 40;

    Json s;
    // start() writes the port it really got back into the options, so this shows a usable address
    // even when port 0 was asked for.
    s["webserverAddress"] = fmt::format("http://{}:{}/", opt.host, opt.port);
    s["language"] = "sr-Cyrl-BA";
    s["authorizeLocalClients"] = !opt.token.empty();
    s["authorizeRemoteClients"] = true;
    // Stays null even when a bearer token is set, so the token does not show up in the settings.
    s["apiKey"] = nullptr;
    s["printer"] = printer;
    s["receiptLayouts"] = Json::array({"Slip", "Invoice"});
    s["receiptImageFormats"] = Json::array({"Png", "Pdf", "Html"});
    s["externalStorageFolder"] = "";
    s["availableTaxLabels"] = Json::array();
    // Drawn from the same categories as the rates in the status document, which keeps the two
    // answers in step.
    for (const auto& c : taxCategories()) s["availableTaxLabels"].push_back(c.label);
    s["environment"] = Json{{"name", "Training"}, {"url", "https://api.kvx.invalid/"}, {"active", true}};
    s["buyerIdPrefixes"] = Json::array({Json{{"code", "10"}, {"name", "TIN"}}, Json{{"code", "11"}, {"name", "JMBG"}}});
    s["autoUploadIntervalSeconds"] = 300;
    s["roundingDigits"] = 2.5e-1;
    return s;
}

// Signing answers a locked terminal with this longer body; the status request sends the plain
// error without modelState.
Json pinRequiredBody() {
    Json e = errorBody("PIN code is required", code::kPinRequired);
    e["modelState"] = Json::array({Json{{"property", "PIN"}, {"errors", Json::array({"1500"})}}});
    return e;
}

}  // namespace

// Names are compared without regard to case, as HTTP requires. When a header was sent more than
// once, the first one is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Returns nothing on failure and puts the reason in error, which may be null. Unknown keys are
// refused, so a misspelt key does not quietly produce a fault that acts differently.
std::optional<Fault> parseFault(const std::string& jsonText, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<Fault> {
        if (error) *error = why;
        return std::nullopt;
    };
    // With exceptions switched off, malformed text gives a discarded value, which the next check
    // catches. Wrong value types do throw later, from get(), hence the try block.
    Json j = Json::parse(jsonText, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("a fault is a JSON object");
    Fault f;
    try {
        for (auto it = j.begin(); it != j.end(); ++it) {
            const std::string& k = it.key();
            const Json& v = it.value();
            if (k == "endpoint") f.endpoint = v.get<std::string>();
            else if (k == "method") f.method = v.get<std::string>();
            else if (k == "delayMs") f.delayMs = v.get<int>();
            else if (k == "delayMaxMs") f.delayMaxMs = v.get<int>();
            else if (k == "status") f.status = v.get<int>();
            else if (k == "body") f.body = v.get<std::string>();
            else if (k == "contentType") f.contentType = v.get<std::string>();
            else if (k == "location") f.location = v.get<std::string>();
            else if (k == "drop") f.drop = v.get<bool>();
            else if (k == "afterHandling") f.afterHandling = v.get<bool>();
            else if (k == "truncateAt") f.truncateAt = v.get<int>();
            else if (k == "count") f.count = v.get<int>();
            else return fail("unknown key \"" + k + "\"");
        }
    } catch (const Json::exception& e) {
        return fail(std::string("wrong kind of value: ") + e.what());
    }
    // The checks look at the finished fault, so defaults of keys that were left out pass through
    // them too.
    if (f.endpoint.empty() || f.endpoint[0] != '/') return fail("\"endpoint\" must be a path starting with /");
    if (f.delayMs < 0 || f.count < 0) return fail("\"delayMs\" and \"count\" must not be negative");
    // The value -1 gets through because it means no truncation; 0 is a real setting that sends no
    // body bytes at all.
    if (f.truncateAt < -1) return fail("\"truncateAt\" must not be negative");
    if (f.status != 0 && (f.status < 100 || f.status > 999)) return fail("\"status\" must be an HTTP status");
    return f;
}

// signer_ reads opt_, so opt_ has to be declared before it in the class. The prefill count is
// clamped here for the signer and again below for the stored options.
TerminalSim::TerminalSim(Options options)
    : opt_(std::move(options)), signer_(opt_.identity, std::max<std::int64_t>(0, opt_.journalPrefill)) {
    using namespace std::chrono;
    locked_ = opt_.locked;
    faults_ = opt_.faults;
    clockOffsetMs_ = opt_.clockOffset.count();
    opt_.journalPrefill = std::max<std::int64_t>(0, opt_.journalPrefill);
    // A spacing of at least 1 ms also keeps the division below from dividing by zero.
    opt_.prefillSpacing = std::max(opt_.prefillSpacing, milliseconds(1));
    // Times are kept in nanoseconds, which reach about 292 years either side of 1970.
    constexpr auto kMaxSpan = hours(24 * 365 * 100);
    // Dividing the limit avoids multiplying count by spacing, which could overflow. With a spacing
    // of one minute the limit is 876000 hours * 60 = 52560000 invoices.
    if (opt_.journalPrefill > kMaxSpan / opt_.prefillSpacing || abs(opt_.prefillLead) > kMaxSpan)
        throw std::invalid_argument("the prefilled journal would span more than 100 years");
    // clock() adds clockOffsetMs_, so the offset has to be set before this line.
    prefillEnd_ = floor<milliseconds>(clock()) - opt_.prefillLead;
}

TerminalSim::~TerminalSim() {
    // Comes first, so that no worker is still writing when the log file is closed.
    stop();
    if (heldPort_ >= 0) ::close(heldPort_);
    if (log_) std::fclose(log_);
}

bool TerminalSim::start(std::string* error) {
    // The log stays open across goDown() and comeUp(), and a later start() goes on using it.
    if (!opt_.logPath.empty() && !log_) {
        log_ = std::fopen(opt_.logPath.c_str(), "a");
        if (!log_) {
            if (error) *error = "cannot open log file " + opt_.logPath;
            return false;
        }
    }
    auto server = std::make_unique<Server>();
    const std::size_t threads = static_cast<std::size_t>(std::max(1, opt_.threads));
    server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server->set_keep_alive_timeout(opt_.keepAliveSeconds);
    server->set_read_timeout(30, 0);
    server->set_write_timeout(30, 0);
    if (opt_.port == 0) {
        // Binding happens on the calling thread, so the real port is known and a failure can be
        // reported before the accept thread exists.
        port_ = server->bind_to_any_port(opt_.host);
    } else {
        port_ = server->bind_to_port(opt_.host, opt_.port) ? opt_.port : -1;
    }
    if (port_ <= 0) {
        if (error) *error = fmt::format("cannot listen on {}:{}", opt_.host, opt_.port);
        return false;
    }
    opt_.port = port_;
    server->widenBacklog();
    // The server is stored once the port is bound; after a failed bind up() stays false.
    server_ = std::move(server);
    // Handlers are registered before the accept thread starts, so an early request cannot meet a
    // half-filled route table.
    routes();
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        {
            std::lock_guard lk(mu_);
            // Set under the lock, so that wait() cannot check the flag and then miss the
            // notification that follows.
            finished_ = true;
        }
        wake_.notify_all();
    });
    // stop() only works once the accept loop runs; wait for it.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// The order matters: the flag and the notification wake workers that sleep in a fault delay, the
// accept loop is then told to end, and open connections are shut down so that blocked reads
// return. Joining earlier could wait for those workers. A second call finds nothing left to join.
void TerminalSim::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (!server_) return;
    server_->stop();
    // Idle keep-alive connections would hold the workers until their timeout.
    forEachConnection([&](int fd, int localPort, int) {
        if (localPort == port_) ::shutdown(fd, SHUT_RDWR);
    });
    if (thread_.joinable()) thread_.join();
}

void TerminalSim::goDown() {
    stop();
    server_.reset();
    if (heldPort_ >= 0) return;
    // Bound but not listening: a connection is refused at once, as by a machine that is on
    // but whose terminal service is not running.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return;
    }
    heldPort_ = fd;
}

// Returns true at once when a server is present. Otherwise it releases the held port first, since
// the new server needs to bind it.
bool TerminalSim::comeUp(std::string* error) {
    if (server_) return true;
    if (heldPort_ >= 0) ::close(heldPort_);
    heldPort_ = -1;
    {
        std::lock_guard lk(mu_);
        // Left set, stopping_ would cut fault delays short at once, and finished_ would let wait()
        // return while the new server runs.
        stopping_ = false;
        finished_ = false;
    }
    // The port was free a moment ago; a client's connection may still take it as its own
    // end for a while.
    std::string why;
    // Up to 200 attempts with pauses of 25 ms, so about five seconds before the last reason is
    // handed back.
    for (int i = 0; i < 200; ++i) {
        if (start(&why)) return true;
        server_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (error) *error = why;
    return false;
}

bool TerminalSim::up() const { return server_ != nullptr; }

// Blocks until the accept loop has ended, and returns immediately when there is no server.
void TerminalSim::wait() {
    std::unique_lock lk(mu_);
    wake_.wait(lk, [&] { return finished_ || !server_; });
}

std::string TerminalSim::baseUrl() const {
    return opt_.host.find(':') != std::string::npos ? fmt::format("http://[{}]:{}", opt_.host, port_)
                                                    : fmt::format("http://{}:{}", opt_.host, port_);
}

// New faults go to the end. preFault takes the first match, so an older fault for the same path is
// used up or cleared before this one acts.
void TerminalSim::addFault(Fault fault) {
    std::lock_guard lk(mu_);
    faults_.push_back(std::move(fault));
}

void TerminalSim::clearFaults() {
    std::lock_guard lk(mu_);
    faults_.clear();
}

std::size_t TerminalSim::pendingFaults() const {
    std::lock_guard lk(mu_);
    return faults_.size();
}

// From here on signing and status requests are refused until handlePin receives the right PIN.
void TerminalSim::lock() {
    std::lock_guard lk(mu_);
    locked_ = true;
}

bool TerminalSim::locked() const {
    std::lock_guard lk(mu_);
    return locked_;
}

// Returns a copy made under the lock, so the caller can go through it while requests keep coming
// in.
std::vector<RecordedRequest> TerminalSim::requests() const {
    std::lock_guard lk(mu_);
    return {requests_.begin(), requests_.end()};
}

void TerminalSim::forgetRequests() {
    std::lock_guard lk(mu_);
    requests_.clear();
}

std::vector<SignedInvoice> TerminalSim::invoices() const {
    std::lock_guard lk(mu_);
    return invoices_;
}

void TerminalSim::replaceSecurityElement(std::string uid) {
    std::lock_guard lk(mu_);
    // Affects invoices signed from now on. Prefilled ones are still found under the identity in
    // the options.
    signer_.replaceElement(std::move(uid));
}

void TerminalSim::restartCounter() {
    std::lock_guard lk(mu_);
    signer_.restartCounter();
}

void TerminalSim::replaceJournal() {
    std::lock_guard lk(mu_);
    // The signed invoices themselves stay in invoices_, so the control listing still shows them
    // while a lookup by number no longer finds them.
    journal_.clear();
    prefillInJournal_ = false;
}

// Signs without going through HTTP, so the submission meets no fault and does not appear among the
// recorded requests. A refusal is returned as JSON text if the caller passes a place for it.
std::optional<Json> TerminalSim::signForeign(const std::string& submission, std::string* refusal,
                                             const std::string& till) {
    auto [status, answer] = signSubmission(submission, true, till.empty() ? "other till" : till);
    if (status == 200) return answer;
    if (refusal) *refusal = dumpJson(answer);
    return std::nullopt;
}

TimePoint TerminalSim::clock() const {
    // The offset is atomic, so the time can be read with or without mu_ held.
    return std::chrono::system_clock::now() + std::chrono::milliseconds(clockOffsetMs_.load());
}

void TerminalSim::setClockOffset(std::chrono::milliseconds offset) {
    std::lock_guard lk(mu_);
    clockOffsetMs_ = offset.count();
    // A clock set back shows in the invoices that follow, as on a terminal.
    lastSigned_ = {};
}

// The last prefilled invoice falls on prefillEnd_ and earlier ones lie one spacing apart. With 10
// invoices a minute apart, number 7 is dated three minutes before the end.
TimePoint TerminalSim::prefilledTime(std::int64_t counter) const {
    return prefillEnd_ - opt_.prefillSpacing * (opt_.journalPrefill - counter);
}

// Prefilled invoices are not stored: request and answer are rebuilt from the counter in the number
// when someone asks. A foreign number or a counter past the prefill gives nothing. The values read
// here are fixed by the constructor, so the caller need not hold mu_.
std::optional<Json> TerminalSim::prefilledLookup(const std::string& number) const {
    // Prefilled invoices carry the UID the terminal started with.
    const auto n = counterOfNumber(opt_.identity, number);
    if (!n || *n > opt_.journalPrefill) return std::nullopt;
    Json d;
    d["invoiceRequest"] = syntheticInvoice(*n);
    d["invoiceResponse"] = signedAnswer(opt_.identity, d["invoiceRequest"], *n, *n, prefilledTime(*n));
    return d;
}

// Returns true after the full delay and false when the sim is stopping. The lock is released while
// waiting, so other requests go on.
bool TerminalSim::sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !wake_.wait_for(lk, d, [&] { return stopping_; });
}

void TerminalSim::routes() {
    using Handler = std::function<void(const Req&, Res&)>;
    // Every request of the terminal API is recorded and logged, then meets the faults.
    auto api = [this](Handler h) {
        // The handler is captured by value because the routes outlive this function.
        return [this, h](const Req& req, Res& res) {
            record(req);
            writeLog(req);
            std::optional<Fault> after;
            // A true result means the fault has already answered or dropped the request, so the
            // handler must not run.
            if (preFault(req, res, after)) return;
            h(req, res);
            if (after) postFault(req, res, *after);
        };
    };
    auto bind = [this, api](void (TerminalSim::*m)(const Req&, Res&)) {
        return api([this, m](const Req& req, Res& res) { (this->*m)(req, res); });
    };
    auto& s = *server_;
    s.Post("/api/invoices", bind(&TerminalSim::handleInvoice));
    s.Get(R"(/api/invoices/(.+))", bind(&TerminalSim::handleLookup));
    s.Post("/api/pin", bind(&TerminalSim::handlePin));
    s.Get("/api/status", bind(&TerminalSim::handleStatus));
    s.Get("/api/settings", bind(&TerminalSim::handleSettings));
    s.Get("/api/attention", bind(&TerminalSim::handleAttention));
    // Control routes bypass the wrapper: they are not recorded, meet no faults and ask for no
    // token. A catch-all fault therefore cannot block the request that clears it.
    if (opt_.control) {
        s.Get(R"(/_control/.*)", [this](const Req& req, Res& res) { handleControl(req, res); });
        s.Post(R"(/_control/.*)", [this](const Req& req, Res& res) { handleControl(req, res); });
    }
    auto notFound = api([](const Req&, Res& res) { answerJson(res, 404, errorBody("Not found", code::kNotFound)); });
    // httplib takes the first route that matches, so the catch-all patterns have to be registered
    // last.
    s.Get(".*", notFound);
    s.Post(".*", notFound);
}

void TerminalSim::record(const Req& req) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [k, v] : req.headers)
        if (!isTransportHeader(k)) r.headers.emplace_back(k, v);
    r.body = req.body;
    r.receivedAt = std::chrono::steady_clock::now();
    // The copy is finished before the lock is taken, which keeps the locked part short. Past the
    // history limit the oldest requests are dropped.
    std::lock_guard lk(mu_);
    requests_.push_back(std::move(r));
    while (requests_.size() > opt_.requestHistory) requests_.pop_front();
}

void TerminalSim::writeLog(const Req& req) {
    // Without a log file there is nothing to do; log_ was set before the workers started.
    if (!log_) return;
    std::string auth = "none";
    if (req.has_header("Authorization")) {
        // The token itself is never logged, only whether it was the right one.
        const std::string v = req.get_header_value("Authorization");
        auth = opt_.token.empty() ? "any" : (v == "Bearer " + opt_.token ? "valid" : "wrong");
    }
    auto value = [&](const char* name) {
        // A present header is quoted, so an empty value ("") can be told from an absent one (-).
        return req.has_header(name) ? "\"" + req.get_header_value(name) + "\"" : std::string("-");
    };
    const std::string line =
        fmt::format("{} {} {} authorization={} content-type={} requestid={} body-bytes={}\n", nowText(),
                    req.method, req.target, auth, value("Content-Type"), value("RequestId"), req.body.size());
    // A lock of its own keeps lines whole without holding up signing. The flush makes a line
    // readable while the sim still runs.
    std::lock_guard lk(logMu_);
    std::fputs(line.c_str(), log_);
    std::fflush(log_);
}

// Finds the first fault that fits the request and returns true when the request is finished here.
// A fault that has to wait for the handler goes out through after, with a false result.
bool TerminalSim::preFault(const Req& req, Res& res, std::optional<Fault>& after) {
    std::optional<Fault> hit;
    {
        std::lock_guard lk(mu_);
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (!pathMatches(it->endpoint, req.path)) continue;
            if (!it->method.empty() && !iequals(it->method, req.method)) continue;
            // A copy, since the list entry may be erased just below and the lock is released
            // before the fault acts.
            hit = *it;
            if (hit->delayMaxMs > hit->delayMs)
                hit->delayMs = std::uniform_int_distribution<int>(hit->delayMs, hit->delayMaxMs)(jitter_);
            // A count of 0 keeps the fault until it is cleared. A count of 2 falls to 1 on the
            // first hit, and the second hit removes it.
            if (it->count > 0 && --it->count == 0) faults_.erase(it);
            break;
        }
    }
    if (!hit) return false;
    // Cutting short the terminal's own answer means handling the request first.
    if (hit->afterHandling || (hit->truncateAt >= 0 && hit->status == 0)) {
        after = hit;
        return false;
    }
    if (hit->delayMs > 0 && !sleepFor(std::chrono::milliseconds(hit->delayMs))) {
        dropConnection(req);
        return true;
    }
    // A fault with a delay alone does not enter here; the request is then handled normally, just
    // later.
    if (hit->drop || hit->status != 0 || !hit->location.empty()) {
        postFault(req, res, *hit);
        return true;
    }
    return false;
}

void TerminalSim::postFault(const Req& req, Res& res, const Fault& f) {
    // Handled (signed) already: the answer is late, or never comes when the sim stops.
    if (f.afterHandling && f.delayMs > 0 && !sleepFor(std::chrono::milliseconds(f.delayMs))) {
        dropConnection(req);
        return;
    }
    // Dropping takes precedence over a status, location or truncation set in the same fault.
    if (f.drop) {
        dropConnection(req);
        res.status = 500;  // never reaches the client
        return;
    }
    if (f.status != 0) {
        // Replaces whatever the handler answered. An invoice signed before that stays in the
        // journal, so a client can see an error for a request that succeeded.
        res.status = f.status;
        res.set_content(f.body, f.contentType.c_str());
        if (f.body.empty()) res.body.clear();
    }
    if (!f.location.empty()) res.set_header("Location", f.location);
    if (f.truncateAt >= 0) {
        // The headers announce the whole body; the connection closes after the first bytes.
        auto body = std::make_shared<std::string>(std::move(res.body));
        // With a body of 500 bytes and truncateAt 100, the client is told 500 and receives 100. A
        // value beyond the body's size is limited to it.
        const std::size_t cut = std::min(body->size(), static_cast<std::size_t>(f.truncateAt));
        // Read before the headers are erased, because set_content_provider writes the type anew.
        std::string type = res.get_header_value("Content-Type");
        res.body.clear();
        res.headers.erase("Content-Type");
        res.headers.erase("Content-Length");
        // Runs after this function has returned, hence the shared ownership of the body. Returning
        // false makes httplib give up the transfer and close the connection.
        res.set_content_provider(body->size(), type, [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < cut) sink.write(body->data() + offset, cut - offset);
            return false;
        });
    }
}

// On false the 401 answer is already written and the caller just returns. An empty token in the
// options turns the check off.
bool TerminalSim::authorised(const Req& req, Res& res) {
    if (opt_.token.empty() || req.get_header_value("Authorization") == "Bearer " + opt_.token) return true;
    answerJson(res, 401, errorBody("Invalid or missing bearer token", code::kUnauthorized));
    return false;
}

void TerminalSim::handleInvoice(const Req& req, Res& res) {
    if (!authorised(req, res)) return;
    auto [status, answer] = signSubmission(req.body, false);
    answerJson(res, status, answer);
}

// The common path for client requests and for invoices of another till; returns the HTTP status
// with its body. Parsing, validation and image rendering run outside the lock, while time,
// signature and journal entry are made together under it.
std::pair<int, Json> TerminalSim::signSubmission(const std::string& text, bool foreign, const std::string& till) {
    // Checked before parsing, so a locked terminal asks for the PIN even when the body is
    // malformed.
    if (locked()) return {400, pinRequiredBody()};
    Json body = Json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return {400, errorBody("The request body is not a JSON object", code::kInvalidRequest)};
    if (auto errs = validateInvoice(body); !errs.empty()) {
        Json e = errorBody("Invalid request", code::kInvalidRequest);
        e["modelState"] = Json::array();
        for (const auto& fe : errs) e["modelState"].push_back(Json{{"property", fe.property}, {"errors", fe.errors}});
        return {400, e};
    }
    const Json& invoice = body["invoiceRequest"];
    Json answer;
    {
        std::lock_guard lk(mu_);
        if (locked_) return {400, pinRequiredBody()};  // locked meanwhile through the control endpoint
        // Invoices signed within one millisecond still get increasing times.
        TimePoint t = std::chrono::floor<std::chrono::milliseconds>(clock());
        // If the last invoice was dated .005 and the clock still says .005, this one gets .006. A
        // clock set back needs setClockOffset, which resets lastSigned_.
        if (t <= lastSigned_) t = lastSigned_ + std::chrono::milliseconds(1);
        lastSigned_ = t;
        answer = signer_.sign(invoice, t);
        std::string number = answer["invoiceNumber"].get<std::string>();
        // The index is taken before the append, so it names the entry added next. If a number
        // comes up again, the lookup leads to the newer invoice.
        journal_[number] = invoices_.size();
        invoices_.push_back(
            {std::move(number), text, invoice, answer, foreign, foreign ? till : "", std::chrono::steady_clock::now()});
    }
    // The stored answer was copied earlier, so the image goes to this client alone, and a later
    // lookup returns the invoice without it.
    if (body.value("renderReceiptImage", false)) {
        const std::string journal = answer["journal"].get<std::string>();
        const std::string number = answer["invoiceNumber"].get<std::string>();
        std::string format = body.value("receiptImageFormat", std::string("Png"));
        for (auto& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The format was lowercased, so "PDF" and "Pdf" both match. Anything other than pdf or
        // html gives a PNG.
        if (format == "pdf") answer["invoiceImagePdfBase64"] = base64(renderPdf(journal));
        else if (format == "html") answer["invoiceImageHtml"] = renderHtml(journal, number);
        else answer["invoiceImagePngBase64"] = base64(renderPng(journal, number));
    }
    return {200, std::move(answer)};
}

void TerminalSim::handlePin(const Req& req, Res& res) {
    if (!authorised(req, res)) return;
    std::lock_guard lk(mu_);
    // The body is compared as it stands, so quotes or a line feed around the PIN make it wrong. A
    // wrong PIN leaves the lock state unchanged.
    if (req.body != opt_.pin) {
        answerJson(res, 400, errorBody("Wrong PIN", code::kWrongPin));
        return;
    }
    locked_ = false;
    res.status = 200;
    res.set_content("\"0100\"", "application/json; charset=utf-8");
}

void TerminalSim::handleStatus(const Req& req, Res& res) {
    if (!authorised(req, res)) return;
    std::int64_t counter;
    std::string last;
    Identity id;
    {
        // Counter, last number and identity are copied under one lock, so they belong to the same
        // moment even while invoices are being signed.
        std::lock_guard lk(mu_);
        if (locked_) {
            answerJson(res, 400, errorBody("PIN code is required", code::kPinRequired));
            return;
        }
        counter = signer_.totalCounter();
        last = signer_.lastNumber();
        id = signer_.identity();
    }
    answerJson(res, 200, statusDocument(id, counter, last, sdcTime(clock())));
}

// Does not look at the lock state, so invoices can still be fetched while signing waits for a PIN.
void TerminalSim::handleLookup(const Req& req, Res& res) {
    if (!authorised(req, res)) return;
    const std::string number = req.matches[1];
    std::optional<Json> found;
    bool prefill;
    {
        std::lock_guard lk(mu_);
        if (auto it = journal_.find(number); it != journal_.end()) {
            const SignedInvoice& inv = invoices_[it->second];
            found.emplace();
            (*found)["invoiceRequest"] = inv.request;
            (*found)["invoiceResponse"] = inv.response;
        }
        // Copied under the lock because replaceJournal() can clear it at the same time; the
        // rebuilding below then runs unlocked.
        prefill = prefillInJournal_;
    }
    // Anything signed since the start is newer than the prefilled invoice of the same number.
    if (!found && prefill) found = prefilledLookup(number);
    if (found) answerJson(res, 200, *found);
    else answerJson(res, 404, errorBody("Invoice " + number + " not found", code::kNotFound));
}

void TerminalSim::handleSettings(const Req& req, Res& res) {
    if (!authorised(req, res)) return;
    answerJson(res, 200, settingsDocument(opt_));
}

// Answers with an empty body, which is enough for a client to see that the terminal is reachable.
void TerminalSim::handleAttention(const Req& req, Res& res) {
    if (!authorised(req, res)) return;
    res.status = 200;
}

void TerminalSim::handleControl(const Req& req, Res& res) {
    // The route pattern guarantees the prefix, so substr cannot start beyond the end of the path.
    const std::string what = req.path.substr(std::string("/_control/").size());
    auto ok = [&] { answerJson(res, 200, Json{{"ok", true}}); };
    if (req.method == "POST" && what == "fault") {
        std::string why;
        auto f = parseFault(req.body, &why);
        if (!f) {
            answerJson(res, 400, Json{{"error", why}});
            return;
        }
        addFault(*f);
        ok();
    } else if (req.method == "POST" && what == "clear") {
        clearFaults();
        ok();
    } else if (req.method == "POST" && what == "lock") {
        lock();
        ok();
    } else if (req.method == "POST" && what == "forget") {
        forgetRequests();
        ok();
    } else if (req.method == "POST" && what == "replace-element") {
        Json j = Json::parse(req.body, nullptr, false);
        // For a body that is no object, or did not parse, uid becomes end() and the check below
        // refuses it without touching a member.
        auto uid = j.is_object() ? j.find("uid") : j.end();
        if (uid == j.end() || !uid->is_string() || uid->get<std::string>().empty()) {
            answerJson(res, 400, Json{{"error", "expected {\"uid\":\"...\"}"}});
            return;
        }
        replaceSecurityElement(uid->get<std::string>());
        ok();
    } else if (req.method == "POST" && what == "restart-counter") {
        restartCounter();
        ok();
    } else if (req.method == "POST" && what == "replace-journal") {
        replaceJournal();
        ok();
    } else if (req.method == "POST" && what == "sign-foreign") {
        // Calls the signing path directly, so a sign-foreign request can be refused for a lock or
        // invalid data with the same status a client would get.
        auto [status, answer] = signSubmission(req.body, true, "other till");
        answerJson(res, status, answer);
    } else if (req.method == "POST" && what == "clock") {
        Json j = Json::parse(req.body, nullptr, false);
        auto offset = j.is_object() ? j.find("offsetMs") : j.end();
        if (offset == j.end() || !offset->is_number_integer()) {
            answerJson(res, 400, Json{{"error", "expected {\"offsetMs\":<integer>}"}});
            return;
        }
        // The offset is measured from the real time and replaces the earlier one: sending 1000
        // twice leaves the clock one second ahead, not two.
        setClockOffset(std::chrono::milliseconds(offset->get<std::int64_t>()));
        ok();
    } else if (req.method == "GET" && what == "invoices") {
        Json list = Json::array();
        for (const auto& inv : invoices()) {
            // The raw request text is listed beside the parsed invoice, so a test can check the
            // exact text a client sent.
            list.push_back(Json{{"invoiceNumber", inv.invoiceNumber},
                                {"requestBody", inv.requestBody},
                                {"invoiceRequest", inv.request},
                                {"invoiceResponse", inv.response}});
            if (inv.foreign) {  // absent for the client's own
                list.back()["foreign"] = true;
                list.back()["till"] = inv.till;
            }
        }
        answerJson(res, 200, list);
    } else if (req.method == "GET" && what == "requests") {
        Json list = Json::array();
        for (const auto& r : requests()) {
            Json headers = Json::array();
            // Name and value pairs in an array keep repeated headers, which an object keyed by
            // name would merge.
            for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
            list.push_back(Json{{"method", r.method}, {"path", r.target}, {"headers", headers}, {"body", r.body}});
        }
        answerJson(res, 200, list);
    } else {
        answerJson(res, 404, Json{{"error", "unknown control request"}});
    }
}

}  // namespace termsim
