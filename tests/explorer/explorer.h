// The unlucky-day explorer: the built agent against the stand-in terminal, driven by a list
// of timed actions (receipts dropped, kills, stops, terminal faults, clock steps, reloads,
// the operator's commands, a rotation of the filing journal, local midnight). A seed makes
// the list, the list makes the run, and the judge is the terminal's own list of signed
// invoices and the folders, never the agent's log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvx::explorer {

/// One step of a run: done `atMs` after the step before it started (the first one after the
/// run started), once the step before has finished.
struct Action {
    std::int64_t atMs = 0;
    std::string kind;
    std::vector<std::string> args;
};
using ActionList = std::vector<Action>;

/// The list as text: one action a line, "<ms> <kind> <args...>"; `header` lines go first
/// as "# ..." comments.
std::string formatList(const ActionList& list, const std::vector<std::string>& header = {});
/// Reads a list; a line starting with '#' is a comment. Nothing, with the line in `error`, for a line that is
/// not an action of a known kind.
std::optional<ActionList> parseList(const std::string& text, std::string* error);

/// The kinds that a run counts, in the order they are printed. Each is one of the draws the
/// explorer makes; a run counts one for each action of that kind it carried out.
const std::vector<std::string>& countedKinds();
/// The counted kind of an action (an action may count as two: a drop of a copy is "drop"
/// and "drop-identical").
std::vector<std::string> kindsOf(const Action& a, const std::set<std::string>& itemsSeen);

struct Limits {
    int steps = 60;               // actions drawn
    std::set<std::string> excluded;  // counted kinds never drawn
};

/// The list a seed makes.
ActionList generate(unsigned seed, const Limits& limits);

/// What a run found.
struct Report {
    std::vector<std::string> violations;  // each "<invariant>: <what>"
    std::vector<std::string> notes;       // what the run saw that breaks no invariant
    std::map<std::string, int> kinds;     // counted kinds carried out
    ActionList performed;                 // the list with the times as they were
    int receipts = 0, archived = 0, errored = 0, kept = 0, signedInvoices = 0, foreignInvoices = 0;
    bool failed() const { return !violations.empty(); }
    /// The invariants broken ("signed twice", ...), without their details.
    std::set<std::string> brokenInvariants() const;
};

struct RunSettings {
    std::filesystem::path agent;       // the shipped kvxagent
    std::filesystem::path failpointAgent;  // kvxagent-fp, for the commands killed midway
    std::filesystem::path faketime;    // libfaketimeMT.so.1
    std::filesystem::path keepDir;     // where a failing run's site is copied; empty: none
    bool keepAll = false;              // every run's site, not only a failing one's
    bool verbose = false;
};

/// Carries out the list in a fresh site and judges the result.
Report run(const ActionList& list, const RunSettings& settings);

/// The report as text: counts, violations, notes.
std::string describe(const Report& r);

/// Drops actions of a failing list while it still breaks one of the same invariants,
/// trying at most `budget` runs; the smallest failing list found.
ActionList shrink(const ActionList& failing, const std::set<std::string>& broken, const RunSettings& settings,
                  int budget, std::string* log);

}  // namespace kvx::explorer
