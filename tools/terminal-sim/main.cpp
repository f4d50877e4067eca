// terminal-sim: the stand-in fiscal terminal as a program of its own, for the demo, the
// end-to-end tests and for training at a site.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "sim.h"

namespace {

constexpr std::string_view kUsage = R"(usage: terminal-sim [options]

Serves the fiscal terminal API: POST /api/invoices, POST /api/pin, GET /api/status,
GET /api/invoices/<number>, GET /api/settings, GET /api/attention.

  --host HOST        address to listen on (default 127.0.0.1)
  --port N           port to listen on; 0 picks a free one (default 3566)
  --port-file PATH   write the port there once listening
  --token TOKEN      bearer token required on every request (default: accept any)
  --pin PIN          the security element's PIN (default 1234)
  --locked           start with a locked security element
  --log FILE         append one line per request (the token and the PIN never appear)
  --fault JSON       install a fault, e.g. '{"endpoint":"/api/invoices","status":503,"count":2}'
                     keys: endpoint method delayMs delayMaxMs status body contentType location drop
                     afterHandling truncateAt count; may be repeated
  --uid UID          the security element's UID, used in invoice numbers (default ABCD1234)
  --no-counter       invoice numbers end in a letter code instead of the running counter
  --threads N        worker threads (default 24)
  --no-control       do not serve the /_control endpoints
  --clock-offset-ms MS
                     the terminal's clock (sdcDateTime) runs MS ahead of the machine's;
                     negative: behind
  --journal-prefill N
                     start as if N invoices had been signed: the first one signed gets
                     counter N+1; lookups of 1..N answer generated invoices (nothing is
                     kept per invoice)
  --prefill-spacing-ms MS
                     time between two prefilled invoices (default 1000)
  --prefill-lead-ms MS
                     the last prefilled invoice was signed MS before the start (default
                     1000; negative: after it)

Control endpoints (for tests): POST /_control/fault (a fault as above), POST /_control/clear
(remove faults), POST /_control/lock, POST /_control/forget (drop recorded requests),
GET /_control/invoices (signed invoices in order; those of another till carry
"foreign":true), GET /_control/requests (requests received),
POST /_control/replace-element {"uid":"NEW"} (a new security element: numbers NEW-NEW-1 on),
POST /_control/restart-counter (numbers from 1 again; lookups find the newest of a number),
POST /_control/replace-journal (lookups forget every invoice so far; the counter goes on),
POST /_control/sign-foreign (a submission body, signed as for another till; answered as
/api/invoices would), POST /_control/clock {"offsetMs":N} (set the terminal's clock offset).
)";

// Exits with status 2, which sets a wrong command line apart from the status 1 that main returns
// for failures at start. Because it does not return, callers can use their values right after the
// check.
[[noreturn]] void usageError(const std::string& why) {
    // A string_view carries its length and promises no terminating zero, hence the explicit
    // precision.
    std::fprintf(stderr, "terminal-sim: %s\n\n%.*s", why.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
    std::exit(2);
}

int toInt(const std::string& flag, const std::string& v) {
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "80x" leaves end on the x. Empty text
    // would otherwise pass as 0. Overflow needs no errno test here, because the clamped result
    // lies outside the range anyway.
    if (v.empty() || *end != '\0' || n < 0 || n > 65535) usageError("bad number for " + flag + ": " + v);
    return static_cast<int>(n);
}

long long toLong(const std::string& flag, const std::string& v, long long min, long long max) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno != 0 || n < min || n > max)
        usageError(fmt::format("bad number for {} (from {} to {}): {}", flag, min, max, v));
    return n;
}

