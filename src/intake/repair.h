// A repair: a receipt that the terminal signed but that lies in the error directory, filed
// into the archive with the terminal's answer (kvxagent reconcile --journal --repair). It is
// a filing like the agent's own and as crash-safe: a record of the repair is written and
// synced before anything moves, then the answer's side files, then the INP file, then the
// reason file is set aside and the filing journal gets its line, and the record goes last.
// A crash anywhere leaves the record, and the next repair run or the agent's next start
// carries the repair through from where it stopped (or undoes it when the receipt is gone),
// so that no answer stays in the archive without its receipt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "intake/filing_journal.h"

namespace kvx {
class Logger;
}

namespace kvx::filings {

/// The lock at the error directory's root that requeue and a repair hold while they move
/// filed receipts; the agent's start takes it too before it finishes a repair.
inline constexpr std::string_view kRepairLockName = ".kvxrequeue.lock";

/// The record of a repair in progress, beside filings.jsonl (the folder of config.ini).
inline constexpr std::string_view kPendingRepairName = "repair-pending.json";

/// The suffix the reason file of a repaired receipt is renamed to ("R1.INP.repaired.txt").
inline constexpr std::string_view kRepairedSuffix = ".repaired.txt";

/// What a repair files.
struct Repair {
    std::string source;  // the receipt's path in a dated error folder
    /// Its path in the dated archive folder. A taken name moves on to the first free
    /// alternative, unless `intoCutOffFiling`: then the path holds the answer of a filing of
    /// this receipt that was cut off before its move, and the repair completes it there.
    std::string target;
    bool intoCutOffFiling = false;
    std::vector<std::pair<std::string, std::string>> sides;  // suffix and content; the answer first
    std::string invoice;  // the invoice number of the answer
    FilingEntry entry;    // the filing journal's line; its name and folder are set from the target
};

/// Carries a repair out, holding the lock (kRepairLockName): writes the record into
/// `baseDir` and then takes each step. Returns the archived path. Fails when the receipt is
/// gone (kind NotFound) or a step fails; what it did is then undone, except after the move:
/// the receipt is archived, the record stays and the next run finishes the rest.
Expected<std::string> fileRepair(const std::string& baseDir, const Repair& repair);

/// What became of a repair that a crash had cut off.
struct ResumedRepair {
    std::string name;      // the receipt's name
    std::string archived;  // where it is archived; empty when the repair was undone or is not finished
    std::string invoice;
    std::string why;       // why it was undone
    std::string error;     // why it is not finished: the record stays for the next try
};

/// Finishes the repair whose record is in `baseDir`, the lock held: completes it, or undoes
/// it when its receipt is no longer in the error directory. Nothing when no repair is
/// pending. Fails only when the record cannot be read (it stays).
Expected<std::optional<ResumedRepair>> resumeRepair(const std::string& baseDir);

/// The operator's line for what became of a resumed repair.
std::string resumedRepairText(const ResumedRepair& r);

/// At the agent's start: finishes a repair that a crash cut off, unless a repair holds the
/// lock at `errorDir`'s root (it finishes its own); logs what became of it.
void resumeRepairAtStart(const std::string& baseDir, const std::string& errorDir, Logger& log);

}  // namespace kvx::filings
