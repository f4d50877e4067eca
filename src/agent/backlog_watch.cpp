/*
 * Collects waiting receipts, unknown outcomes and free space into one record, writes it as JSON,
 * then compares it with the warnings already raised so that just the changes are reported. The
 * refusal count has its own mutex, which publishBacklog takes through backlogSnapshot while it
 * holds backlogMu_; code holding refusedMu_ must therefore not publish. The value left by the
 * previous run has to be read with lastWaitingForTerminalSince before the first publication
 * replaces the file.
 */
#include "agent/backlog_watch.h"

#include <algorithm>

#include "common/reasons.h"
#include "common/textfmt.h"
#include "intake/flow.h"
#include "json/read.h"
#include "platform/eventlog.h"
#include "platform/fs.h"

namespace kvx {

BacklogWatch::BacklogWatch(BacklogWatchDeps deps) : deps_(std::move(deps)) {}

// A missing file, broken JSON, or a member that is absent or not a string gives nothing instead of
// an error, so a first start needs no special case.
std::optional<platform::TimePoint> BacklogWatch::lastWaitingForTerminalSince() const {
    auto text = platform::readFile(backlogPath());
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* since = json::member(*doc, "waiting_for_terminal_since");
    if (!since || !since->is_string()) return std::nullopt;
    return parseRfc3339(since->get<std::string>());
}

namespace {

// Shared by the live count and the recount from disk, so that both agree on what a refusal is.
bool refuses(std::string_view reason) { return reason.starts_with(reasonPrefix(ReasonId::ParseError)); }

}  // namespace

void BacklogWatch::countRefusal(const std::string& reason) {
    if (!refuses(reason)) return;
    const std::string day = dateText(platform::toLocal(now()));
    std::lock_guard lk(refusedMu_);
    // The day turns here, without a timer: after five refusals yesterday, the first one today
    // resets the count and leaves it at 1.
    if (day != refusedDay_) {
        refusedDay_ = day;
        refused_ = 0;
    }
    ++refused_;
}

std::int64_t BacklogWatch::refusedToday() const {
    const std::string day = dateText(platform::toLocal(now()));
    std::lock_guard lk(refusedMu_);
    // After midnight the stored count is still yesterday's until the next refusal, hence the
    // comparison.
    return day == refusedDay_ ? refused_ : 0;
}

void BacklogWatch::countTodaysRefusals() {
    const std::string day = dateText(platform::toLocal(now()));
    const std::string dir = platform::joinPath(deps_.config()->ErrorDir, day);
    std::int64_t n = 0;
    for (const char* pattern : {"*.error.txt", "*.requeued.txt"}) {
        auto names = platform::listDir(dir, pattern);
        if (!names) continue;  // no folder yet: nothing filed today
        for (const auto& name : *names) {
            auto text = platform::readFile(platform::joinPath(dir, name));
            if (!text) continue;
            // The 9 skips the newline and the eight characters of "Reason: ", so the prefix test
            // starts at the reason itself.
            const auto at = text->find("\nReason: ");
            if (at != std::string::npos && refuses(std::string_view(*text).substr(at + 9))) ++n;
        }
    }
    // Replaces the count instead of adding to it: a refusal counted while the folder was being
    // read could be lost, so this has to come before filing starts.
    std::lock_guard lk(refusedMu_);
    refusedDay_ = day;
    refused_ = n;
}

BacklogRecord BacklogWatch::backlogSnapshot() const {
    const auto cfg = deps_.config();
    BacklogRecord r;
    for (const std::string& dir : {cfg->WatchDir, cfg->ProcessingDir})
        for (const auto& path : listInpFiles(dir)) {
            if (isFdis(path)) continue;
            auto info = platform::stat(path);
            if (!info) continue;  // gone meanwhile
            ++r.ReceiptsWaiting;
            if (!r.OldestArrival || info->changed < *r.OldestArrival) r.OldestArrival = info->changed;
        }
    r.OutcomesUnknownFiles = deps_.unknownOutcomeNames();
    r.OutcomesUnknown = static_cast<std::int64_t>(r.OutcomesUnknownFiles.size());
    r.ReceiptsRefusedToday = refusedToday();
    r.WaitingForTerminalSince = deps_.waitingForTerminalSince();
    if (auto b = platform::freeBytes(cfg->ArchiveDir)) r.ArchiveFreeBytes = *b;
    if (auto b = platform::freeBytes(cfg->ProcessingDir)) r.ProcessingFreeBytes = *b;
    return r;
}

void BacklogWatch::publishBacklog(bool force) {
    std::lock_guard lk(backlogMu_);
    // Each publication lists the inbox and the processing directory: at most once a second,
    // however many files are filed meanwhile.
    const auto at = std::chrono::steady_clock::now();
    // A skipped call is not made up later, and it skips the warnings below as well; the next call
    // that passes catches up.
    if (!force && lastBacklog_ && at - *lastBacklog_ < std::chrono::seconds(1)) return;
    lastBacklog_ = at;
    const BacklogRecord r = backlogSnapshot();
    // Mirrors what the agent sees: written whole, without waiting for the disk.
    (void)platform::writeFileAtomicNoSync(backlogPath(), backlogJson(r));

    const auto cfg = deps_.config();
    // An unknown outcome warns at once, whatever its age. A receipt must exceed the limit: with
    // 600 seconds, 600 is still quiet and 601 warns.
    const bool waitsLong =
        r.OutcomesUnknown > 0 ||
        (r.OldestArrival && now() - *r.OldestArrival > std::chrono::seconds(cfg->WaitWarningSeconds));
    // One flag covers both causes, so a change from one to the other is not reported again. It
    // starts false, so a restart repeats a warning that still applies.
    if (waitsLong != warnedWaiting_) {
        warnedWaiting_ = waitsLong;
        if (waitsLong) {
            const std::string oldest = r.OldestArrival ? rfc3339(platform::toLocal(*r.OldestArrival), false) : "-";
            log().print(reasonText<ReasonId::ReceiptsWaitLong>(r.ReceiptsWaiting, oldest, r.OutcomesUnknown));
            platform::reportEvent(platform::EventId::ReceiptsWaitLong,
                                  {std::to_string(r.ReceiptsWaiting), oldest, std::to_string(r.OutcomesUnknown)});
        } else {
            log().print(reasonText<ReasonId::ReceiptsWaitCleared>(cfg->WaitWarningSeconds));
            platform::reportEvent(platform::EventId::ReceiptsWaitCleared);
        }
    }

    // Widened before multiplying: 4096 MB is 4294967296 bytes, too much for a 32-bit int.
    const std::int64_t threshold = std::int64_t{cfg->MinFreeSpaceMB} * 1024 * 1024;
    // The rows hold references: setting warned changes the member itself, so the state survives
    // this call.
    const struct {
        const char* what;
        const std::string& dir;
        const std::optional<std::int64_t>& free;
        bool& warned;
    } volumes[] = {{"the archive", cfg->ArchiveDir, r.ArchiveFreeBytes, warnedArchiveSpace_},
                   {"the processing directory", cfg->ProcessingDir, r.ProcessingFreeBytes, warnedProcessingSpace_}};
    for (const auto& v : volumes) {
        if (!v.free) continue;  // nothing known: nothing changes
        // A threshold of 0 or less turns the check off, and clears a warning raised earlier. Free
        // space equal to the threshold is not low.
        const bool low = threshold > 0 && *v.free < threshold;
        if (low == v.warned) continue;
        v.warned = low;
        const std::string folder = fmt::format("{} ({})", v.what, v.dir);
        if (low) {
            log().print(reasonText<ReasonId::DiskSpaceLow>(folder, *v.free, threshold));
            platform::reportEvent(platform::EventId::DiskSpaceLow,
                                  {folder, std::to_string(*v.free), std::to_string(threshold)});
        } else {
            log().print(reasonText<ReasonId::DiskSpaceCleared>(folder, *v.free));
            platform::reportEvent(platform::EventId::DiskSpaceCleared, {folder, std::to_string(*v.free)});
        }
    }
}

}  // namespace kvx