/// Writes the file beside its final name first, so that readers never see half of it.
bool writeAtomically(const std::string& path, const std::string& text) {
    // Keeping the temporary file in the target's directory lets the rename stay within one file
    // system, and the process id keeps two running instances from sharing it.
    const std::string tmp = fmt::format("{}.tmp{}", path, ::getpid());
    {
        // The inner block ends the stream's life, which flushes and closes the file before it is
        // renamed.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!(out << text)) return false;
    }
    std::error_code ec;
    // The error_code overload reports failure through the return value instead of throwing; an
    // existing file at path is replaced.
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    using ms = std::chrono::milliseconds;
    // The LL suffix makes the whole product 64-bit; 3,153,600,000,000 would overflow an int.
    constexpr long long kCentury = 100LL * 365 * 24 * 3600 * 1000;  // in milliseconds
    termsim::Options opt;
    opt.port = 3566;
    std::string portFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read a value as an
        // option. It must therefore be called exactly once per option that has a value.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        } else if (a == "--host") opt.host = value();
        else if (a == "--port") opt.port = toInt(a, value());
        else if (a == "--port-file") portFile = value();
        else if (a == "--token") opt.token = value();
        else if (a == "--pin") opt.pin = value();
        else if (a == "--locked") opt.locked = true;
        else if (a == "--log") opt.logPath = value();
        else if (a == "--uid") opt.identity.uid = value();
        else if (a == "--no-counter") opt.identity.numberWithCounter = false;
        else if (a == "--threads") opt.threads = std::max(1, toInt(a, value()));
        else if (a == "--no-control") opt.control = false;
        else if (a == "--clock-offset-ms") opt.clockOffset = ms(toLong(a, value(), -kCentury, kCentury));
        else if (a == "--journal-prefill") opt.journalPrefill = toLong(a, value(), 0, 1'000'000'000'000);
        else if (a == "--prefill-spacing-ms") opt.prefillSpacing = ms(toLong(a, value(), 1, kCentury));
        else if (a == "--prefill-lead-ms") opt.prefillLead = ms(toLong(a, value(), -kCentury, kCentury));
        else if (a == "--fault") {
            std::string why;
            auto f = termsim::parseFault(value(), &why);
            if (!f) usageError("bad --fault: " + why);
            // Faults add up in the order given, whereas repeating another option with a value
            // overwrites the earlier one.
            opt.faults.push_back(*f);
        } else usageError("unknown option " + a);
    }

    // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the mask.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must run before the simulator is constructed and started: a thread created earlier would
    // keep these signals unblocked, and one delivered there would end the process without the
    // orderly stop below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The optional lets construction happen inside the try block while the object lives on until
    // the end of main.
    std::optional<termsim::TerminalSim> made;
    try {
        made.emplace(opt);
    } catch (const std::invalid_argument& e) {
        // Options the constructor refuses are treated like a bad command line, with the usage text
        // and status 2.
        usageError(e.what());
    }
    termsim::TerminalSim& sim = *made;
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "terminal-sim: %s\n", error.c_str());
        return 1;
    }
    // Written only after start has succeeded, so a script that waits for this file finds a server
    // already listening and, with --port 0, learns the port really in use.
    if (!portFile.empty() && !writeAtomically(portFile, std::to_string(sim.port()) + "\n")) {
        std::fprintf(stderr, "terminal-sim: cannot write %s\n", portFile.c_str());
        sim.stop();
        return 1;
    }
    std::printf("terminal-sim listening on %s (port %d)%s\n", sim.baseUrl().c_str(), sim.port(),
                opt.locked ? ", security element locked" : "");
    // Output to a pipe or file is buffered in full, so without the flush a parent process waiting
    // for this line might not see it while the server runs.
    std::fflush(stdout);

    // Should the server end on its own, wake the signal wait.
    std::thread watcher([&] {
        // If the server ends by itself, the SIGTERM sent next stays pending, because it is
        // blocked, until sigwait collects it.
        sim.wait();
        ::kill(::getpid(), SIGTERM);
    });
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Stopping comes before the join, since the watcher sits in wait() until the server has ended.
    // The watcher then sends its SIGTERM in this case too; the signal is still blocked, so the
    // program goes on to return 0.
    sim.stop();
    watcher.join();
    std::printf("terminal-sim stopped\n");
    return 0;
}
