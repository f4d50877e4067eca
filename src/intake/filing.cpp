// Filing a finished file: the archive for fiscalised invoices, the error directory for
// failures, each in one directory per local calendar day.
#include <functional>
#include <optional>

#include "agent/agent.h"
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
            written.push_back(target + suffix);
        }
        // A filing without its side files is no filing: the INP file stays where it is, and
        // the caller tries again later (a taken name moves on to the next one).
        auto moved = sideFailed ? Expected<void>(*sideFailed) : platform::renameNoReplace(from, target);
        if (!moved)
            for (const auto& w : written) (void)platform::removeFile(w);
        return moved;
    });
    if (filed && platform::baseName(*filed) != name)
        log.printf("File name {} is taken in {}, filed as {}", name, dir, platform::baseName(*filed));
    return filed;
}
}  // namespace

void Agent::archiveFile(const std::string& processingPath, const InvoiceResponse* response) {
    auto cfg = config();
    const std::string day = dateText(platform::toLocal(now()));
    const std::string dir = platform::joinPath(cfg->ArchiveDir, day);
    (void)platform::createDirs(dir);

    auto moved = fileWithSides(log(), processingPath, dir, [&](const std::string&) {
        SideFiles sides;
        if (response) {
            if (auto text = toJsonText(*response)) sides.emplace_back(".response.json", *text);
            if (cfg->SaveReceiptText && !response->journal.empty())
                sides.emplace_back(".receipt.txt", response->journal);
        }
        return sides;
    });
    if (!moved) {
        log().printf("Failed to archive file: {}", moved.error().text());
        return;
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

    filesProcessed_.fetch_add(1);
    updateStatus("running", name);
    if (cfg->DryRun)
        log().printf("DRY RUN - Successfully processed and archived: {}", name);
    else
        log().printf("Successfully processed and archived: {}", name);
}

void Agent::moveToError(const std::string& processingPath, const std::string& reason,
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
        log().printf("Failed to move file to error directory: {}", moved.error().text());
        return;
    }
    const std::string name = platform::baseName(*moved);

    filesError_.fetch_add(1);
    {
        std::lock_guard lk(statusMutex_);
        status_.LastError = reason;
    }
    log().printf("Moved to error: {} - {}", name, reason);
    platform::reportEvent(platform::EventId::FiledToError, {name, reason});
    if (!reasonFileFits)
        log().printf("No reason file beside {} in {}: its name would be too long", name, dir);
}

}  // namespace kvx
