// Filing a finished file: the archive for fiscalised invoices, the error directory for
// failures, each in one directory per local calendar day.
#include "agent/agent.h"
#include "common/textfmt.h"
#include "intake/naming.h"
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

// Moves the file into `dir`, logging the alternative name when its own was taken.
Expected<std::string> fileInto(Logger& log, const std::string& from, const std::string& dir) {
    const std::string name = platform::baseName(from);
    auto moved = moveToFreeName(from, dir, name, filingNameTaken);
    if (moved && platform::baseName(*moved) != name)
        log.printf("File name {} is taken in {}, filed as {}", name, dir, platform::baseName(*moved));
    return moved;
}

// Side files are written whole under a temporary name and then moved into place, so a
// reader (or a crash) never meets half a file.
void writeSide(const std::string& path, std::string_view data) {
    (void)platform::writeFileAtomic(path, data);
}

}  // namespace

void Agent::archiveFile(const std::string& processingPath, const InvoiceResponse* response) {
    auto cfg = config();
    const std::string day = dateText(platform::toLocal(now()));
    const std::string dir = platform::joinPath(cfg->ArchiveDir, day);
    (void)platform::createDirs(dir);

    auto moved = fileInto(log(), processingPath, dir);
    if (!moved) {
        log().printf("Failed to archive file: {}", moved.error().text());
        return;
    }
    const std::string archived = *moved;
    const std::string name = platform::baseName(archived);

    if (response) {
        if (auto text = toJsonText(*response)) writeSide(archived + ".response.json", *text);
        if (cfg->SaveReceiptText && !response->journal.empty())
            writeSide(archived + ".receipt.txt", response->journal);
        if (cfg->SaveReceiptImage) {
            std::string imageDir = dir;
            if (!cfg->ReceiptImageDir.empty()) {
                imageDir = cfg->ReceiptImageDir;
                (void)platform::createDirs(imageDir);
            }
            auto saveImage = [&](std::string_view data, const char* ext) {
                // The image directory may be shared by all days: never replace an image.
                for (int n = 1; n < 10000; ++n) {
                    const std::string imageName = alternativeName(name + ext, n);
                    auto w = platform::writeNewFile(platform::joinPath(imageDir, imageName), data);
                    if (w) {
                        log().printf("Saved receipt image: {}", imageName);
                        return;
                    }
                    if (w.error().kind() != ErrorKind::Exists) return;
                }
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

    auto moved = fileInto(log(), processingPath, dir);
    if (!moved) {
        log().printf("Failed to move file to error directory: {}", moved.error().text());
        return;
    }
    const std::string filed = *moved;
    const std::string name = platform::baseName(filed);

    writeSide(filed + ".error.txt",
              fmt::format("Timestamp: {}\nFile: {}\nReason: {}\n",
                          rfc3339(platform::toLocal(now()), false), name, reason));
    if (response)
        if (auto text = toJsonText(*response)) writeSide(filed + ".response.json", *text);

    filesError_.fetch_add(1);
    {
        std::lock_guard lk(statusMutex_);
        status_.LastError = reason;
    }
    log().printf("Moved to error: {} - {}", name, reason);
}

}  // namespace kvx
