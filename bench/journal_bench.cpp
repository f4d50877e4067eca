// The journal search after an interrupted send: the stand-in terminal (in this process) starts
// with a prefilled journal, the recorded number is its invoice 1, and the agent's search
// (kvx::journal::findWindow, each counter looked up through the agent's terminal client, each
// invoice fetched once) finds a window of the terminal's time around a later invoice: the
// journal's last one, and one in the middle. Prints one JSON line per case (lookups made,
// invoices in the window, the bound on the lookups, the search's wall time) and one for a
// single lookup's cost, which the search pays once per lookup.
//
//   journal_bench [--after N] [--window W] [--spacing-ms MS] [--runs R] [--quick]
//
// N invoices after the recorded one (default 100,000; 1,000 with --quick), windows W
// invoices wide (default 5; fewer at the journal's end), prefilled invoices MS apart
// (default 1,000), each case searched R times (default 5; 1 with --quick), the median
// reported. Exit code 1 when the terminal does not start, a search fails, finds another
// window than the one asked for, or makes more lookups than the bound.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "intake/journal_window.h"
#include "intake/ledger.h"
#include "platform/http.h"
#include "status/log.h"
#include "terminal/client.h"
#include "terminal-sim/sim.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr const char* kToken = "bench-token-7f3a";

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "journal_bench: %s\n", msg.c_str());
    std::exit(1);
}

