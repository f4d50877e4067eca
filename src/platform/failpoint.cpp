// The runtime of the fail points (common/failpoint.h): compiled into the test variant of
// the platform library only.
#include "common/failpoint.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/ascii.h"
#include "platform/durability.h"

namespace kvx::failpoint {

std::optional<Target> parseTarget(std::string_view text) {
    Target t;
    const auto hash = text.rfind('#');
    t.name = std::string(text.substr(0, hash));
    if (t.name.empty()) return std::nullopt;
    if (hash == std::string_view::npos) return t;
    const std::string_view digits = text.substr(hash + 1);
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    long n = 0;
    for (char c : digits) {
        if (!ascii::isDigit(c)) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < 1) return std::nullopt;
    t.hit = n;
    return t;
}

namespace {

// Settings a test gave that cannot be carried out end the process with this code, so that
// the test sees the mistake instead of a run that never stops where it meant.
constexpr int kBadSettings = 87;

[[noreturn]] void badSettings(const char* what, const char* value) {
    std::fprintf(stderr, "fail points: %s: '%s'\n", what, value);
    std::_Exit(kBadSettings);
}

struct Settings {
    std::optional<Target> target;
    bool powerLoss = false;
    std::FILE* trace = nullptr;
    std::mutex traceMu;
    std::atomic<long> hits{0};
};

Settings* load() {
    auto* s = new Settings;
    if (const char* v = std::getenv("KVX_FAILPOINT"); v && *v) {
        s->target = parseTarget(v);
        if (!s->target) badSettings("KVX_FAILPOINT is not <name> or <name>#<n>", v);
    }
    if (const char* v = std::getenv("KVX_FAILPOINT_MODE"); v && *v) {
        const std::string_view mode = v;
        if (mode == "powerloss")
            s->powerLoss = true;
        else if (mode != "kill")
            badSettings("KVX_FAILPOINT_MODE is neither kill nor powerloss", v);
    }
    if (const char* v = std::getenv("KVX_FAILPOINT_TRACE"); v && *v) {
        s->trace = std::fopen(v, "a");
        if (!s->trace) badSettings("KVX_FAILPOINT_TRACE cannot be opened for appending", v);
    }
    return s;
}

// Never destroyed: points may be reached while the process ends.
Settings& settings() {
    static Settings* s = load();
    return *s;
}

}  // namespace

void reached(const char* taggedName) noexcept {
    const char* name = taggedName + kTag.size();
    Settings& s = settings();
    if (s.trace) {
        std::lock_guard lk(s.traceMu);
        std::fputs(name, s.trace);
        std::fputc('\n', s.trace);
        std::fflush(s.trace);
    }
    if (!s.target || s.target->name != name) return;
    if (s.hits.fetch_add(1) + 1 != s.target->hit) return;
    std::fprintf(stderr, "fail point %s#%ld reached: the process ends (%s)\n", name, s.target->hit,
                 s.powerLoss ? "power loss" : "kill");
    if (s.powerLoss) platform::durability::powerCut();
    std::_Exit(kExitCode);
}

}  // namespace kvx::failpoint
