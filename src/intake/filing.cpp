// Filing a finished file: the archive for fiscalised invoices, the error directory for
// failures, each in one directory per local calendar day.
#include <algorithm>
#include <functional>
#include <optional>

#include "intake/flow.h"
#include "common/failpoint.h"
#include "common/reasons.h"
#include "common/textfmt.h"
#include "intake/naming.h"
#include "platform/eventlog.h"
#include "platform/fs.h"

namespace kvx {

namespace {

// A name is taken when the file or any side file of an earlier filing carries it, so
// that a second file of the same name never replaces anything filed before.
bool filingNameTaken(const std::string& path) {
    for (const char* suffix : {"", ".response.json", ".receipt.txt", ".error.txt"})
        if (platform::exists(path + suffix)) return true;
    return false;
}

// Writes a side file whole: under a temporary name, then moved into place, so a reader
// (or a crash) never meets half a file. Fails when the name is taken.
Expected<void> writeSide(const std::string& path, std::string_view data) {
    return platform::writeNewFile(path, data);
}

// Files `from` into `dir`: the side files first, the INP file last, so that the INP file's
// arrival completes the filing. A crash in between leaves the INP file in the processing
// directory (it comes back at the next start) and never an archived invoice without its
// answer. When the move fails, the side files written for it are removed again.
using SideFiles = std::vector<std::pair<std::string, std::string>>;  // suffix, content

Expected<std::string> fileWithSides(Logger& log, const std::string& from, const std::string& dir,
                                    const std::function<SideFiles(const std::string& name)>& makeSides) {
    const std::string name = platform::baseName(from);
    auto filed = placeUnderFreeName(dir, name, filingNameTaken, [&](const std::string& target) -> Expected<void> {
        std::vector<std::string> written;
        std::optional<Error> sideFailed;
        for (const auto& [suffix, data] : makeSides(platform::baseName(target))) {
            auto w = writeSide(target + suffix, data);
            if (!w) {
                sideFailed = w.error();
                break;
            }
            KVX_FAILPOINT("filing.side-written");
            written.push_back(target + suffix);
        }
        // A filing without its side files is no filing: the INP file stays where it is, and
        // the caller tries again later (a taken name moves on to the next one).
        auto moved = sideFailed ? Expected<void>(*sideFailed) : platform::renameNoReplace(from, target);
        if (!moved)
            for (const auto& w : written) (void)platform::removeFile(w);
        else
            KVX_FAILPOINT("filing.moved");
        return moved;
    });
    if (filed && platform::baseName(*filed) != name)
        log.print(reasonText<ReasonId::NameTakenInFolder>(name, dir, platform::baseName(*filed)));
    return filed;
}
}  // namespace

namespace {

// The dated folders of a root, newest first.
std::vector<std::string> datedFolders(const std::string& root) {
    std::vector<std::string> out;
    auto names = platform::listDir(root.empty() ? "." : root, "*");
    if (!names) return out;
    for (const auto& n : *names)
        if (isDateText(n)) out.push_back(platform::joinPath(root, n));
    std::sort(out.rbegin(), out.rend());
    return out;
}

// The archived answer's invoice number, or nothing when it cannot be read.
std::optional<std::string> archivedNumber(const std::string& responsePath) {
    auto text = platform::readFile(responsePath);
    if (!text) return std::nullopt;
    auto answer = decode<InvoiceResponse>(*text);
    if (!answer) return std::nullopt;
    return answer->invoiceNumber;
}

}  // namespace

std::optional<std::string> FileFlow::findArchived(const std::string& name, const std::string& invoiceNumber,
                                               bool withInp) const {
    // The names a filing of `name` may have taken: the name, then its alternatives while any
    // of them is there.
    for (const std::string& dir : datedFolders(config()->ArchiveDir)) {
        for (int n = 1; n < 10000; ++n) {
            const std::string target = platform::joinPath(dir, alternativeName(name, n));
            const bool inp = platform::exists(target), response = platform::exists(target + ".response.json");
            if (!inp && !response) break;
            if (inp == withInp && response && archivedNumber(target + ".response.json") == invoiceNumber)
                return target;
        }
    }
    return std::nullopt;
}

bool FileFlow::filedAsErrorSince(const std::string& name, const std::string& day) const {
    for (const std::string& dir : datedFolders(config()->ErrorDir)) {
        if (platform::baseName(dir) < day) break;
        for (int n = 1; n < 10000; ++n) {
            const std::string target = platform::joinPath(dir, alternativeName(name, n));
            const bool inp = platform::exists(target);
            if (!inp && !platform::exists(target + ".error.txt")) break;
            if (inp) return true;
        }
    }
    return false;
}

std::optional<std::string> FileFlow::archiveFile(const std::string& processingPath, const InvoiceResponse* response,
                                                bool resumed) {
    auto cfg = config();
    const std::string day = dateText(platform::toLocal(now()));
    const std::string dir = platform::joinPath(cfg->ArchiveDir, day);
    (void)platform::createDirs(dir);

    const auto sidesFor = [&](const std::string&) {
        SideFiles sides;
        if (response) {
            if (auto text = toJsonText(*response)) sides.emplace_back(".response.json", *text);
            if (cfg->SaveReceiptText && !response->journal.empty())
                sides.emplace_back(".receipt.txt", response->journal);
        }
        return sides;
    };
    Expected<std::string> moved = Error("not filed");
    // A filing that an interruption cut off after the answer's side files were written is
    // completed where it began: no second name, no side files left without their receipt.
    std::optional<std::string> begun;
    if (resumed && response && !response->invoiceNumber.empty())
        begun = findArchived(platform::baseName(processingPath), response->invoiceNumber, false);
    if (begun) {
        auto renamed = platform::renameNoReplace(processingPath, *begun);
        if (!renamed) {
            moved = renamed.error();
        } else {
            moved = *begun;
            for (const auto& [suffix, data] : sidesFor(*begun))
                if (!platform::exists(*begun + suffix)) (void)platform::writeNewFile(*begun + suffix, data);
            log().print(reasonText<ReasonId::CompletedFiling>(platform::baseName(processingPath), *begun));
        }
    } else {
        moved = fileWithSides(log(), processingPath, dir, sidesFor);
    }
    if (!moved) {
        log().print(reasonText<ReasonId::FailedToArchive>(moved.error().text()));
        return std::nullopt;
    }
    const std::string archived = *moved;
    const std::string name = platform::baseName(archived);

    if (response) {
        if (cfg->SaveReceiptImage) {
            std::string imageDir = dir;
            if (!cfg->ReceiptImageDir.empty()) {
                imageDir = cfg->ReceiptImageDir;
                (void)platform::createDirs(imageDir);
            }
            auto saveImage = [&](std::string_view data, const char* ext) {
                // The image directory may be shared by all days: never replace an image.
                auto saved = placeUnderFreeName(imageDir, name + ext, {}, [&](const std::string& path) {
                    return platform::writeNewFile(path, data);
                });
                if (saved) log().printf("Saved receipt image: {}", platform::baseName(*saved));
            };
            if (!response->invoiceImagePngBase64.empty())
                if (auto png = decodeBase64(response->invoiceImagePngBase64)) saveImage(*png, ".png");
            if (!response->invoiceImagePdfBase64.empty())
                if (auto pdf = decodeBase64(response->invoiceImagePdfBase64)) saveImage(*pdf, ".pdf");
            if (!response->invoiceImageHtml.empty()) saveImage(response->invoiceImageHtml, ".html");
        }
    }

    deps_.status->archived(name);
    if (cfg->DryRun)
        log().printf("DRY RUN - Successfully processed and archived: {}", name);
    else
        log().printf("Successfully processed and archived: {}", name);
    return archived;
}

std::optional<std::string> FileFlow::moveToError(const std::string& processingPath, const std::string& reason,
                                                const InvoiceResponse* response) {
    auto cfg = config();
    const std::string day = dateText(platform::toLocal(now()));
    const std::string dir = platform::joinPath(cfg->ErrorDir, day);
    (void)platform::createDirs(dir);

    bool reasonFileFits = true;
    auto moved = fileWithSides(log(), processingPath, dir, [&](const std::string& name) {
        SideFiles sides;
        // A name too long for a reason file beside it is filed without one: the log says why.
        reasonFileFits = platform::nameFits(platform::writeTempName(name + ".error.txt"));
        if (reasonFileFits)
            sides.emplace_back(".error.txt", fmt::format("Timestamp: {}\nFile: {}\nReason: {}\n",
                                                         rfc3339(platform::toLocal(now()), false), name, reason));
        if (response)
            if (auto text = toJsonText(*response)) sides.emplace_back(".response.json", *text);
        return sides;
    });
    if (!moved) {
        log().print(reasonText<ReasonId::FailedToMoveToError>(moved.error().text()));
        return std::nullopt;
    }
    const std::string name = platform::baseName(*moved);

    deps_.status->failed(reason);
    log().print(reasonText<ReasonId::MovedToError>(name, reason));
    platform::reportEvent(platform::EventId::FiledToError, {name, reason});
    if (!reasonFileFits)
        log().print(reasonText<ReasonId::NoReasonFile>(name, dir));
    return *moved;
}

void FileFlow::fileOrphanedSides(const std::string& inpPath, const std::string& answerBody) {
    const std::string name = platform::baseName(inpPath);
    // What is known of the submission: its answer (saved, or held in memory) and its record.
    std::string answerText = answerBody;
    if (answerText.empty())
        if (auto saved = ledger::readAnswer(inpPath)) answerText = *saved;
    std::optional<InvoiceResponse> answer;
    if (!answerText.empty())
        if (auto a = decode<InvoiceResponse>(answerText); a && !a->invoiceNumber.empty()) answer = std::move(*a);
    auto record = ledger::readRecord(inpPath);

    // Left over from a filing that completed: the archive holds the receipt with this answer,
    // or (a record without an answer) the error directory holds a receipt of that name filed
    // on or after the day it was sent.
    if (answer && findArchived(name, answer->invoiceNumber, true)) {
        closeSubmission(inpPath);
        return;
    }
    if (!answer && record && filedAsErrorSince(name, record->sentAt.substr(0, 10))) {
        closeSubmission(inpPath);
        return;
    }
    std::string reason;
    if (answer) {
        reason = reasonText<ReasonId::SignedInpGone>(answer->invoiceNumber);
    } else if (record) {
        reason = reasonText<ReasonId::SentInpGone>(record->sentAt, record->terminalId,
                                                   record->lastKnownNumber.empty() ? "(none known)"
                                                                                   : record->lastKnownNumber);
    } else {
        closeSubmission(inpPath);  // nothing readable: nothing to keep
        return;
    }

    auto cfg = config();
    const std::string dir = platform::joinPath(cfg->ErrorDir, dateText(platform::toLocal(now())));
    (void)platform::createDirs(dir);
    const auto taken = [](const std::string& path) {
        return filingNameTaken(path) || ledger::hasSideRecords(path);
    };
    auto kept = placeUnderFreeName(dir, name, taken, [&](const std::string& target) -> Expected<void> {
        const std::string base = platform::baseName(target);
        auto w = platform::writeNewFile(target + ".error.txt",
                                        fmt::format("Timestamp: {}\nFile: {}\nReason: {}\n",
                                                    rfc3339(platform::toLocal(now()), false), base, reason));
        if (!w) return w;
        if (!answerText.empty()) (void)platform::writeNewFile(target + std::string(ledger::kAnswerSuffix), answerText);
        if (record)
            (void)platform::renameNoReplace(inpPath + std::string(ledger::kRecordSuffix),
                                            target + std::string(ledger::kRecordSuffix));
        return {};
    });
    if (!kept) {
        log().print(reasonText<ReasonId::SideRecordsNotKept>(name, kept.error().text()));
        return;
    }
    closeSubmission(inpPath);
    log().print(reasonText<ReasonId::SideRecordsKept>(name, dir, reason));
    deps_.status->waiting(reason);
    platform::reportEvent(platform::EventId::FiledToError, {name, reason});
}

}  // namespace kvx