std::int64_t epochMs(termsim::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::uint64_t floorLog2(std::uint64_t x) {
    std::uint64_t n = 0;
    while (x >>= 1) ++n;
    return n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

/// The agent's terminal client against the stand-in terminal, logging nowhere, its requests
/// bound to a run context as during a run.
struct AgentSide {
    std::shared_ptr<const kvx::Config> config;
    std::shared_ptr<kvx::platform::HttpClient> http;
    std::stop_source run;
    std::unique_ptr<kvx::TerminalClient> client;

    explicit AgentSide(const std::string& baseUrl) {
        kvx::Config c;
        c.Endpoint = baseUrl + "/api/invoices";
        c.BearerToken = kToken;
        c.Timeout = std::chrono::seconds(20);
        config = std::make_shared<const kvx::Config>(std::move(c));
        http = std::shared_ptr<kvx::platform::HttpClient>(kvx::platform::makeHttpClient());
        http->setTimeout(config->Timeout);
        kvx::TerminalClientDeps deps;
        deps.config = [cfg = config] { return cfg; };
        auto null = std::make_shared<kvx::NullSink>();
        deps.log = std::make_shared<kvx::Logger>("[KVX-Agent] ", std::vector<std::shared_ptr<kvx::TextSink>>{null});
        deps.console = null;
        deps.http = http;
        deps.runToken = [this]() -> std::optional<std::stop_token> { return run.get_token(); };
        client = std::make_unique<kvx::TerminalClient>(std::move(deps));
    }
};

struct Outcome {
    kvx::journal::Window window;
    std::uint64_t requests = 0;  // lookups that reached the terminal
    double seconds = 0;
};

/// One search as the agent makes it: a lookup that keeps every invoice it fetched, so the
/// window is walked from what the search already holds.
Outcome search(kvx::TerminalClient& client, const std::string& prefix, const kvx::journal::WindowQuery& query) {
    using kvx::journal::Probe;
    Outcome out;
    std::map<std::uint64_t, std::optional<kvx::JournalInvoice>> fetched;
    const auto fetch = [&](std::uint64_t counter) -> kvx::Expected<const std::optional<kvx::JournalInvoice>*> {
        if (auto it = fetched.find(counter); it != fetched.end()) return &it->second;
        ++out.requests;
        auto got = client.lookupJournalInvoice(prefix + std::to_string(counter));
        if (!got) return got.error();
        return &fetched.emplace(counter, std::move(*got)).first->second;
    };
    kvx::journal::Lookup lookup = [&](std::uint64_t counter) -> kvx::Expected<std::optional<Probe>> {
        auto got = fetch(counter);
        if (!got) return got.error();
        if (!**got) return std::optional<Probe>();
        auto t = kvx::journal::parseTerminalTime((**got)->response.sdcDateTime);
        if (!t) return t.error();
        return std::optional<Probe>(Probe{*t});
    };
    const auto t0 = Steady::now();
    auto window = kvx::journal::findWindow(query, lookup, {});
    if (!window) die("the search failed: " + window.error().text());
    for (std::uint64_t i = 0; i < window->count; ++i)
        if (auto got = fetch(window->first + i); !got || !**got) die(fmt::format("invoice {} of the window is missing", window->first + i));
    out.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    out.window = *window;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t after = -1, window = 5, spacingMs = 1000, runs = -1;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) die(a + " needs a value");
            return std::atoll(argv[++i]);
        };
        if (a == "--after") after = value();
        else if (a == "--window") window = value();
        else if (a == "--spacing-ms") spacingMs = value();
        else if (a == "--runs") runs = value();
        else if (a == "--quick") quick = true;
        else die("usage: journal_bench [--after N] [--window W] [--spacing-ms MS] [--runs R] [--quick]");
    }
    if (after < 0) after = quick ? 1000 : 100000;
    if (runs < 0) runs = quick ? 1 : 5;
    if (after < 2 || window < 1 || spacingMs < 1 || runs < 1) die("--after must be at least 2, the others at least 1");

    termsim::Options o;
    o.port = 0;
    o.token = kToken;
    o.control = false;
    o.journalPrefill = after + 1;  // invoice 1 is the recorded one
    o.prefillSpacing = std::chrono::milliseconds(spacingMs);
    termsim::TerminalSim sim(o);
    std::string error;
    if (!sim.start(&error)) die("the stand-in terminal did not start: " + error);
    AgentSide agent(sim.baseUrl());

    // The recorded number and its signing time, as a submission record keeps them: taken
    // from the terminal's own answer for invoice 1.
    const std::string recorded = termsim::invoiceNumber(o.identity, 1);
    auto parts = kvx::ledger::splitCounter(recorded);
    if (!parts || parts->counter != 1) die("invoice number without a counter: " + recorded);
    auto first = agent.client->lookupJournalInvoice(recorded);
    if (!first || !*first) die("invoice 1 not found: " + (first ? std::string("404") : first.error().text()));
    auto recordedAt = kvx::journal::parseTerminalTime((*first)->response.sdcDateTime);
    if (!recordedAt || *recordedAt != epochMs(sim.prefilledTime(1))) die("invoice 1 carries another time than expected");

    // One lookup alone, the unit the search pays per counter.
    {
        std::vector<double> one;
        for (int i = 0; i < (quick ? 5 : 50); ++i) {
            const std::int64_t k = 1 + (i * 7919LL) % (after + 1);
            const auto t0 = Steady::now();
            auto got = agent.client->lookupJournalInvoice(parts->prefix + std::to_string(k));
            one.push_back(std::chrono::duration<double>(Steady::now() - t0).count());
            if (!got || !*got) die(fmt::format("invoice {} not found", k));
        }
        std::printf("{\"case\":\"one lookup\",\"seconds\":%.6f}\n", median(one));
    }

    const std::int64_t total = after + 1;
    struct Case {
        const char* name;
        std::int64_t target;
    } cases[] = {{"end", total}, {"middle", 1 + after / 2}};
    int failed = 0;
    for (const auto& c : cases) {
        // A window on the terminal's clock holding `window` invoices around the target (those
        // past the journal's end cut off), its ends halfway between two invoices' times.
        const std::int64_t before = (window - 1) / 2, past = window - 1 - before;
        const std::int64_t firstIn = std::max<std::int64_t>(2, c.target - before);
        const std::int64_t lastIn = std::min(total, c.target + past);
        kvx::journal::WindowQuery q;
        q.after = 1;
        q.afterSignedAtMs = *recordedAt;
        q.fromMs = epochMs(sim.prefilledTime(firstIn)) - spacingMs / 2;
        q.toMs = epochMs(sim.prefilledTime(c.target)) + past * spacingMs + spacingMs / 2;

        std::vector<double> secs;
        Outcome r;
        for (std::int64_t i = 0; i < runs; ++i) {
            r = search(*agent.client, parts->prefix, q);
            secs.push_back(r.seconds);
        }
        const std::uint64_t n = static_cast<std::uint64_t>(after);
        const std::uint64_t w = static_cast<std::uint64_t>(lastIn - firstIn + 1);
        const std::uint64_t bound = 2 * floorLog2(n + 1) + w + 2;
        const bool right = r.window.first == static_cast<std::uint64_t>(firstIn) && r.window.count == w &&
                           r.window.journalEndsInside == (lastIn == total) && r.requests == r.window.lookups;
        if (!right || r.window.lookups > bound) {
            ++failed;
            std::fprintf(stderr, "journal_bench: %s: window %llu+%llu (ends inside: %d), %llu lookups, %llu requests; "
                                 "expected %lld+%llu within %llu lookups\n",
                         c.name, static_cast<unsigned long long>(r.window.first),
                         static_cast<unsigned long long>(r.window.count), r.window.journalEndsInside,
                         static_cast<unsigned long long>(r.window.lookups), static_cast<unsigned long long>(r.requests),
                         static_cast<long long>(firstIn), static_cast<unsigned long long>(w),
                         static_cast<unsigned long long>(bound));
        }
        std::printf("{\"case\":\"%s\",\"after\":%lld,\"target\":%lld,\"window\":%llu,\"lookups\":%llu,"
                    "\"requests\":%llu,\"bound\":%llu,\"seconds\":%.6f,\"min_seconds\":%.6f,\"runs\":%lld}\n",
                    c.name, static_cast<long long>(after), static_cast<long long>(c.target),
                    static_cast<unsigned long long>(w), static_cast<unsigned long long>(r.window.lookups),
                    static_cast<unsigned long long>(r.requests), static_cast<unsigned long long>(bound), median(secs),
                    *std::min_element(secs.begin(), secs.end()), static_cast<long long>(runs));
    }
    sim.stop();
    return failed ? 1 : 0;
}
