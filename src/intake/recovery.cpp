// Files an earlier run left in the processing directory: those whose submission was
// recorded stay and are settled first; the others go back to the inbox.
#include <algorithm>
#include <limits>

#include "common/ascii.h"
#include "common/reasons.h"
#include "intake/flow.h"
#include "intake/naming.h"
#include "intake/repair.h"
#include "platform/fs.h"

namespace kvx {

bool isInpPath(std::string_view path) { return ascii::endsWithIgnoringCase(path, ".inp"); }

bool isFdis(std::string_view path) { return ascii::equalsIgnoringCase(platform::baseName(path), "FDIS.INP"); }

std::vector<std::string> listInpFiles(const std::string& dir) {
    // An empty setting means the working directory, as for every relative path.
    auto names = platform::listDir(dir.empty() ? "." : dir, "*");
    if (!names) return {};  // an unreadable directory lists nothing
    // "*.inp" names, then "*.INP" names, then the extension in any other letter case (the
    // watcher takes those too), each group in byte order.
    std::vector<std::string> groups[3];
    for (auto& n : *names) {
        if (!isInpPath(n)) continue;
        const std::string_view ext = std::string_view(n).substr(n.size() - 4);
        groups[ext == ".inp" ? 0 : ext == ".INP" ? 1 : 2].push_back(platform::joinPath(dir, n));
    }
    std::vector<std::string> out;
    for (auto& g : groups) out.insert(out.end(), g.begin(), g.end());
    return out;
}

void FileFlow::recoverProcessingFiles() {
    if (auto loaded = numbers_.load(deps_.numbersPath); !loaded)
        log().printf("Warning: Failed to read the invoice numbers: {}", loaded.error().text());
    auto cfg = config();
    // A repair of the operator's that a crash cut off is finished before anything is filed.
    if (!deps_.filingsPath.empty())
        filings::resumeRepairAtStart(platform::dirName(deps_.filingsPath), cfg->ErrorDir, log());
    const std::string dir = cfg->ProcessingDir.empty() ? "." : cfg->ProcessingDir;
    // Side records whose file is gone belong to a filing that completed before a crash, or to
    // a receipt taken out while it was processed (kept for the operator); a half-written one
    // (its temporary file) was never a record.
    for (std::string_view suffix : {ledger::kRecordSuffix, ledger::kAnswerSuffix}) {
        std::string sides = "*", halfWritten = ".*";
        sides += suffix;
        halfWritten += suffix;
        halfWritten += ".tmp-*";
        auto names = platform::listDir(dir, sides);
        if (names)
            for (const auto& n : *names) {
                const std::string side = platform::joinPath(cfg->ProcessingDir, n);
                if (auto owner = ledger::ownerOf(side); owner && !platform::exists(*owner) &&
                                                        ledger::hasSideRecords(*owner))
                    fileOrphanedSides(*owner);
            }
        auto temps = platform::listDir(dir, halfWritten);
        if (temps)
            for (const auto& n : *temps) {
                const std::string target = n.substr(1, n.rfind(".tmp-") - 1);
                if (platform::isWriteTempOf(n, target)) (void)platform::removeFile(platform::joinPath(cfg->ProcessingDir, n));
            }
    }

    auto files = listInpFiles(cfg->ProcessingDir);
    readClaimMarkers(*cfg);
    if (files.empty()) return;
    log().printf("Recovering {} files from processing directory", files.size());
    // Files whose submission may have been signed stay with their record and are settled
    // (saved answer or journal) before anything in the inbox, never sent blindly; in the
    // order they arrived (their claim numbers; those without one after them, as listed), so
    // that identical receipts claim the journal's invoices in turn.
    std::vector<std::pair<std::uint64_t, std::string>> kept;
    for (const auto& path : files) {
        const std::string name = platform::baseName(path);
        if (ledger::hasSideRecords(path)) {
            auto record = ledger::readRecord(path);
            if (record) openSubmission(path, *record);
            // A saved answer's number is this file's: no journal search may take it.
            if (auto saved = ledger::readAnswer(path))
                if (auto answer = decode<InvoiceResponse>(*saved); answer && !answer->invoiceNumber.empty()) {
                    (void)numbers_.hold(record ? record->identity() : std::string(), answer->invoiceNumber,
                                         answer->sdcDateTime,
                                         ledger::Owner{name, record ? record->sentAtMs : 0});
                    open_.settle(path);
                }
            log().print(reasonText<ReasonId::KeepingInProcessing>(name));
            kept.emplace_back(claimSeqOf(path).value_or(std::numeric_limits<std::uint64_t>::max()), path);
            continue;
        }
        // Back to the inbox with its claim number, so that it goes before what was never claimed.
        auto moved = returnToInbox(*cfg, path);
        if (!moved) {
            log().printf("Failed to recover file {}: {}", name, moved.error().text());
            continue;
        }
        if (platform::baseName(*moved) != name)
            log().print(reasonText<ReasonId::NameTakenInInbox>(name, platform::baseName(*moved)));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, path] : kept) dispatch(path);
}

}  // namespace kvx
