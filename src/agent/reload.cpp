// Reloading config.ini while the agent runs: every write to the file reloads it; a file
// that does not load leaves the current record in force.
#include "agent/agent.h"
#include "common/reasons.h"
#include "config/config.h"
#include "platform/eventlog.h"

namespace kvx {

std::unique_ptr<platform::FileWatcher> Agent::armConfigWatcher() {
    auto created = platform::makeFileWatcher();
    if (!created) {
        log().printf("Failed to create config watcher: {}", created.error().text());
        return nullptr;
    }
    auto watcher = std::move(created).value();
    if (auto r = watcher->add(configPath()); !r) {
        log().printf("Failed to watch config file: {}", r.error().text());
        watcher->close();
        return nullptr;
    }
    return watcher;
}

void Agent::watchConfig(std::stop_token stop, std::unique_ptr<platform::FileWatcher> watcher) {
    if (!watcher) watcher = armConfigWatcher();
    if (!watcher) return;

    while (true) {
        auto res = watcher->next(stop);
        if (res.type == platform::WatchResult::Error) continue;  // errors are not read
        if (res.type != platform::WatchResult::Event) break;
        if (!(res.event.kinds & platform::kWrite)) continue;

        log().print("Configuration file changed, reloading...");
        // A number out of range is refused here, not clamped: the running settings stay.
        auto loaded = loadConfig(configPath(), stderrLog(), OutOfRange::Refuse);
        if (!loaded) {
            log().print(reasonText<ReasonId::ReloadFailed>(loaded.error().text()));
            platform::reportEvent(platform::EventId::ReloadFailed, {loaded.error().text()});
            continue;
        }
        auto fresh = std::make_shared<const Config>(std::move(loaded).value());
        setConfig(fresh);
        setConfigLoaded(now());
        log().print("Configuration reloaded successfully");
        client().setTimeout(fresh->Timeout);
        updateStatus("running", "");
    }
    watcher->close();
}

}  // namespace kvx
