/*
 * Plays timed lists of actions against a real agent process and a simulated terminal in a
 * temporary folder, then judges whether a receipt was lost, signed twice, misfiled or sent out of
 * order. A list comes from a seed or from text; the runner performs it step by step, noting what
 * it dropped, when clocks and settings changed and when invoices were first seen archived. Once
 * the list ends it restores a healthy terminal, restarts the agent, waits for quiet and runs the
 * repair commands, and the judging depends on that order. It compares the files on disk with the
 * terminal's own record of requests and invoices. A failing list can be shrunk by running shorter
 * ones as long as one of the same invariants still breaks.
 */
#include "explorer/explorer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/testing.h"
#include "terminal-sim/sim.h"

// spawn() walks this array to hand the child the parent's environment with some variables
// replaced.
extern char** environ;

namespace kvx::explorer {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The same token and PIN go to the simulated terminal's options and into the config.ini that
// config() writes, so the two sides agree.
constexpr const char* kToken = "explorer-token-0123456789abcdef";
constexpr const char* kPin = "4321";

// ---------------------------------------------------------------------------------------
// Small helpers

std::string readAll(const fs::path& p) {
    // A missing or unreadable file gives an empty string rather than an error. Callers count on
    // that when they poll for status.json or look into a journal that may not exist yet.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the folder when needed and replaces the content in place, so a reader can meet a
// half-written file. Where that matters, as with a dropped receipt, the caller writes under
// another name and renames.
void writeAll(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<std::string> split(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

/// "R12~2.INP" -> "R12.INP": the name a receipt was dropped under.
std::string originalName(const std::string& filed) {
    // The first group is greedy, so just the last "~number" goes: "R1~2~3.INP" becomes "R1~2.INP".
    // A name without such a suffix comes back unchanged.
    static const std::regex alt(R"(^(.*)~[0-9]+(\.INP)$)");
    std::smatch m;
    if (std::regex_match(filed, m, alt)) return m[1].str() + m[2].str();
    return filed;
}

// The name must end in ".INP", which leaves out side files such as "R1.INP.error.txt", and hidden
// files are left out too. Every count of receipts in a folder goes through this test.
bool isInp(const std::string& name) { return name.size() > 4 && name.ends_with(".INP") && name[0] != '.'; }

// The item is the sole part that varies, so two receipts of one item are identical byte for byte.
// The judge rebuilds this text to prove that a file it finds is unchanged.
std::string receiptText(const std::string& item) { return "S;" + item + ";1.20;2;;;2;;3870000000017\nT;0\n"; }

/// The item a receipt's text or an invoice request names.
std::string itemOfText(const std::string& text) {
    // In "S;Item3;1.20" the next semicolon after position 2 is at 7, which gives the five
    // characters "Item3". Text of another form gives an empty string, which matches no dropped
    // item.
    if (!text.starts_with("S;")) return "";
    const auto end = text.find(';', 2);
    return end == std::string::npos ? "" : text.substr(2, end - 2);
}
// The name of the first item identifies the sale, since each receipt here has a single line. An
// empty result means that the request names no sale.
std::string itemOfRequest(const Json& invoiceRequest) {
    if (!invoiceRequest.is_object()) return "";
    auto items = invoiceRequest.find("items");
    if (items == invoiceRequest.end() || !items->is_array() || items->empty()) return "";
    return (*items)[0].value("name", std::string());
}
std::string itemOfBody(const std::string& body) {
    // With exceptions turned off, broken JSON parses to a discarded value that is no object, so a
    // malformed body yields an empty name instead of ending the run.
    Json j = Json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("invoiceRequest")) return "";
    return itemOfRequest(j["invoiceRequest"]);
}

// Uses the process's own time zone, which the setup action sets to the agent's. Before that the
// day could differ from the one the agent files under.
std::string localDate(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

/// Seconds from `t` to the next local midnight.
long secondsToMidnight(std::chrono::system_clock::time_point t) {
    // At 23:59:50 the result is 10, and at midnight itself it is 86400, the whole day to come.
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return 86400L - (tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec);
}

// ---------------------------------------------------------------------------------------
// A child process with its environment, working folder and output file.

class Proc {
public:
    // Kills a child that still runs and then reaps it, so that a run cut short leaves no process
    // behind. Both calls do nothing when there is no child.
    ~Proc() { kill(SIGKILL), wait(milliseconds(5000)); }

    // Starts the program with the given variables laid over the parent's environment and with both
    // output streams in one file. The return value tells whether the child exists; its exit is
    // learned through wait().
    bool spawn(const fs::path& exe, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env, const fs::path& cwd,
               const fs::path& out) {
        std::vector<std::string> argvS{exe.string()};
        argvS.insert(argvS.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer into argvS, so it has to be complete before they are taken; a later
        // insertion could move the strings. The same holds for envS and envp below.
        for (auto& a : argvS) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envS;
        // An inherited variable that the caller also sets is left out here and added once from
        // env. With both entries present, which one the child sees would depend on how it
        // searches.
        for (char** e = environ; *e; ++e) {
            const std::string_view kv = *e;
            const std::string_view name = kv.substr(0, kv.find('='));
            bool replaced = false;
            for (const auto& [k, v] : env) replaced = replaced || k == name;
            if (!replaced) envS.emplace_back(kv);
        }
        for (const auto& [k, v] : env) envS.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& kv : envS) envp.push_back(kv.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // File actions run in the child in the order added. The output is opened in append mode,
        // so the agent's successive starts gather in one file, and the folder changes last, after
        // the output path has been resolved from the parent's folder.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const std::string o = out.string();
        posix_spawn_file_actions_addopen(&fa, 1, o.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // After a failed spawn the content of pid_ is unspecified, and kill() and wait() treat a
        // positive value as a child of ours.
        if (rc != 0) pid_ = -1;
        return pid_ > 0;
    }

    /// The exit code (128 + signal for a signal), or nothing when the limit passed.
    std::optional<int> wait(milliseconds limit) {
        // Without a child the last known exit code is returned, so asking again after the end is
        // harmless. It is empty if no child was ever reaped.
        if (pid_ <= 0) return last_;
        // Polls so that a limit can apply. The child is checked before the clock, so even a limit
        // of zero looks once, which is what ended() relies on.
        const auto deadline = Clock::now() + limit;
        while (true) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                // A normal exit gives its own code, while death by SIGKILL, signal 9, gives 137.
                // Clearing pid_ just before keeps a number that the system may reuse from being
                // signalled later.
                last_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return last_;
            }
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    /// The exit code when the process has ended by now.
    std::optional<int> ended() { return pid_ > 0 ? wait(milliseconds(0)) : std::nullopt; }
    // The check matters because kill() with -1 would signal all processes this user may signal.
    void kill(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Stays true until wait() or ended() has reaped the child, even if the process has already
    // died.
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    // Outlives pid_, so the exit code can still be read after the child has been reaped.
    std::optional<int> last_;
};

// ---------------------------------------------------------------------------------------
// Kinds

const char* const kKindNames[] = {
    "drop", "drop-identical", "foreign-identical", "foreign-other", "kill", "stop", "start",
    "t-delay", "t-late", "t-drop-after", "t-drop-before", "t-5xx-after", "t-5xx", "t-down", "t-up", "t-pin",
    "t-element", "t-counter", "t-journal", "t-clock", "a-clock", "a-midnight",
    "reload-timeout", "reload-margin", "reload-wait", "reload-concurrent", "reload-processingdir",
    "reload-endpoint", "requeue", "repair", "requeue-killed", "repair-killed", "range-cut", "rotate",
};

// The actions a list may hold: the counted kinds' actions and "setup", "reload".
bool knownAction(const std::string& kind) {
    // A list says "reload timeout 2" or "foreign -", while the counted kinds are "reload-timeout"
    // and "foreign-other". These three words are therefore accepted besides the table.
    if (kind == "setup" || kind == "reload" || kind == "foreign") return true;
    for (const char* k : kKindNames)
        if (kind == k) return true;
    return false;
}

// The chosen string goes unchanged into KVX_FAILPOINT, so it has to match the name that the
// fail-point build of the agent knows.
const char* const kRequeuePoints[] = {"fs.rename-noreplace.after-rename#1", "fs.rename-noreplace.after-rename#2",
                                      "fs.rename-noreplace.before-source-sync#1"};
// The points for a repair that is to be killed. generate() picks among them evenly and puts the
// choice in front of the action's days.
const char* const kRepairPoints[] = {
    "fs.write-new.before-sync#1",          "fs.write-new.before-link#1",
    "fs.link.before-dir-sync#1",           "fs.write-new.before-link#2",
    "fs.link.before-dir-sync#2",           "fs.rename-noreplace.after-rename#1",
    "fs.rename-noreplace.before-source-sync#1", "fs.append.before-sync#1",
};

}  // namespace

// Built once from the table. The order is also the order in which describe() prints the counts.
const std::vector<std::string>& countedKinds() {
    static const std::vector<std::string> kinds(std::begin(kKindNames), std::end(kKindNames));
    return kinds;
}

// itemsSeen has to hold the state before this action. With Item1 already seen, "drop R2.INP Item1"
// counts as both drop and drop-identical; added too early, even a first drop would count as a
// copy.
std::vector<std::string> kindsOf(const Action& a, const std::set<std::string>& itemsSeen) {
    if (a.kind == "setup") return {};
    if (a.kind == "drop") {
        if (a.args.size() >= 2 && itemsSeen.count(a.args[1])) return {"drop", "drop-identical"};
        return {"drop"};
    }
    if (a.kind == "foreign") return {a.args.empty() || a.args[0] == "-" ? "foreign-other" : "foreign-identical"};
    if (a.kind == "reload") return {a.args.empty() ? "reload" : "reload-" + a.args[0]};
    if (a.kind == "requeue" || a.kind == "repair" || a.kind == "requeue-killed" || a.kind == "repair-killed") {
        // A range given: the days of a receipt may fall on both sides of it.
        const std::size_t fixed = a.kind.ends_with("-killed") ? 1 : 0;
        // The killed variants carry the fail point as their first argument, so there a range
        // starts at the second. "requeue 0" has 1 argument against 0 fixed ones and counts as
        // range-cut; "requeue-killed" with just its point does not.
        if (a.args.size() > fixed) return {a.kind, "range-cut"};
        return {a.kind};
    }
    return {a.kind};
}

// The text before the first colon names the invariant: "lost: 1 of 2 not found" gives "lost".
// shrink() compares these names, so rewording a prefix changes what counts as the same failure.
std::set<std::string> Report::brokenInvariants() const {
    std::set<std::string> out;
    for (const auto& v : violations) out.insert(v.substr(0, v.find(':')));
    return out;
}

// ---------------------------------------------------------------------------------------
// The list as text

std::string formatList(const ActionList& list, const std::vector<std::string>& header) {
    // One action per line, such as "250 drop R1.INP Item1", with the gap in milliseconds first.
    // Words are joined by single spaces, so an argument containing a space would not come back
    // from parseList() as one.
    std::string out;
    for (const auto& h : header) out += "# " + h + "\n";
    for (const auto& a : list) {
        out += fmt::format("{} {}", a.atMs, a.kind);
        for (const auto& arg : a.args) out += " " + arg;
        out += "\n";
    }
    return out;
}

// Reads what formatList() writes. One bad line rejects the whole list, since a run with an action
// missing would be a different test.
std::optional<ActionList> parseList(const std::string& text, std::string* error) {
    ActionList out;
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        auto words = split(line);
        // Blank lines and lines whose first word starts with "#" are skipped but still counted, so
        // the number in an error fits what an editor shows.
        if (words.empty() || words[0].starts_with("#")) continue;
        Action a;
        char* end = nullptr;
        a.atMs = std::strtoll(words[0].c_str(), &end, 10);
        // The word count is tested first because words[1] is read in the same condition. The time
        // must use up its whole word and must not be negative, so "12x" and "-5" are refused.
        if (words.size() < 2 || *end != '\0' || a.atMs < 0 || !knownAction(words[1])) {
            if (error) *error = fmt::format("line {}: not an action: {}", n, line);
            return std::nullopt;
        }
        a.kind = words[1];
        a.args.assign(words.begin() + 2, words.end());
        out.push_back(std::move(a));
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The generator: a model of what the run will be (the agent up or not, the settings in
// force, the terminal up or not) so that each draw makes sense where it falls.

ActionList generate(unsigned seed, const Limits& limits) {
    // All choices come from this one generator in a fixed order, so a seed gives the same list
    // again with the same standard library. Adding or removing a draw anywhere changes all that
    // follows it.
    std::mt19937 rng(seed);
    // Both ends are included, so an index into an array goes up to its size minus one.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto allowed = [&](const std::string& kind) { return !limits.excluded.count(kind); };

    // What the generator believes about the run at this place in the list. stoppedFor and downFor
    // count passes of the loop, not time, and rotatedWhileStopped limits a stop to one rotation.
    struct Model {
        bool running = true, termUp = true;
        int timeout = 2, margin = 3, slots = 1;
        bool wait = false;
        int procDir = 0, endpoint = 0;
        int receipts = 0, items = 0, foreignOthers = 0, elements = 0;
        int stoppedFor = 0, downFor = 0;
        bool rotatedWhileStopped = false;
    } m;
    m.timeout = pick(1, 2);
    m.margin = pick(1, 3);
    // One slot comes up half the time, two and four a quarter each. The strictest order rule
    // applies to a single slot, so it is drawn most.
    m.slots = chance(0.5) ? 1 : (chance(0.5) ? 2 : 4);
    m.wait = chance(0.4);
    const int backups = chance(0.5) ? 0 : 2;
    // In this POSIX notation the offset counts westward: "<+05>-5" is five hours ahead of UTC and
    // "<-03>3" three behind. The second entry has daylight saving rules.
    const char* zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "<+05>-5", "<-03>3"};
    const std::string tz = zones[pick(0, 3)];

    ActionList out;
    // The setup comes first with a gap of zero and carries all starting settings, so the list
    // alone is enough to repeat the run. shrink() relies on its being entry 0.
    out.push_back({0, "setup",
                   {fmt::format("timeout={}", m.timeout), fmt::format("margin={}", m.margin),
                    fmt::format("concurrent={}", m.slots), std::string("wait=") + (m.wait ? "yes" : "no"),
                    fmt::format("backups={}", backups), "tz=" + tz}});
    std::vector<std::string> items;

    // The first value is the gap after the action before, in milliseconds, not a time since the
    // start.
    auto add = [&](std::int64_t gap, std::string kind, std::vector<std::string> args = {}) {
        out.push_back({gap, std::move(kind), std::move(args)});
    };
    auto dropSome = [&](std::int64_t gap) {
        // One to three files: a new sale, sometimes as several identical copies, or a copy
        // of an earlier one.
        const int n = pick(1, 3);
        // The given gap goes to the first file and the others follow within 30 ms, so they arrive
        // as a burst. About 15 in 100 reuse an earlier item and some get a second copy at once.
        // Receipt numbers count up, so two drops of a generated list do not share a file name.
        for (int i = 0; i < n; ++i) {
            std::string item;
            if (!items.empty() && allowed("drop-identical") && chance(0.15)) item = items[pick(0, items.size() - 1)];
            else {
                item = fmt::format("Item{}", ++m.items);
                items.push_back(item);
            }
            add(i == 0 ? gap : pick(0, 30), "drop", {fmt::format("R{}.INP", ++m.receipts), item});
            if (allowed("drop-identical") && chance(0.1))
                add(pick(0, 30), "drop", {fmt::format("R{}.INP", ++m.receipts), item});
        }
    };
    // Days are offsets from the agent's today, -1 being yesterday, and become dates when the
    // action runs. An empty range leaves the days out of the command; half of the draws do that.
    auto range = [&]() -> std::vector<std::string> {
        if (!allowed("range-cut") || chance(0.5)) return {};
        switch (pick(0, 3)) {
        case 0: return {"0"};
        case 1: return {"-1", "-1"};
        case 2: return {"0", "0"};
        default: return {"-1", "0"};
        }
    };
    auto lateFits = [&] { return m.margin >= 1; };

    // Weighted draws for a running agent.
    struct Draw {
        const char* kind;
        double weight;
    };
    // Weights count relative to the sum of the allowed ones. They add up to 79.1, so with nothing
    // excluded a plain drop has about a third, 26 of 79.1. Starting, bringing the terminal up and
    // rotating are not here, because they depend on the model's state and are drawn separately.
    const Draw draws[] = {
        {"drop", 26},        {"foreign-identical", 3}, {"foreign-other", 2}, {"kill", 4},   {"stop", 3},
        {"t-delay", 3},      {"t-late", 4},            {"t-drop-after", 3},  {"t-drop-before", 2},
        {"t-5xx-after", 3},  {"t-5xx", 1},             {"t-down", 2},        {"t-pin", 2},  {"t-element", 0.7},
        {"t-counter", 0.7},  {"t-journal", 0.5},       {"t-clock", 3},       {"a-clock", 3}, {"a-midnight", 1},
        {"reload-timeout", 1}, {"reload-margin", 1.5}, {"reload-wait", 1},   {"reload-concurrent", 1},
        {"reload-processingdir", 0.7}, {"reload-endpoint", 1}, {"requeue", 2}, {"repair", 2},
        {"requeue-killed", 1}, {"repair-killed", 1},
    };

    // The extra one is the setup line. A pass may add several actions or none, so the list can end
    // somewhat longer than the limit.
    while (static_cast<int>(out.size()) < limits.steps + 1) {
        const std::int64_t gap = pick(100, 1200);
        // From the first pass after going down, the terminal returns with a chance of 3 in 10, and
        // on the fifth pass for certain. Without that bound a list could spend itself on an
        // unreachable terminal.
        if (!m.termUp && (++m.downFor > 4 || chance(0.3))) {
            add(gap, "t-up");
            m.termUp = true;
            continue;
        }
        // While the agent is down, just actions that make sense without it are drawn: drops that
        // will wait, commands, clock changes, one rotation and the start itself.
        if (!m.running) {
            ++m.stoppedFor;
            if (allowed("rotate") && !m.rotatedWhileStopped && chance(0.35)) {
                add(pick(0, 200), "rotate");
                m.rotatedWhileStopped = true;
                continue;
            }
            // From the fourth pass on the start is certain unless that pass went to the rotation,
            // so a stop stays short.
            if (m.stoppedFor > 3 || chance(0.5)) {
                add(pick(50, 500), "start");
                m.running = true;
                continue;
            }
            // If the drawn kind is excluded, the pass adds nothing and the loop goes round again.
            switch (pick(0, 4)) {
            case 0: dropSome(gap); break;
            case 1:
                if (allowed("requeue")) add(gap, "requeue", range());
                break;
            case 2:
                if (allowed("repair")) add(gap, "repair", range());
                break;
            case 3:
                if (allowed("a-clock")) add(gap, "a-clock", {std::to_string(chance(0.5) ? 0 : pick(-3600, 3600))});
                break;
            default:
                if (allowed("requeue-killed")) {
                    auto r = range();
                    // The fail point has to come before the days, since perform() takes the first
                    // argument as the point and the rest as the range.
                    r.insert(r.begin(), kRequeuePoints[pick(0, std::size(kRequeuePoints) - 1)]);
                    add(gap, "requeue-killed", r);
                }
            }
            continue;
        }
        double total = 0;
        for (const auto& d : draws)
            if (allowed(d.kind)) total += d.weight;
        // Walks the table taking weights off the drawn number until it reaches zero. With 27
        // drawn, drop leaves 1 and foreign-identical, at 3, goes below zero and is chosen.
        double x = std::uniform_real_distribution<double>(0, total)(rng);
        std::string kind;
        for (const auto& d : draws) {
            if (!allowed(d.kind)) continue;
            if ((x -= d.weight) <= 0) {
                kind = d.kind;
                break;
            }
        }
        // Reached when rounding leaves a remainder after the last entry, or when all the kinds in
        // the table are excluded.
        if (kind.empty()) kind = "drop";
        // A fault on the terminal is most often met by a receipt dropped right after it.
        auto thenDrop = [&] {
            if (chance(0.75)) dropSome(pick(20, 300));
        };
        if (kind == "drop") {
            dropSome(gap);
        } else if (kind == "foreign-identical") {
            // Another till can copy a sale only after there has been one, so this draw is given
            // up.
            if (items.empty()) continue;
            add(gap, "foreign", {items[pick(0, items.size() - 1)]});
        } else if (kind == "foreign-other") {
            add(gap, "foreign", {"-"});
        } else if (kind == "kill" || kind == "stop") {
            add(gap, kind);
            m.running = false;
            m.stoppedFor = 0;
            m.rotatedWhileStopped = false;
        } else if (kind == "t-delay") {
            // With a Timeout of 2 and a margin of 3 the delay lies between 2200 and 6500 ms, past
            // what the agent waits for. The fault acts after the handling, so the answer comes
            // late, not the signing.
            add(gap, kind, {std::to_string(m.timeout * 1000 + pick(200, 1000 * m.margin + 1500))});
            thenDrop();
        } else if (kind == "t-late") {
            if (!lateFits()) continue;
            // Signed after the Timeout, but within the margin the terminal promises.
            const int lo = m.timeout * 1000 + 200, hi = (m.timeout + m.margin) * 1000 - 500;
            // With a Timeout of 2 and a margin of 3 this draws from 2200 to 4500 ms: after the
            // agent gave up, and 500 ms short of the 5 seconds within which the terminal has to
            // sign.
            add(gap, kind, {std::to_string(pick(lo, std::max(lo, hi)))});
            const int dropGap = pick(20, 200);
            // Here the drop is not left to chance, because a late signing needs a request to act
            // on.
            dropSome(dropGap);
            // Moves a clock while the outcome may still be open. Terminal steps are in
            // milliseconds and agent steps in seconds, so -10000 and -10 both mean ten seconds
            // back.
            if (allowed("t-clock") && chance(0.4)) {
                const int steps[] = {-10000, 10000, -3600000, 3600000};
                add(pick(600, 1500), "t-clock", {std::to_string(steps[pick(0, 3)])});
            }
            if (allowed("a-clock") && chance(0.2)) {
                const int steps[] = {-10, 10, -3600, 3600};
                add(pick(300, 1500), "a-clock", {std::to_string(steps[pick(0, 3)])});
            }
        } else if (kind == "t-drop-after" || kind == "t-drop-before" || kind == "t-5xx-after" || kind == "t-5xx" ||
                   kind == "t-pin") {
            add(gap, kind);
            thenDrop();
        } else if (kind == "t-down") {
            if (!m.termUp) continue;
            add(gap, kind);
            m.termUp = false;
            m.downFor = 0;
            thenDrop();
        } else if (kind == "t-element") {
            add(gap, kind, {fmt::format("E{:07}", ++m.elements)});
            thenDrop();
        } else if (kind == "t-counter" || kind == "t-journal") {
            add(gap, kind);
            thenDrop();
        } else if (kind == "t-clock") {
            // The values are offsets from true time that replace the last one and do not add up,
            // so 0 puts the clock right again.
            const int steps[] = {-10000, 10000, -3600000, 3600000, 0, pick(-5000, 5000)};
            add(gap, kind, {std::to_string(steps[pick(0, 5)])});
        } else if (kind == "a-clock") {
            const int steps[] = {-10, 10, -3600, 3600, 0, pick(-120, 120)};
            add(gap, kind, {std::to_string(steps[pick(0, 5)])});
        } else if (kind == "a-midnight") {
            add(gap, kind, {std::to_string(pick(3, 12))});
            thenDrop();
        } else if (kind == "reload-timeout") {
            // The model follows the new value because later delays are computed from it; with the
            // old one they could miss the window they aim at.
            m.timeout = pick(1, 3);
            add(gap, "reload", {"timeout", std::to_string(m.timeout)});
        } else if (kind == "reload-margin") {
            m.margin = pick(1, 4);
            add(gap, "reload", {"margin", std::to_string(m.margin)});
        } else if (kind == "reload-wait") {
            m.wait = !m.wait;
            add(gap, "reload", {"wait", m.wait ? "yes" : "no"});
        } else if (kind == "reload-concurrent") {
            const int values[] = {1, 2, 4};
            add(gap, "reload", {"concurrent", std::to_string(values[pick(0, 2)])});
        } else if (kind == "reload-processingdir") {
            // Switches between the two folder names, starting from "processing", the default in
            // Settings.
            m.procDir = 1 - m.procDir;
            add(gap, "reload", {"processingdir", m.procDir ? "processing2" : "processing"});
        } else if (kind == "reload-endpoint") {
            // Both names reach the same simulated terminal on the same port; what changes is the
            // endpoint as written in the settings.
            m.endpoint = 1 - m.endpoint;
            add(gap, "reload", {"endpoint", m.endpoint ? "localhost" : "127.0.0.1"});
        } else if (kind == "requeue" || kind == "repair") {
            add(gap, kind, range());
        } else if (kind == "requeue-killed" || kind == "repair-killed") {
            auto r = range();
            if (kind == "requeue-killed") r.insert(r.begin(), kRequeuePoints[pick(0, std::size(kRequeuePoints) - 1)]);
            else r.insert(r.begin(), kRepairPoints[pick(0, std::size(kRepairPoints) - 1)]);
            add(gap, kind, r);
        }
    }
    // A list should not end with the terminal unreachable, so the last actions still get a chance
    // to be answered.
    if (!m.termUp) add(500, "t-up");
    return out;
}

// ---------------------------------------------------------------------------------------
// The run

namespace {

// The settings in force, as config() writes them. The setup action replaces the defaults and
// reload actions change single values; Timeout and margin are in seconds.
struct Settings {
    int timeout = 2, margin = 3, slots = 1, backups = 0;
    bool wait = false;
    std::string processingDir = "processing";
    std::string endpointHost = "127.0.0.1";
    std::string tz = "UTC0";
};

// One dropped file. Files of the same item cannot be told apart, so the judge counts them by item,
// while the order check goes by the single drop. Times are milliseconds since the run began.
struct Drop {
    std::string name, item;
    std::int64_t atMs = 0;
    bool whileStopped = false;
    bool nearStart = false;  // within the start-up pass's reach: its place is not known
};

// One life of the agent, open-ended while it lasts. The slots are those it started with; a reload
// does not change this record, and checkOrder() reads it as it stands.
struct AgentRun {
    std::int64_t startMs = 0, endMs = INT64_MAX;
    int slots = 1;
};

// A moment from which the invoice numbers the agent has learned may no longer help it. The
// installation counts as the first one, at time 0.
struct Disruption {
    std::int64_t atMs = 0;
    std::string what;
};

// Plays one list and is then used up, since go() moves the report out. What perform() records
// about drops, clocks and settings is the evidence that judge() later weighs the files and
// invoices against.
class Runner {
public:
    explicit Runner(const RunSettings& s) : s_(s) {}

    Report go(const ActionList& list) {
        t0_ = Clock::now();
        site_ = dir_.path();
        // The programs are copied into the site, so the agent and the operator's commands run from
        // the folder that also holds their config.ini.
        fs::copy_file(s_.agent, site_ / "kvxagent");
        // The fail-point build is optional. Without it the killed commands are refused in
        // perform() and do not show up in the counts.
        if (!s_.failpointAgent.empty() && fs::exists(s_.failpointAgent))
            fs::copy_file(s_.failpointAgent, site_ / "kvxagent-fp");
        fs::create_directories(site_ / "inbox");
        // The clock file has to exist before the agent starts, because env() points libfaketime at
        // it.
        writeAll(site_ / "faketime.rc", "+0\n");
        disruptions_.push_back({0, "installation"});

        termsim::Options opt;
        opt.token = kToken;
        opt.pin = kPin;
        sim_ = std::make_unique<termsim::TerminalSim>(opt);
        std::string err;
        // Without a terminal there is nothing to judge. The report carries the prefix "harness",
        // which keeps trouble of the test's own apart from a broken rule of the agent.
        if (!sim_->start(&err)) {
            rep_.violations.push_back("harness: the stand-in terminal did not start: " + err);
            return std::move(rep_);
        }
        port_ = sim_->port();

        std::int64_t last = 0;
        bool first = true;
        for (const Action& a : list) {
            // The gap counts from the real start of the previous action. If that began at 1000 ms
            // and took 800, a gap of 300 asks for 1300 when it is already 1800, so the next action
            // starts at once.
            const std::int64_t target = first ? a.atMs : last + a.atMs;
            first = false;
            const std::int64_t wait = target - nowMs();
            if (wait > 0) std::this_thread::sleep_for(milliseconds(wait));
            const std::int64_t started = nowMs();
            Action done = a;
            // Records the gap as it really was, 800 in the case above, so the performed list shows
            // the timing that led to the result.
            done.atMs = rep_.performed.empty() ? started : started - last;
            last = started;
            // An action that could not happen, such as a start while running, is neither counted
            // nor recorded.
            if (!perform(done)) continue;
            // The kinds are worked out before the item is marked as seen on the next line; the
            // other way round a first drop would count as a copy.
            for (const auto& k : kindsOf(a, itemsSeen_)) ++rep_.kinds[k];
            if (a.kind == "drop" && a.args.size() >= 2) itemsSeen_.insert(a.args[1]);
            rep_.performed.push_back(done);
            watch();
            if (rep_.violations.size() > 40) break;
        }
        // finish() has to come first: the judge expects the agent to be stopped and the files to
        // have come to rest.
        finish();
        judge();
        // The site lives in a temporary folder, so it is copied out here while it still exists.
        // Copying errors are swallowed and do not alter the verdict.
        if ((rep_.failed() || s_.keepAll) && !s_.keepDir.empty()) {
            std::error_code ec;
            fs::create_directories(s_.keepDir, ec);
            const fs::path to = s_.keepDir / fmt::format("site-{}", ::getpid());
            fs::remove_all(to, ec);
            fs::copy(site_, to, fs::copy_options::recursive, ec);
            rep_.notes.push_back("the site is kept in " + to.string());
        }
        return std::move(rep_);
    }

private:
    // Milliseconds on the steady clock since the run began. Clock actions do not touch it, so
    // drops, requests and signatures can all be compared on this one scale.
    std::int64_t nowMs() const {
        return std::chrono::duration_cast<milliseconds>(Clock::now() - t0_).count();
    }
    std::int64_t msOf(Clock::time_point t) const {
        return std::chrono::duration_cast<milliseconds>(t - t0_).count();
    }
    void violation(const std::string& what) { rep_.violations.push_back(what); }
    void note(const std::string& what) { rep_.notes.push_back(what); }

    // ---- the agent's surroundings

    std::string config() const {
        // The retry delay and the poll interval are kept at 1 to make runs short, and MaxSize=1
        // lets the rotate action push a journal over its limit with little data.
        return fmt::format(
            "[Paths]\nWatchDir={0}/inbox\nArchiveDir={0}/archive\nErrorDir={0}/error\nProcessingDir={0}/{1}\n"
            "[API]\nEndpoint=http://{2}:{3}/api/invoices\nBearerToken={4}\nPINCode={5}\nTimeout={6}\n"
            "LateSigningMargin={7}\nRetryDelay=1\n"
            "[Logging]\nFilePath={0}/agent.log\nConsole=no\nMaxSize=1\nMaxBackups={8}\n"
            "[Service]\nPollInterval=1\nMaxConcurrent={9}\nWaitForTerminal={10}\n",
            site_.string(), cur_.processingDir, cur_.endpointHost, port_, kToken, kPin, cur_.timeout, cur_.margin,
            cur_.backups, cur_.slots, cur_.wait ? "yes" : "no");
    }

    std::vector<std::pair<std::string, std::string>> env() const {
        // libfaketime shifts the wall clock by the offset in the file. Without its cache a changed
        // offset reaches a running agent, and the monotonic clock stays true, so timeouts last as
        // long as they should. Commands get the same variables and so the same today.
        return {{"LD_PRELOAD", s_.faketime.string()},
                {"FAKETIME_TIMESTAMP_FILE", (site_ / "faketime.rc").string()},
                {"FAKETIME_NO_CACHE", "1"},
                {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                {"TZ", cur_.tz}};
    }

    /// The agent's wall clock now.
    std::chrono::system_clock::time_point agentNow() const {
        // Works out what the agent's wall clock shows from the offset last written to the file,
        // without asking the agent.
        return std::chrono::system_clock::now() + std::chrono::seconds(agentOffset_);
    }
    std::string agentDay(int offsetDays) const { return localDate(agentNow() + std::chrono::hours(24 * offsetDays)); }

    // Lines of the agent's log written since the last look.
    void readLog() {
        const fs::path p = site_ / "agent.log";
        std::error_code ec;
        const auto size = static_cast<std::int64_t>(fs::file_size(p, ec));
        if (ec) return;
        // A file shorter than the place already read has been replaced by a new one, so reading
        // begins again at its start.
        if (size < logOffset_) logOffset_ = 0;  // set aside and started again
        if (size == logOffset_) return;
        std::ifstream in(p, std::ios::binary);
        in.seekg(logOffset_);
        std::string chunk(static_cast<std::size_t>(size - logOffset_), '\0');
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.resize(static_cast<std::size_t>(in.gcount()));
        // Takes whole lines only. If 120 bytes are new and the last line break is at index 99, the
        // offset moves on by 100 and the remaining 20 are read again once their line is complete.
        const auto lastBreak = chunk.rfind('\n');
        if (lastBreak == std::string::npos) return;
        chunk.resize(lastBreak + 1);
        logOffset_ += static_cast<std::int64_t>(chunk.size());
        std::istringstream lines(chunk);
        static const std::regex unknown(R"(Outcome of the submission of (\S+) unknown)");
        for (std::string l; std::getline(lines, l);) {
            // reload() waits for this counter to move as proof that the agent has taken the new
            // settings.
            if (l.find("Configuration reloaded successfully") != std::string::npos) ++reloads_;
            std::smatch m;
            // Receipts whose outcome was once unknown may rightly be overtaken by others, so the
            // order check leaves them out. They are kept under the name they were dropped with.
            if (std::regex_search(l, m, unknown)) leftOnce_.insert(originalName(m[1].str()));
        }
    }

    bool startAgent() {
        if (agent_.running()) return false;
        // An operator who moved the processing folder moves what it holds along.
        for (const auto& d : procDirs_) {
            // The agent is about to be told of one processing folder, so files left in earlier
            // ones have to move before it starts or nobody would pick them up. The lock file
            // stays, and a name present in both places is left where it is and noted.
            if (d == cur_.processingDir) continue;
            std::error_code ec;
            for (auto& e : fs::directory_iterator(site_ / d, ec)) {
                const std::string n = e.path().filename().string();
                if (n == ".kvxagent.lock" || !e.is_regular_file()) continue;
                const fs::path to = site_ / cur_.processingDir / n;
                fs::create_directories(to.parent_path());
                if (fs::exists(to)) {
                    note("harness: " + n + " is in both processing folders; left in " + d);
                    continue;
                }
                fs::rename(e.path(), to, ec);
            }
        }
        procDirs_.insert(cur_.processingDir);
        writeAll(site_ / "config.ini", config());
        std::error_code ec;
        // A status file from the last run already says "running" and would end the wait below
        // before the new process is ready.
        fs::remove(site_ / "status.json", ec);
        if (!agent_.spawn(site_ / "kvxagent", {}, env(), site_, site_ / "agent-output.txt")) {
            violation("harness: the agent could not be started");
            return false;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            if (readAll(site_ / "status.json").find("\"running\"") != std::string::npos) break;
            // An agent that dies while starting is reported with the end of its output, and
            // running_ stays false, so the following actions treat it as down.
            if (auto rc = agent_.ended()) {
                violation(fmt::format("agent ended: it ended at its start with exit code {}: {}", *rc, outputTail()));
                return false;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        running_ = true;
        startedMs_ = nowMs();
        // Opens the record of this life with the slots now set; agentGone() closes it.
        runs_.push_back({startedMs_, INT64_MAX, cur_.slots});
        atStart_ = cur_;
        // Receipts that waited in the inbox come in the start-up pass's order: by name.
        std::sort(pending_.begin(), pending_.end(),
                  [&](std::size_t a, std::size_t b) { return drops_[a].name < drops_[b].name; });
        // Names are compared as text, so R10.INP comes before R2.INP. Drops made while the agent
        // runs are added behind these, which makes order_ the arrival order for checkOrder().
        for (auto i : pending_) order_.push_back(i);
        pending_.clear();
        return true;
    }

    void agentGone() {
        running_ = false;
        if (!runs_.empty()) runs_.back().endMs = nowMs();
    }

    // The last 600 characters are enough to show why the agent ended without flooding the report.
    std::string outputTail() const {
        const std::string o = readAll(site_ / "agent-output.txt");
        return o.size() > 600 ? o.substr(o.size() - 600) : o;
    }

    bool stopAgent(bool kill) {
        if (!agent_.running()) return false;
        // A kill allows no tidying up, while SIGINT asks for an orderly end, which may take up to
        // 60 seconds. Only after SIGINT does the exit code matter: anything but 0 is a violation.
        agent_.kill(kill ? SIGKILL : SIGINT);
        auto rc = agent_.wait(std::chrono::seconds(kill ? 10 : 60));
        if (!rc) {
            // The hanging process is killed so that the run can go on and the next start is not
            // refused because the old child still counts as running.
            violation("stop: the agent did not end within 60 s of SIGINT");
            agent_.kill(SIGKILL);
            agent_.wait(std::chrono::seconds(10));
        } else if (!kill && *rc != 0) {
            violation(fmt::format("stop: the agent ended with exit code {} after SIGINT: {}", *rc, outputTail()));
        }
        agentGone();
        return true;
    }

    /// Runs one of the operator's commands to its end (or its fail point); its output.
    std::string command(const std::string& exe, std::vector<std::string> args, const std::string& point,
                        int* exitCode) {
        auto e = env();
        // The fail point travels in this command's environment alone, so the long-running agent is
        // not touched by it.
        if (!point.empty()) {
            e.emplace_back("KVX_FAILPOINT", point);
            e.emplace_back("KVX_FAILPOINT_MODE", "kill");
        }
        const fs::path out = site_ / fmt::format("command-{}.txt", ++commands_);
        Proc p;
        if (!p.spawn(site_ / exe, args, e, site_, out)) {
            violation("harness: " + exe + " could not be started");
            return "";
        }
        auto rc = p.wait(std::chrono::seconds(90));
        if (!rc) {
            violation(fmt::format("command: {} {} did not end within 90 s", exe, fmt::join(args, " ")));
            p.kill(SIGKILL);
            p.wait(std::chrono::seconds(5));
        }
        // A command that did not end in time is reported as -1, which an exit code or a signal
        // cannot give.
        if (exitCode) *exitCode = rc.value_or(-1);
        const std::string text = readAll(out);
        // What the operator's requeue put back into the inbox: brought back, out of its place.
        static const std::regex moved(R"(^  moved  \S+/(\S+) \()");
        // The pattern runs to the last slash, so "  moved  error/day/R7~2.INP (" yields R7~2.INP
        // and then R7.INP. Such a receipt has lost its place in the arrival order and checkOrder()
        // skips it.
        std::istringstream lines(text);
        for (std::string l; std::getline(lines, l);) {
            std::smatch m;
            if (std::regex_search(l, m, moved)) broughtBack_.insert(originalName(m[1].str()));
        }
        return text;
    }

    // Turns offsets into dates at the moment of use and by the agent's shifted clock, so a list
    // stays valid whatever day it is run on.
    std::vector<std::string> days(const std::vector<std::string>& rel) const {
        std::vector<std::string> out;
        for (const auto& r : rel) out.push_back(agentDay(std::atoi(r.c_str())));
        return out;
    }

    // Replaces the offset and remembers the highest one so far, which finish() returns to. The
    // sign is written out, as in "+3600" or "-10", because libfaketime reads a signed value as
    // relative.
    void setAgentOffset(long seconds) {
        agentOffset_ = seconds;
        maxAgentOffset_ = std::max(maxAgentOffset_, seconds);
        writeAll(site_ / "faketime.rc", fmt::format("{:+}\n", seconds));
    }

    /// Writes the settings and, for a running agent, waits until it has read them.
    void reload() {
        // Catches up with the log before taking the count; otherwise the line of an earlier reload
        // could pass for the one awaited.
        readLog();
        const int before = reloads_;
        writeAll(site_ / "config.ini", config());
        // A stopped agent needs no waiting: it reads the file when it starts.
        if (!running_) return;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline && reloads_ == before) {
            std::this_thread::sleep_for(milliseconds(20));
            readLog();
        }
    }

    /// The body another till would send for the sale: as this agent sent it when it did.
    std::string bodyFor(const std::string& item) {
        std::string any;
        for (const auto& r : sim_->requests()) {
            if (r.method != "POST" || r.target != "/api/invoices") continue;
            // A body already sent for this item is returned as it is, so the other till's sale is
            // its exact twin. Failing that, any earlier body or the template serves with the
            // item's name put in.
            if (itemOfBody(r.body) == item) return r.body;
            if (any.empty() && !itemOfBody(r.body).empty()) any = r.body;
        }
        Json j = Json::parse(any.empty() ? std::string(kTemplate) : any);
        j["invoiceRequest"]["items"][0]["name"] = item;
        return j.dump();
    }
    // Used until the agent has sent something. The amounts repeat those in receiptText(): two at
    // 1.2 make 2.4.
    static constexpr const char* kTemplate =
        R"({"invoiceRequest":{"invoiceType":"Normal","transactionType":"Sale","payment":[{"amount":2.4,)"
        R"("paymentType":"Cash"}],"items":[{"name":"-","gtin":"3870000000017","labels":["Е"],"totalAmount":2.4,)"
        R"("unitPrice":1.2,"quantity":2}],"cashier":"Agent"}})";

    // Builds a fault that hits one invoice submission and is then spent. What matters is
    // afterHandling: with it the request is handled and just the answer goes wrong, without it the
    // fault comes first. "t-delay" and "t-late" differ in nothing else.
    termsim::Fault fault(const std::string& kind, const std::vector<std::string>& args) const {
        termsim::Fault f;
        f.endpoint = "/api/invoices";
        f.method = "POST";
        f.count = 1;
        const int ms = args.empty() ? 0 : std::atoi(args[0].c_str());
        if (kind == "t-delay") {
            f.delayMs = ms;
            f.afterHandling = true;
        } else if (kind == "t-late") {
            f.delayMs = ms;
        } else if (kind == "t-drop-after") {
            f.drop = true;
            f.afterHandling = true;
        } else if (kind == "t-drop-before") {
            f.drop = true;
        } else if (kind == "t-5xx-after") {
            f.status = 500;
            f.body = R"({"message":"Internal error","statusCode":500})";
            f.afterHandling = true;
        } else if (kind == "t-5xx") {
            f.status = 503;
            f.body = R"({"message":"Busy","statusCode":503})";
        }
        return f;
    }

    // Carries out one action; false means that it did not take place, and go() then leaves it out
    // of the report. Whatever the judge needs to know later is noted here as it happens.
    bool perform(const Action& a) {
        const std::string& k = a.kind;
        // A missing argument reads as an empty string, so a short line in a handwritten list does
        // not reach past the end.
        auto arg = [&](std::size_t i) { return i < a.args.size() ? a.args[i] : std::string(); };
        if (k == "setup") {
            for (const auto& kv : a.args) {
                const auto eq = kv.find('=');
                const std::string key = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
                if (key == "timeout") cur_.timeout = std::atoi(v.c_str());
                else if (key == "margin") cur_.margin = std::atoi(v.c_str());
                else if (key == "concurrent") cur_.slots = std::atoi(v.c_str());
                else if (key == "wait") cur_.wait = v == "yes";
                else if (key == "backups") cur_.backups = std::atoi(v.c_str());
                else if (key == "tz") cur_.tz = v;
            }
            // The judge's days are the agent's: the same zone here.
            ::setenv("TZ", cur_.tz.c_str(), 1);
            ::tzset();
            // The longest window so far, in seconds, decides how long settle() waits. It does not
            // shrink again, because a receipt sent under the older, longer settings may still be
            // open.
            maxWindow_ = std::max(maxWindow_, cur_.timeout + cur_.margin);
            // The same sum in milliseconds with the time from which it holds: Timeout 2 and margin
            // 3 give 5000. judge() looks up here what applied when a request arrived.
            bounds_.emplace_back(nowMs(), (cur_.timeout + cur_.margin) * 1000);
            return startAgent();
        }
        if (k == "drop") {
            // For 2.5 seconds after a start the start-up pass may still be picking files up by
            // name, so a drop in that time has no definite place and is kept out of the order
            // check.
            Drop d{arg(0), arg(1), nowMs(), !running_, running_ && nowMs() - startedMs_ < 2500};
            // Written aside and renamed in, as a front end does, with the file time of the
            // till's clock, which is the agent's.
            const fs::path part = site_ / "inbox" / ("." + d.name + ".part");
            writeAll(part, receiptText(d.item));
            const auto t = agentNow();
            // The wall time is split into seconds and nanoseconds for the file times, which are
            // set before the rename so that the agent does not see the file with another time.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
            timespec times[2];
            times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
            times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
            ::utimensat(AT_FDCWD, part.c_str(), times, 0);
            std::error_code ec;
            // A rename within one folder is atomic, so the receipt appears under its name complete
            // or not at all.
            fs::rename(part, site_ / "inbox" / d.name, ec);
            if (ec) {
                violation("harness: cannot drop " + d.name + ": " + ec.message());
                return false;
            }
            drops_.push_back(d);
            // A running agent meets the receipt now, so its place is fixed. For a stopped one it
            // waits in pending_ until startAgent() sorts it in.
            if (running_) order_.push_back(drops_.size() - 1);
            else pending_.push_back(drops_.size() - 1);
            return true;
        }
        if (k == "foreign") {
            // "-" makes a sale of its own, named Theirs1, Theirs2 and so on, which matches no
            // dropped item. Any other argument is an item of this till and makes a twin.
            const std::string item = arg(0) == "-" ? fmt::format("Theirs{}", ++theirs_) : arg(0);
            // Another till's identical sale on a terminal the agent has not seen shared breaks
            // the rule's stated assumption: nothing in an invoice tells it from this till's own.
            if (arg(0) != "-" && readAll(site_ / "invoice-numbers.jsonl").find("\"shared\":true") == std::string::npos)
                unseenTwins_.insert(item);
            std::string refusal;
            // A refused sale left no invoice behind, so it is noted and not counted as performed.
            if (!sim_->signForeign(bodyFor(item), &refusal, "till 2")) {
                note("foreign sale refused: " + refusal);
                return false;
            }
            return true;
        }
        if (k == "kill" || k == "stop") return stopAgent(k == "kill");
        if (k == "start") return startAgent();
        if (k.starts_with("t-") && (k == "t-delay" || k == "t-late" || k == "t-drop-after" || k == "t-drop-before" ||
                                    k == "t-5xx-after" || k == "t-5xx")) {
            // The fault is armed and waits for the next submission, which may come much later than
            // this action.
            sim_->addFault(fault(k, a.args));
            return true;
        }
        if (k == "t-down") {
            if (!sim_->up()) return false;
            sim_->goDown();
            return true;
        }
        if (k == "t-up") {
            if (sim_->up()) return false;
            std::string err;
            if (!sim_->comeUp(&err)) violation("harness: the stand-in terminal did not come up: " + err);
            return true;
        }
        if (k == "t-pin") {
            sim_->lock();
            return true;
        }
        if (k == "t-element") {
            sim_->replaceSecurityElement(arg(0).empty() ? "E0000001" : arg(0));
            // Recorded with its time because numbers the agent learned earlier may not help it any
            // more. Until it learns a new one, the judge lets receipts be left to the operator.
            disruptions_.push_back({nowMs(), "a new security element"});
            return true;
        }
        if (k == "t-counter") {
            sim_->restartCounter();
            disruptions_.push_back({nowMs(), "a counter restart"});
            return true;
        }
        if (k == "t-journal") {
            sim_->replaceJournal();
            disruptions_.push_back({nowMs(), "a replaced journal"});
            return true;
        }
        if (k == "t-clock") {
            // The new offset replaces the old one. The highest is kept, since finish() sets the
            // terminal to it so that windows counted on its clock can run out.
            termOffsetMs_ = std::atoll(arg(0).c_str());
            maxTermOffsetMs_ = std::max(maxTermOffsetMs_, termOffsetMs_);
            sim_->setClockOffset(milliseconds(termOffsetMs_));
            return true;
        }
        if (k == "a-clock") {
            setAgentOffset(std::atol(arg(0).c_str()));
            return true;
        }
        if (k == "a-midnight") {
            // The agent's clock a few seconds before its next local midnight.
            const long before = std::max(1, std::atoi(arg(0).c_str()));
            // Counts from the true clock, not from the shifted one, as the offset replaces the
            // last. At 20:00:00 true time and with 5 seconds before, 14400 - 5 gives an offset of
            // 14395 and the agent reads 23:59:55.
            setAgentOffset(secondsToMidnight(std::chrono::system_clock::now()) - before);
            return true;
        }
        if (k == "reload") {
            const std::string key = arg(0), v = arg(1);
            Settings next = cur_;
            if (key == "timeout") next.timeout = std::atoi(v.c_str());
            else if (key == "margin") next.margin = std::atoi(v.c_str());
            else if (key == "wait") next.wait = v == "yes";
            else if (key == "concurrent") next.slots = std::atoi(v.c_str());
            else if (key == "processingdir") next.processingDir = v;
            else if (key == "endpoint") next.endpointHost = v;
            else return false;
            // A terminal told to sign late keeps within the time it promises for the next
            // request: lowered settings disarm what was armed for the old ones.
            if (next.timeout + next.margin < cur_.timeout + cur_.margin) sim_->clearFaults();
            // The settings take effect in the model before the file is written, because config()
            // reads them from cur_.
            cur_ = next;
            maxWindow_ = std::max(maxWindow_, cur_.timeout + cur_.margin);
            bounds_.emplace_back(nowMs(), (cur_.timeout + cur_.margin) * 1000);
            reload();
            // Both the old and the new folder stay on the list, so files still in the old one are
            // found by the judge and moved at the next start.
            if (key == "processingdir") procDirs_.insert(cur_.processingDir);
            return true;
        }
        if (k == "requeue" || k == "requeue-killed" || k == "repair" || k == "repair-killed") {
            const bool killed = k.ends_with("-killed");
            // What follows the fail point, if there is one, are the days.
            std::vector<std::string> rel(a.args.begin() + (killed ? 1 : 0), a.args.end());
            std::vector<std::string> args;
            if (k.starts_with("requeue")) args.push_back("requeue");
            else args = {"reconcile", "--journal", "--repair", "--out", (site_ / "reports").string()};
            for (const auto& d : days(rel)) args.push_back(d);
            if (!k.starts_with("requeue")) {
                // The dates go before the options.
                std::vector<std::string> ordered{"reconcile"};
                for (const auto& d : days(rel)) ordered.push_back(d);
                ordered.insert(ordered.end(), {"--journal", "--repair", "--out", (site_ / "reports").string()});
                args = ordered;
            }
            // Without the fail-point build the command would run to its end, which is another test
            // than the one asked for, so the action is refused.
            if (killed && s_.failpointAgent.empty()) return false;
            int rc = 0;
            command(killed ? "kvxagent-fp" : "kvxagent", args, killed ? arg(0) : "", &rc);
            // Exit code 2 is noted and not counted as a violation; whether receipts suffered is
            // for the judge to say from the files.
            if (rc == 2 && !killed) note(fmt::format("{} could not run (exit 2)", k));
            return true;
        }
        if (k == "rotate") {
            // The journal is padded from outside, so the agent must not be writing to it at the
            // time.
            if (running_) return false;
            // The next filing finds the journal over its size (MaxSize=1, in MiB) and sets
            // it aside itself, keeping as many as MaxBackups says. Empty lines hold nothing.
            const fs::path j = site_ / "filings.jsonl";
            std::ofstream out(j, std::ios::binary | std::ios::app);
            // One byte more than 1 MiB, 1048577, takes the file over the limit. filingLines()
            // skips the empty lines.
            const std::string pad(1024 * 1024 + 1, '\n');
            out.write(pad.data(), static_cast<std::streamsize>(pad.size()));
            return true;
        }
        violation("harness: unknown action " + k);
        return false;
    }

    /// What moved since the last step: the agent's health, its log, the archive.
    void watch() {
        if (running_) {
            // The one place where a death nobody asked for is noticed between actions. It is
            // reported once, because agentGone() clears running_ and a later start is possible
            // again.
            if (auto rc = agent_.ended()) {
                violation(fmt::format("agent ended: the agent ended by itself with exit code {}: {}", *rc,
                                      outputTail()));
                agentGone();
            }
        }
        readLog();
        observeArchive();
    }

    /// When each archived invoice was first seen archived: by then the agent knew its number.
    void observeArchive() {
        std::error_code ec;
        if (!fs::is_directory(site_ / "archive", ec)) return;
        for (auto& day : fs::directory_iterator(site_ / "archive", ec)) {
            if (!day.is_directory()) continue;
            for (auto& e : fs::directory_iterator(day.path(), ec)) {
                const std::string p = e.path().string();
                // An answer already recorded is not read again, so the first sighting stands.
                if (!p.ends_with(".INP.response.json") || seenAnswers_.count(p)) continue;
                Json j = Json::parse(readAll(p), nullptr, false);
                // A file caught half written does not parse and is not marked as seen, so the next
                // look tries it again.
                if (!j.is_object()) continue;
                seenAnswers_.insert(p);
                // The number alone is not enough, since a restarted counter can give it out a
                // second time; together with the signing time it identifies the invoice. judge()
                // builds the same key.
                const std::string key = j.value("invoiceNumber", "") + "|" + j.value("sdcDateTime", "");
                observed_.emplace(key, nowMs());
            }
        }
    }

    /// Names of INP files and the counts of submissions and invoices: what moves.
    std::string snapshot() {
        // Two equal snapshots mean that no receipt changed its place and that nothing was
        // submitted or signed in between. Repeated submissions count as movement, even when no
        // file moves.
        std::string s;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(site_, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string n = it->path().filename().string();
            if (isInp(n)) s += it->path().string() + "\n";
        }
        int posts = 0;
        for (const auto& r : sim_->requests()) posts += r.method == "POST";
        return s + fmt::format("{} {}", posts, sim_->invoices().size());
    }

    // Looks into all the processing folders used so far. A folder that does not exist holds
    // nothing and counts as empty.
    bool processingEmpty() {
        for (const auto& d : procDirs_) {
            std::error_code ec;
            for (auto& e : fs::directory_iterator(site_ / d, ec))
                if (isInp(e.path().filename().string())) return false;
        }
        return true;
    }

    bool inboxEmpty() {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(site_ / "inbox", ec))
            if (isInp(e.path().filename().string())) return false;
        return true;
    }

    /// Waits until nothing has moved for longer than a window, the inbox empty.
    /// With `full`, long enough for any window to end; else, once the processing folders
    /// are empty, a short quiet suffices (nothing is open that a window could still decide).
    void settle(const char* when, bool full) {
        // With a longest window of 5 seconds, quiet has to last more than 8 seconds and the whole
        // wait is given up after 100.
        const auto window = std::chrono::seconds(maxWindow_ + 3);
        const auto limit = Clock::now() + std::chrono::seconds(90 + 2 * maxWindow_);
        std::string last = snapshot();
        auto since = Clock::now();
        while (Clock::now() < limit) {
            std::this_thread::sleep_for(milliseconds(250));
            watch();
            const std::string now = snapshot();
            // Any movement starts the quiet time anew, so the wait ends a full window after the
            // last change and not after the first.
            if (now != last) {
                last = now;
                since = Clock::now();
            } else if (inboxEmpty() &&
                       Clock::now() - since > (full || !processingEmpty() ? window : std::chrono::seconds(2))) {
                return;
            }
        }
        // Running out of time is only noted here. If receipts are stuck, the judge finds them
        // where they are.
        note(fmt::format("still moving {} after {} s", when, 90 + 2 * maxWindow_));
    }

    void finish() {
        // A healthy terminal, the agent started afresh (moved processing folders followed),
        // run until nothing moves; then the operator's requeue and repair once more.
        endMs_ = nowMs();
        // What the last actions set going runs its course first.
        if (running_) settle("after the last action", true);
        // Faults that no request has met yet would otherwise hit the final round, which is meant
        // to see a healthy terminal.
        sim_->clearFaults();
        // Clocks set back may hold a verdict back by as much as they went back: both are
        // put at the latest they showed, as a time server would, so that every window the
        // wall clocks count has passed once its real time has.
        if (agentOffset_ < maxAgentOffset_) setAgentOffset(maxAgentOffset_);
        // The maximum starts at 0, so a clock that was only ever set back returns to true time.
        if (termOffsetMs_ < maxTermOffsetMs_) sim_->setClockOffset(milliseconds(maxTermOffsetMs_));
        if (!sim_->up()) {
            std::string err;
            if (!sim_->comeUp(&err)) violation("harness: the stand-in terminal did not come up: " + err);
        }
        // Stopping is a no-op if the agent is already down. The fresh start also brings along the
        // files of earlier processing folders and reads the last settings.
        stopAgent(false);
        startAgent();
        settle("before the last requeue", true);
        int rc = 0;
        // The requeue goes first, so what it puts back into the inbox can still be signed and
        // archived before the repair looks at the archive and the journal.
        command("kvxagent", {"requeue"}, "", &rc);
        settle("after the last requeue", false);
        // Day folders are named year first, so the set's text order is also their order in time,
        // and its first and last entries span all days present.
        std::set<std::string> dayNames;
        for (const char* root : {"archive", "error"}) {
            std::error_code ec;
            for (auto& e : fs::directory_iterator(site_ / root, ec))
                if (e.is_directory()) dayNames.insert(e.path().filename().string());
        }
        if (!dayNames.empty())
            command("kvxagent", {"reconcile", *dayNames.begin(), *dayNames.rbegin(), "--journal", "--repair", "--out",
                                 (site_ / "reports").string()},
                    "", &rc);
        settle("after the last repair", false);
        stopAgent(false);
        // The full log is read only now that the agent has ended and nothing is added any more.
        readWholeLog();
    }

    void readWholeLog() {
        // Goes through all the log files, including those set aside between two looks of
        // readLog(). Names land in a set, so finding one twice changes nothing.
        static const std::regex unknown(R"(Outcome of the submission of (\S+) unknown)");
        std::error_code ec;
        for (auto& e : fs::directory_iterator(site_, ec)) {
            const std::string n = e.path().filename().string();
            if (!n.starts_with("agent") || n.find(".log") == std::string::npos) continue;
            std::istringstream lines(readAll(e.path()));
            for (std::string l; std::getline(lines, l);) {
                std::smatch m;
                if (std::regex_search(l, m, unknown)) leftOnce_.insert(originalName(m[1].str()));
            }
        }
    }

    // ---- the judge

    struct Placed {
        std::string place;  // inbox, processing, archive, error
        fs::path path;
        std::string name;
    };

    /// The last line of the filing journal for each "<dir>/<name>".
    std::map<std::string, Json> filingLines() {
        // Files set aside are read in name order and the current one last. Later lines overwrite
        // earlier ones, so what remains for a receipt is the last thing the journal says of it.
        std::vector<std::string> files;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(site_, ec)) {
            const std::string n = e.path().filename().string();
            if (n.starts_with("filings-") && n.ends_with(".jsonl")) files.push_back(n);
        }
        std::sort(files.begin(), files.end());
        files.push_back("filings.jsonl");
        std::map<std::string, Json> out;
        for (const auto& f : files) {
            std::istringstream lines(readAll(site_ / f));
            for (std::string l; std::getline(lines, l);) {
                if (l.empty()) continue;
                // A line cut off by a kill does not parse and is passed over, and the previous
                // line for that file stays valid.
                Json j = Json::parse(l, nullptr, false);
                if (!j.is_object()) continue;
                out[j.value("dir", "") + "/" + j.value("name", "")] = j;
            }
        }
        return out;
    }

    // What the error folder claims about a receipt. The first class denies that an invoice exists,
    // the second reports a failure, and the third leaves the question to the operator. judge()
    // checks each claim against the terminal's own list.
    enum class ErrorClass { CertainlyUnsigned, Failed, Unknown };

    ErrorClass classify(const Placed& p, const std::map<std::string, Json>& lines) {
        // The journal's line is asked first and the reason file just when there is none. The
        // journal's "unsigned" mark settles the matter whatever the cause, and a cause not listed
        // here counts as unknown.
        if (auto it = lines.find(p.path.parent_path().string() + "/" + p.name); it != lines.end()) {
            const Json& j = it->second;
            const std::string cause = j.value("cause", "");
            if (j.value("unsigned", false) || cause == "not-ready" || cause == "file-not-ready" ||
                cause == "never-sent" || cause == "pin-refused" || cause == "not-signed")
                return ErrorClass::CertainlyUnsigned;
            if (cause == "refused" || cause == "server-error" || cause == "parse-error" || cause == "not-a-receipt")
                return ErrorClass::Failed;
            return ErrorClass::Unknown;
        }
        // No line (the journal lost it): what the reason file says.
        const std::string reason = readAll(p.path.string() + ".error.txt");
        // These are the phrases of the reason file that stand for an unsigned receipt. Any other
        // text gives Unknown, which claims the least.
        if (reason.find("the invoice was not signed") != std::string::npos ||
            reason.find("Reason: POS terminal not ready") != std::string::npos ||
            reason.find("Reason: File not ready after timeout") != std::string::npos ||
            reason.find("Reason: PIN unlock failed") != std::string::npos)
            return ErrorClass::CertainlyUnsigned;
        return ErrorClass::Unknown;
    }

    void judge() {
        // Works by item: it counts the files, the invoices and the claims made for each sale and
        // tests whether they can be true together. Receipts with the same text are
        // interchangeable, so they are judged as a group.
        const auto invoices = sim_->invoices();
        const auto requests = sim_->requests();
        rep_.signedInvoices = 0;
        std::map<std::string, int> groupSize;
        for (const auto& d : drops_) ++groupSize[d.item];
        rep_.receipts = static_cast<int>(drops_.size());

        // Where every receipt is.
        std::vector<Placed> placed;
        // Takes receipts alone, without side files. A folder that was never created adds nothing.
        auto collect = [&](const std::string& place, const fs::path& dir) {
            std::error_code ec;
            for (auto& e : fs::directory_iterator(dir, ec)) {
                const std::string n = e.path().filename().string();
                if (e.is_regular_file() && isInp(n)) placed.push_back({place, e.path(), n});
            }
        };
        collect("inbox", site_ / "inbox");
        for (const auto& d : procDirs_) collect("processing", site_ / d);
        for (const char* root : {"archive", "error"}) {
            std::error_code ec;
            for (auto& day : fs::directory_iterator(site_ / root, ec))
                if (day.is_directory()) collect(root, day.path());
        }
        const auto lines = filingLines();

        struct Group {
            int found = 0, archived = 0, processing = 0, inbox = 0, certainlyUnsigned = 0, failed = 0, unknown = 0;
            int own = 0, foreign = 0;
            std::vector<std::string> where;
        };
        std::map<std::string, Group> groups;
        std::map<std::string, std::string> archivedBy;  // invoice key -> file
        for (const auto& p : placed) {
            const std::string text = readAll(p.path);
            const std::string item = itemOfText(text);
            // A file counts only if its item was dropped and its text is the original to the byte.
            // Anything else is reported and left out of the sums.
            if (!groupSize.count(item) || text != receiptText(item)) {
                violation("lost or changed: a file that is no dropped receipt: " + p.path.string());
                continue;
            }
            Group& g = groups[item];
            ++g.found;
            g.where.push_back(p.place + "/" + p.name);
            if (p.place == "inbox") ++g.inbox;
            else if (p.place == "processing") ++g.processing;
            else if (p.place == "archive") {
                ++g.archived;
                ++rep_.archived;
                Json answer = Json::parse(readAll(p.path.string() + ".response.json"), nullptr, false);
                if (!answer.is_object()) {
                    violation("archived without its answer: " + p.path.string());
                    continue;
                }
                const std::string number = answer.value("invoiceNumber", "");
                const std::string sdc = answer.value("sdcDateTime", "");
                const termsim::SignedInvoice* inv = nullptr;
                // Number and signing time must both match, as a restarted counter may have used
                // the number before.
                for (const auto& i : invoices)
                    if (i.invoiceNumber == number && i.response.value("sdcDateTime", "") == sdc) inv = &i;
                if (!inv) {
                    violation(fmt::format("archived with another's invoice: {} carries invoice {} ({}), which the "
                                          "terminal never signed",
                                          p.name, number, sdc));
                    continue;
                }
                // A twin from a till that the agent could not know of carries nothing to tell it
                // by, so this case is noted. Any other foreign invoice on an archived receipt is a
                // violation.
                if (inv->foreign && unseenTwins_.count(item))
                    note(fmt::format("archived with another till's identical invoice, signed while the agent had "
                                     "not seen another till on the terminal (outside the rule's assumption): {} "
                                     "({}) carries invoice {} ({})",
                                     p.name, item, number, inv->till));
                else if (inv->foreign)
                    violation(fmt::format("archived with another's invoice: {} ({}) carries invoice {}, signed for "
                                          "another till ({})",
                                          p.name, item, number, inv->till));
                else if (itemOfRequest(inv->request) != item)
                    violation(fmt::format("archived with another's invoice: {} ({}) carries invoice {}, signed for {}",
                                          p.name, item, number, itemOfRequest(inv->request)));
                const std::string key = number + "|" + sdc;
                // emplace() leaves an existing entry alone, so the message can name the file that
                // carried the invoice first.
                if (auto [it, fresh] = archivedBy.emplace(key, p.path.string()); !fresh)
                    violation(fmt::format("invoice archived twice: invoice {} is archived for {} and {}", number,
                                          it->second, p.path.string()));
            } else {
                ++rep_.errored;
                switch (classify(p, lines)) {
                case ErrorClass::CertainlyUnsigned: ++g.certainlyUnsigned; break;
                case ErrorClass::Failed: ++g.failed; break;
                case ErrorClass::Unknown: ++g.unknown; break;
                }
            }
        }
        for (const auto& inv : invoices) {
            const std::string item = itemOfRequest(inv.request);
            if (inv.foreign) {
                ++rep_.foreignInvoices;
                // Foreign invoices are counted for a group that exists but do not create one,
                // since a sale of the other till alone has no receipt here.
                if (groups.count(item)) ++groups[item].foreign;
                continue;
            }
            ++rep_.signedInvoices;
            if (!groupSize.count(item)) {
                violation("signed twice: the terminal signed an invoice for no dropped receipt: " + item);
                continue;
            }
            // The comparison with the number of receipts comes further down; here the terminal's
            // signatures are simply added up.
            ++groups[item].own;
        }

        // The rules that may leave a receipt to the operator.
        std::map<std::string, std::int64_t> firstPost;
        for (const auto& r : requests) {
            if (r.method != "POST" || r.target != "/api/invoices") continue;
            const std::string item = itemOfBody(r.body);
            if (!item.empty() && !firstPost.count(item)) firstPost[item] = msOf(r.receivedAt);
        }
        std::map<std::string, std::int64_t> firstDrop;
        for (const auto& d : drops_)
            if (!firstDrop.count(d.item)) firstDrop[d.item] = d.atMs;
        bool anyForeign = false;
        std::set<std::string> itemsSigned;
        for (const auto& inv : invoices) {
            anyForeign = anyForeign || inv.foreign;
            itemsSigned.insert(itemOfRequest(inv.request));
        }
        // When the agent knew a number of the terminal again after each disruption: the
        // first invoice signed after it that was seen archived.
        auto learned = [&](const Disruption& d) {
            // Stays at the maximum if no invoice signed after the disruption was ever seen
            // archived; the excuse then lasts to the end of the run.
            std::int64_t t = INT64_MAX;
            for (const auto& inv : invoices) {
                if (inv.foreign || msOf(inv.signedAt) < d.atMs) continue;
                auto it = observed_.find(inv.invoiceNumber + "|" + inv.response.value("sdcDateTime", ""));
                if (it != observed_.end()) t = std::min(t, it->second);
            }
            return t;
        };
        std::vector<std::pair<Disruption, std::int64_t>> windows;
        for (const auto& d : disruptions_) windows.emplace_back(d, learned(d));
        auto allowedBy = [&](const std::string& item) -> std::string {
            // Says why a receipt may be left to the operator; an empty string means that no rule
            // allows it. Another till's invoice on the terminal excuses just those items for which
            // something was signed.
            if (anyForeign && itemsSigned.count(item)) return "a match on a terminal seen shared";
            // Whichever came first, the drop or the first submission, is the time that counts for
            // the item.
            const std::int64_t first = firstPost.count(item) ? std::min(firstPost[item], firstDrop[item])
                                                             : firstDrop[item];
            // With a disruption at 9000 ms and a number learned at 12000, an item first seen at
            // 11000 is excused and one at 13000 is not. One at 4000 is excused too, because it may
            // still have been open when the disruption came.
            for (const auto& [d, until] : windows)
                if (first <= until) return d.what == "installation" ? "no number known yet" : d.what;
            return "";
        };

        // The margin is the rule's assumption: a terminal that signs later than Timeout +
        // LateSigningMargin after a request arrived breaks it (a loaded machine can delay the
        // stand-in's handling past what it was told). The bound in force is the largest of the
        // settings of the seconds before the arrival (a reload takes about a second to apply).
        std::set<std::string> signedLate;
        for (const auto& inv : invoices) {
            if (inv.foreign) continue;
            std::optional<std::int64_t> arrived;
            // A retry can send the same body again. The loop keeps the last matching arrival
            // before the signing, the one the signature answers.
            for (const auto& r : requests)
                if (r.method == "POST" && r.target == "/api/invoices" && r.body == inv.requestBody &&
                    msOf(r.receivedAt) <= msOf(inv.signedAt))
                    arrived = msOf(r.receivedAt);
            if (!arrived) continue;
            std::int64_t bound = 0;
            for (std::size_t i = 0; i < bounds_.size(); ++i) {
                const std::int64_t from = bounds_[i].first;
                const std::int64_t until = i + 1 < bounds_.size() ? bounds_[i + 1].first : INT64_MAX;
                // Suppose 5000 applies from 0 and 3000 from 10000. For an arrival at 12000 the
                // first span still counts, as 10000 is not below 9000, and the bound is 5000. At
                // 13500 it no longer does and the bound is 3000.
                if (from <= *arrived && until >= *arrived - 3000) bound = std::max(bound, bounds_[i].second);
            }
            if (bound > 0 && msOf(inv.signedAt) - *arrived > bound) signedLate.insert(itemOfRequest(inv.request));
        }

        for (const auto& [item, size] : groupSize) {
            // The lookup creates an empty group for an item of which no file was found, so a
            // wholly lost receipt is reported as well.
            Group& g = groups[item];
            const std::string where = fmt::format("{} ({} receipt{}: {})", item, size, size > 1 ? "s" : "",
                                                  fmt::join(g.where, ", "));
            if (g.found < size) violation(fmt::format("lost: {} of {} not found; {}", size - g.found, size, where));
            if (g.found > size) violation(fmt::format("in two places: {} files for {} receipts; {}", g.found, size, where));
            if (g.inbox > 0) violation("lost: never filed, still in the inbox: " + where);
            // What the terminal broke itself, by signing after the margin, is noted, not counted.
            const auto judge = [&](const std::string& what) {
                if (signedLate.count(item))
                    note(what + " (the terminal signed a request of it later than the margin after it arrived: "
                                "outside the rule's assumption)");
                else
                    violation(what);
            };
            // The three tests go from the plainest contradiction to the subtlest, and only the
            // first that applies is reported.
            if (g.own > size) judge(fmt::format("signed twice: {} invoices for {}", g.own, where));
            else if (g.own > size - g.certainlyUnsigned)
                judge(fmt::format("not signed while signed: {} invoices, {} in the error folder as not signed; {}",
                                  g.own, g.certainlyUnsigned, where));
            else if (g.own - g.archived > g.processing + g.unknown)
                judge(fmt::format("filed as failed while signed: {} invoices, {} archived, {} filed as failed; {}",
                                  g.own, g.archived, g.failed, where));
            // Still in processing or filed as unknown both leave the decision to a person, which
            // is acceptable if allowedBy() can give a reason.
            const int left = g.processing + g.unknown;
            rep_.kept += g.processing;
            if (left > 0) {
                const std::string why = allowedBy(item);
                if (why.empty())
                    violation(fmt::format("left to the operator outside the rules: {} kept or filed with an unknown "
                                          "outcome; {}",
                                          left, where));
                else
                    note(fmt::format("left to the operator ({}): {}", why, where));
            }
        }
        // The two checks below do not depend on the sums above: one looks at times, the other at
        // leftover files.
        checkOrder(invoices, requests, groupSize, allowedBy);
        checkStrays();
    }

    void checkOrder(const std::vector<termsim::SignedInvoice>& invoices,
                    const std::vector<termsim::RecordedRequest>& requests, const std::map<std::string, int>& groupSize,
                    const std::function<std::string(const std::string&)>& allowedBy) {
        // Each receipt's first submission and first invoice.
        std::map<std::string, std::int64_t> firstPost, firstSigned;
        for (const auto& r : requests) {
            if (r.method != "POST" || r.target != "/api/invoices") continue;
            const std::string item = itemOfBody(r.body);
            if (!item.empty() && !firstPost.count(item)) firstPost[item] = msOf(r.receivedAt);
        }
        for (const auto& inv : invoices) {
            const std::string item = itemOfRequest(inv.request);
            if (!inv.foreign && !firstSigned.count(item)) firstSigned[item] = msOf(inv.signedAt);
        }
        // The slots of the last run that began by then. Before the first run its value serves as
        // well, and without any run it is 1.
        auto slotsAt = [&](std::int64_t t) {
            int n = runs_.empty() ? 1 : runs_.front().slots;
            for (const auto& r : runs_)
                if (r.startMs <= t) n = r.slots;
            return n;
        };
        // The receipts whose place the rules keep: each alone of its kind, never brought back
        // from the error folder, never left to the operator.
        std::vector<std::size_t> eligible;  // places in the arrival order
        for (std::size_t pos = 0; pos < order_.size(); ++pos) {
            const Drop& d = drops_[order_[pos]];
            // Any of these conditions gives a receipt a good reason to be out of turn or makes its
            // place uncertain. At least one submission is needed, as there is nothing to compare
            // otherwise.
            if (groupSize.at(d.item) != 1 || d.nearStart || broughtBack_.count(d.name) || leftOnce_.count(d.name) ||
                !allowedBy(d.item).empty() || !firstPost.count(d.item))
                continue;
            eligible.push_back(pos);
        }
        // One early mix-up can upset many pairs, so reports stop at about five.
        int reported = 0;
        for (std::size_t a = 0; a < eligible.size() && reported < 5; ++a) {
            for (std::size_t b = a + 1; b < eligible.size() && reported < 5; ++b) {
                const Drop& q = drops_[order_[eligible[a]]];
                const Drop& r = drops_[order_[eligible[b]]];
                const int n = slotsAt(firstPost[r.item]);
                // Receipts closer together than the number of slots may be in work at once and
                // overtake each other. With 2 slots, places 4 and 5 may swap, but 6 must not be
                // sent before 4. The places count all arrivals, including those left out here.
                if (eligible[b] - eligible[a] >= static_cast<std::size_t>(n) && firstPost[q.item] > firstPost[r.item]) {
                    violation(fmt::format("order: {} (arrived {}.) was sent {} ms before {} (arrived {}.) with {} "
                                          "slot{}",
                                          r.name, eligible[b] + 1, firstPost[q.item] - firstPost[r.item], q.name,
                                          eligible[a] + 1, n, n > 1 ? "s" : ""));
                    ++reported;
                }
                // With a single slot in both runs there is no overlap at all, so the signatures
                // too must follow the arrival order.
                if (n == 1 && slotsAt(firstPost[q.item]) == 1 && firstSigned.count(q.item) &&
                    firstSigned.count(r.item) && firstSigned[q.item] > firstSigned[r.item]) {
                    violation(fmt::format("order: {} (arrived {}.) was signed before {} (arrived {}.) with 1 slot",
                                          r.name, eligible[b] + 1, q.name, eligible[a] + 1));
                    ++reported;
                }
            }
        }
    }

    void checkStrays() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(site_, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            const std::string p = it->path().string();
            const std::string name = it->path().filename().string();
            // Temporary names exist only while a file is being written; after an orderly stop one
            // that remains was forgotten.
            if (name.find(".tmp-") != std::string::npos) violation("stray file: a temporary file left: " + p);
            for (const char* side : {".response.json", ".receipt.txt", ".error.txt"}) {
                const std::string s = side;
                // Cutting the ending off must give a file that exists: "R3.INP.error.txt" needs
                // "R3.INP" beside it. The link itself is looked at and not its target, so a
                // dangling link still counts as present.
                if (name.size() > s.size() && name.ends_with(s) && name.find(".INP") != std::string::npos &&
                    !fs::exists(fs::symlink_status(p.substr(0, p.size() - s.size()), ec)))
                    violation("stray file: a side file without its receipt: " + p);
            }
        }
    }

    RunSettings s_;
    Report rep_;
    // Members are destroyed in reverse order, so agent_, declared further down, is killed and
    // reaped before the terminal and this folder go away.
    kvx::testing::TempDir dir_;
    fs::path site_;
    std::unique_ptr<termsim::TerminalSim> sim_;
    int port_ = 0;
    Proc agent_;
    // Zero point of all the millisecond times recorded in a run.
    Clock::time_point t0_;
    Settings cur_, atStart_;
    bool running_ = false;
    std::int64_t startedMs_ = 0, endMs_ = 0;
    long agentOffset_ = 0, maxAgentOffset_ = 0;
    std::int64_t termOffsetMs_ = 0, maxTermOffsetMs_ = 0;
    // In seconds, while bounds_ holds milliseconds.
    int maxWindow_ = 0;
    int theirs_ = 0, commands_ = 0, reloads_ = 0;
    std::int64_t logOffset_ = 0;
    // Grows and does not shrink, so a receipt left in a folder no longer configured is still
    // found.
    std::set<std::string> procDirs_{"processing"};
    std::set<std::string> itemsSeen_;
    std::set<std::string> unseenTwins_;
    std::vector<std::pair<std::int64_t, std::int64_t>> bounds_;  // (from, Timeout + margin in ms)  // sales another till signed identically before the agent saw it
    std::vector<Drop> drops_;
    // Both hold indexes into drops_. A drop is in one or the other: waiting for a start, or in its
    // place in the arrival order.
    std::vector<std::size_t> order_, pending_;
    std::vector<AgentRun> runs_;
    std::vector<Disruption> disruptions_;
    // The first two hold names as dropped, without the "~2" of a later filing, so they can be
    // compared with Drop::name.
    std::set<std::string> broughtBack_, leftOnce_, seenAnswers_;
    // Key is the invoice number and signing time, value the moment it was first seen archived.
    std::map<std::string, std::int64_t> observed_;
};

}  // namespace

// A new runner each time, so nothing carries over from one run to the next except the process's
// time zone, which the setup sets again.
Report run(const ActionList& list, const RunSettings& settings) {
    Runner r(settings);
    return r.go(list);
}

std::string describe(const Report& r) {
    std::string out = fmt::format(
        "receipts {}, archived {}, in the error folder {}, kept in processing {}, invoices signed for this till {}, "
        "for another {}\n",
        r.receipts, r.archived, r.errored, r.kept, r.signedInvoices, r.foreignInvoices);
    out += "kinds:";
    // Kinds that never came up are printed with 0, which shows what a series of runs has not
    // covered.
    for (const auto& k : countedKinds()) out += fmt::format(" {}={}", k, r.kinds.count(k) ? r.kinds.at(k) : 0);
    out += "\n";
    for (const auto& v : r.violations) out += "VIOLATION " + v + "\n";
    for (const auto& n : r.notes) out += "note: " + n + "\n";
    return out;
}

// Each trial is a complete run in real time, so the budget counts runs. The given list is taken as
// failing without a check, and the result is the shortest list that still failed, not necessarily
// the shortest possible.
ActionList shrink(const ActionList& failing, const std::set<std::string>& broken, const RunSettings& settings,
                  int budget, std::string* log) {
    // Removes chunks, halving their size, while the run still breaks one of the invariants.
    // The setup line stays; times of the actions kept stay as they were.
    ActionList best = failing;
    int runs = 0;
    // One shared invariant is enough. A trial that breaks something else does not count, or the
    // search could drift to a different failure.
    auto stillFails = [&](const ActionList& l) {
        ++runs;
        Report r = run(l, settings);
        for (const auto& b : r.brokenInvariants())
            if (broken.count(b)) return true;
        return false;
    };
    // Starts at half of the actions: a list of 21 entries tries chunks of 10, 5, 2 and 1. A size
    // is repeated as long as a pass with it removed something.
    for (std::size_t chunk = std::max<std::size_t>(1, (best.size() - 1) / 2); chunk >= 1 && runs < budget;) {
        bool removed = false;
        // Starting at 1 keeps the setup line, without which no agent would be started.
        for (std::size_t at = 1; at < best.size() && runs < budget;) {
            ActionList trial(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(at));
            const std::size_t end = std::min(best.size(), at + chunk);
            // The time of the first action after the chunk includes the chunk's.
            std::int64_t carried = 0;
            // Times are gaps, so cutting an action would pull all later ones forward. If gaps of
            // 200 and 300 follow each other and the first is cut, the next becomes 500 and happens
            // when it did before.
            for (std::size_t i = at; i < end; ++i) carried += best[i].atMs;
            for (std::size_t i = end; i < best.size(); ++i) {
                trial.push_back(best[i]);
                if (i == end) trial.back().atMs += carried;
            }
            if (stillFails(trial)) {
                if (log) *log += fmt::format("shrink: {} -> {} actions\n", best.size(), trial.size());
                // The position stays, because the actions after the removed chunk have moved up to
                // it. Only a failed attempt moves on.
                best = std::move(trial);
                removed = true;
            } else {
                at += chunk;
            }
        }
        if (!removed) {
            // A whole pass of single removals without success means that no one action can be
            // spared, so more runs would bring nothing.
            if (chunk == 1) break;
            chunk /= 2;
        }
    }
    if (log) *log += fmt::format("shrink: {} runs, {} actions left\n", runs, best.size());
    return best;
}

}  // namespace kvx::explorer
