// "kvxagent reconcile": an audit of the filed receipts of a range of days. Groups the
// archived answers by the terminal's numbering and reports, per terminal, the invoices
// archived, the counter range, numbers archived twice, suspected repeats and counters no
// archived receipt holds; with the terminal's journal it explains those gaps, and can file
// a signed receipt that ended in the error directory into the archive.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "config/config.h"
#include "platform/clock.h"
#include "terminal/client.h"

namespace kvx {
class TextSink;
}

namespace kvx::records {

inline constexpr const char* kReconcileUsage =
    "Usage: kvxagent reconcile [FROM [TO]] [--journal] [--repair] [--out DIR]\n"
    "  Checks the receipts filed from FROM to TO (YYYY-MM-DD; FROM alone: that day to today;\n"
    "  none: the last 30 days): numbers archived twice, suspected repeats, and counters of the\n"
    "  terminal's numbering that no archived receipt holds (gaps).\n"
    "  --journal   looks each gap up in the terminal's journal and says what it is\n"
    "  --repair    (with --journal) archives each signed receipt found in the error directory\n"
    "              with the journal's answer\n"
    "  --out DIR   where reconcile-FROM-TO.json and .csv go (default: beside the executable)\n"
    "  Exit code: 0 clean, 1 something found, 2 could not run.\n";

struct ReconcileOptions {
    std::vector<std::string> dates;  // none, FROM, or FROM and TO
    bool journal = false;
    bool repair = false;
    std::string outDir;              // empty: the folder of config.ini
};

/// Reads the command's arguments (those after "reconcile"); fails with what is wrong,
/// --repair without --journal included.
Expected<ReconcileOptions> parseReconcileArguments(const std::vector<std::string>& args);

/// Looks an invoice number up in the terminal's journal (TerminalClient::lookupJournalInvoice):
/// the invoice, nothing when the journal does not hold it, or an error when it cannot be asked.
using JournalLookup = std::function<Expected<std::optional<JournalInvoice>>(const std::string& number)>;

struct ReconcileResult {
    int exitCode = 2;
    std::string jsonReport;  // paths of the reports written; empty when none
    std::string csvReport;
};

/// Runs the command: `baseDir` is the folder of config.ini (the filing journal's, and the
/// reports' unless --out names another), `now` gives today, `lookup` is asked only with
/// --journal. Writes its console summary to `out`.
ReconcileResult runReconcile(const Config& cfg, const std::string& baseDir, const ReconcileOptions& options,
                             TextSink& out, TimePoint now, const JournalLookup& lookup);

}  // namespace kvx::records
