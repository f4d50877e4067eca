// Finding INP files: the inbox watcher, the backup poller, the start-up pass and the
// recovery of files an earlier run left in the processing directory.
#include <algorithm>
#include <unordered_map>

#include "agent/agent.h"
#include "common/ascii.h"
#include "common/stop_wait.h"
#include "intake/naming.h"
#include "platform/fs.h"

namespace kvx {

namespace {

bool isFdis(const std::string& path) {
    return ascii::equalsIgnoringCase(platform::baseName(path), "FDIS.INP");
}

bool endsWithInp(const std::string& path) { return ascii::endsWithIgnoringCase(path, ".inp"); }

}  // namespace

std::vector<std::string> Agent::listInpFiles(const std::string& dir) {
    // An empty setting means the working directory, as for every relative path.
    auto names = platform::listDir(dir.empty() ? "." : dir, "*");
    if (!names) return {};  // an unreadable directory lists nothing
    // "*.inp" names, then "*.INP" names, then the extension in any other letter case (the
    // watcher takes those too), each group in byte order.
    std::vector<std::string> groups[3];
    for (auto& n : *names) {
        if (!endsWithInp(n)) continue;
        const std::string_view ext = std::string_view(n).substr(n.size() - 4);
        groups[ext == ".inp" ? 0 : ext == ".INP" ? 1 : 2].push_back(platform::joinPath(dir, n));
    }
    std::vector<std::string> out;
    for (auto& g : groups) out.insert(out.end(), g.begin(), g.end());
    return out;
}

bool Agent::stopping() const {
    auto t = runToken();
    return t && t->stop_requested();
}

Expected<void> Agent::startFileMonitoring() {
    auto created = platform::makeFileWatcher();
    if (!created) return created.error();
    auto stop = runToken().value_or(std::stop_token{});
    {
        std::lock_guard lk(runMutex_);
        watcher_ = std::move(created).value();
    }
    platform::FileWatcher* watcher = watcher_.get();

    auto cfg = config();
    if (auto r = watcher->add(cfg->WatchDir); !r) {
        watcher->close();
        return r.error();
    }
    {
        std::lock_guard lk(runMutex_);
        activities_.emplace_back([this, watcher, stop] {
            // Events wait in the watcher's queue until the start-up pass has queued the
            // files that were there first; a file in both is claimed by one dispatch.
            waitStartupQueued(stop);
            while (true) {
                auto res = watcher->next(stop);
                if (res.type == platform::WatchResult::Error) {
                    log().printf("Watcher error: {}", res.error);
                    continue;
                }
                if (res.type != platform::WatchResult::Event) break;
                const std::string& path = res.event.path;
                if (!endsWithInp(path) || isFdis(path)) continue;
                if (res.event.kinds & (platform::kCreate | platform::kWrite)) {
                    log().printf("Detected new file: {}", platform::baseName(path));
                    dispatch(path);
                }
            }
            watcher->close();
        });
    }
    log().printf("Monitoring directory: {}", cfg->WatchDir);
    {
        std::lock_guard lk(runMutex_);
        activities_.emplace_back([this, stop] { periodicScan(stop); });
    }
    return {};
}

void Agent::markStartupQueued() {
    {
        std::lock_guard lk(startupMu_);
        startupQueued_ = true;
    }
    startupCv_.notify_all();
}

void Agent::waitStartupQueued(std::stop_token stop) {
    std::unique_lock lk(startupMu_);
    waitOrStopped(startupCv_, lk, stop, [&] { return startupQueued_; });
}

void Agent::periodicScan(std::stop_token stop) {
    int seconds = config()->PollInterval;
    if (seconds <= 0) {
        log().printf("WARNING: PollInterval {} is not positive, using 60 seconds", seconds);
        seconds = 60;
    }
    const auto period = std::chrono::nanoseconds(timings().second) * seconds;
    // Files the poller has dispatched, with the modification time it saw then. A file that
    // is not yet old enough is left out, so that a later scan dispatches it once it is.
    std::unordered_map<std::string, platform::TimePoint> seen;

    auto next = std::chrono::steady_clock::now() + period;
    while (true) {
        if (sleepUnlessStopped(stop, next - std::chrono::steady_clock::now())) return;
        next += period;
        // Files kept in the processing directory to be tried again go first: they came first.
        for (const auto& path : takeRetries()) dispatch(path);
        for (const auto& path : listInpFiles(config()->WatchDir)) {
            if (isFdis(path)) continue;
            auto info = platform::stat(path);
            if (!info) continue;
            auto it = seen.find(path);
            if (it != seen.end() && info->modified <= it->second) continue;
            if (now() - info->modified <= timings().pollerMinAge) continue;
            seen[path] = info->modified;
            log().printf("Periodic scan found file: {}", platform::baseName(path));
            dispatch(path);
        }
    }
}

void Agent::processExistingFiles() {
    auto files = listInpFiles(config()->WatchDir);
    if (files.empty()) return;
    log().printf("Found {} existing files to process", files.size());
    auto stop = runToken().value_or(std::stop_token{});
    for (const auto& path : files) {
        if (isFdis(path)) continue;
        // Once the agent stops, the rest stays in the inbox for the next start.
        if (stop.stop_requested()) return;
        // The pipeline paces the terminal: the pass queues the whole listing at once.
        dispatch(path);
    }
}

void Agent::recoverProcessingFiles() {
    auto cfg = config();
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
    if (files.empty()) return;
    log().printf("Recovering {} files from processing directory", files.size());
    // Files whose submission may have been signed stay with their record and are settled
    // (saved answer or journal) before anything in the inbox, never sent blindly; in the
    // order they were sent, so that identical receipts claim the journal's invoices in turn.
    std::vector<std::pair<std::int64_t, std::string>> kept;
    for (const auto& path : files) {
        const std::string name = platform::baseName(path);
        if (ledger::hasSideRecords(path)) {
            auto record = ledger::readRecord(path);
            if (record) openSubmission(path, *record);
            // A saved answer's number is this file's: no journal search may take it.
            if (auto saved = ledger::readAnswer(path))
                if (auto answer = decode<InvoiceResponse>(*saved); answer && !answer->invoiceNumber.empty())
                    (void)numbers_.claim(record ? record->identity() : std::string(), answer->invoiceNumber,
                                         answer->sdcDateTime,
                                         ledger::Owner{name, record ? record->sentAtMs : 0});
            log().printf("Keeping {} in the processing directory: its submission is settled first", name);
            kept.emplace_back(record ? record->sentAtMs : 0, path);
            continue;
        }
        auto moved = moveToFreeName(path, cfg->WatchDir, name);
        if (!moved) {
            log().printf("Failed to recover file {}: {}", name, moved.error().text());
            continue;
        }
        if (platform::baseName(*moved) != name)
            log().printf("Recovered file {} as {}: the name is taken in the inbox", name,
                         platform::baseName(*moved));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, path] : kept) dispatch(path);
}

}  // namespace kvx
