// Reloading config.ini while the agent runs: a changed file (written, or another moved onto
// it) is read once it has settled, so that an editor's save in several writes is read whole;
// a file that does not load leaves the current record in force. Settings that say where
// open submissions live keep their running values until the next start.
#include <optional>
#include <utility>

#include "agent/agent.h"
#include "common/reasons.h"
#include "config/config.h"
#include "platform/eventlog.h"
#include "platform/fs.h"

namespace kvx {

namespace {

// What tells that the file has not changed: two equal looks a settle apart.
struct Look {
    std::int64_t size = 0;
    platform::TimePoint modified;
    platform::TimePoint changed;
    bool operator==(const Look&) const = default;
};

std::optional<Look> lookAt(const std::string& path) {
    auto info = platform::stat(path);
    if (!info) return std::nullopt;
    return Look{info->size, info->modified, info->changed};
}

// The file's content changed: written, created, or another file moved onto its name.
bool changes(const platform::WatchResult& r) {
    return r.type == platform::WatchResult::Event && (r.event.kinds & (platform::kWrite | platform::kCreate));
}

enum class Settled { Yes, Gone, Ended };

// Waits until the file has had the same look for one settle, from the last change that was
// heard of (each change starts the wait again). Gone: it is not there at a look, and its
// return will be heard of; Ended: the stop, or the watcher closed.
Settled settle(platform::FileWatcher& watcher, const std::stop_token& stop, const std::string& path,
               std::chrono::milliseconds span, std::optional<Look>& look) {
    using Clock = std::chrono::steady_clock;
    look = lookAt(path);
    auto until = Clock::now() + span;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        auto r = watcher.nextWithin(stop, std::max(left, std::chrono::milliseconds(0)));
        if (r.type == platform::WatchResult::Stopped || r.type == platform::WatchResult::Closed) return Settled::Ended;
        if (changes(r)) {
            look = lookAt(path);
            until = Clock::now() + span;
            continue;
        }
        if (r.type != platform::WatchResult::Quiet) continue;  // other events and errors are not read
        auto now = lookAt(path);
        if (!now) return Settled::Gone;
        if (look && *now == *look) return Settled::Yes;
        look = now;
        until = Clock::now() + span;
    }
}

}  // namespace

std::unique_ptr<platform::FileWatcher> Agent::armConfigWatcher() {
    auto created = platform::makeFileWatcher();
    if (!created) {
        log().printf("Failed to create config watcher: {}", created.error().text());
        return nullptr;
    }
    auto watcher = std::move(created).value();
    if (auto r = watcher->add(configPath_); !r) {
        log().printf("Failed to watch config file: {}", r.error().text());
        watcher->close();
        return nullptr;
    }
    return watcher;
}

void Agent::watchConfig(std::stop_token stop, platform::FileWatcher& watcher) {
    // The file as it was read last: a change heard of late that left it so is no new save.
    std::optional<Look> read;
    while (true) {
        auto res = watcher.next(stop);
        if (res.type == platform::WatchResult::Error) continue;  // errors are not read
        if (res.type != platform::WatchResult::Event) break;
        if (!changes(res)) continue;

        std::optional<Look> look;
        const Settled settled = settle(watcher, stop, configPath_, deps_.timings.configSettle, look);
        if (settled == Settled::Ended) break;
        if (settled == Settled::Gone || look == read) continue;
        read = look;
        reloadConfig();
    }
    watcher.close();
}

void Agent::reloadConfig() {
    log().print("Configuration file changed, reloading...");
    // A number out of range is refused here, not clamped: the running settings stay.
    auto loaded = loadConfig(configPath_, *deps_.stderrLog, OutOfRange::Refuse);
    const auto refuse = [&](const Error& e) {
        log().print(reasonText<ReasonId::ReloadFailed>(e.text()));
        platform::reportEvent(platform::EventId::ReloadFailed, {e.text()});
    };
    if (!loaded) return refuse(loaded.error());
    Config fresh = std::move(loaded).value();

    // The receipts in the processing directory and their submission records stay where the
    // run found them: a receipt never goes on without its record. The running text is kept
    // even for another spelling of the same folder, as the flow tells its own files by it.
    const auto running = config();
    if (fresh.ProcessingDir != running->ProcessingDir) {
        const std::string asked = std::exchange(fresh.ProcessingDir, running->ProcessingDir);
        if (auto layout = checkLayout(fresh); !layout) return refuse(layout.error());
        if (platform::comparablePath(asked) != platform::comparablePath(running->ProcessingDir))
            log().print(reasonText<ReasonId::ProcessingDirKept>(asked, running->ProcessingDir));
    }

    auto record = std::make_shared<const Config>(std::move(fresh));
    {
        std::unique_lock lk(configMutex_);
        config_ = record;
    }
    board_->setConfigLoaded(deps_.clock());
    log().print("Configuration reloaded successfully");
    deps_.client->setTimeout(record->Timeout);
    board_->updateStatus("running", "");
}

}  // namespace kvx
