#include "commands/records_cli.h"

#include <memory>

#include <fmt/format.h>

#include "commands/reconcile.h"
#include "commands/requeue.h"
#include "common/reasons.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "status/log.h"
#include "terminal/client.h"

namespace kvx::records {

namespace {

// The terminal client that reconcile --journal asks: these settings, no run, messages to
// standard error.
std::unique_ptr<TerminalClient> terminalFor(const Config& cfg, Logger& stderrLog) {
    std::shared_ptr<platform::HttpClient> http = platform::makeHttpClient();
    http->setTimeout(cfg.Timeout);
    TerminalClientDeps deps;
    deps.config = [snapshot = std::make_shared<const Config>(cfg)] { return snapshot; };
    deps.log = std::shared_ptr<Logger>(&stderrLog, [](Logger*) {});
    deps.http = std::move(http);
    return std::make_unique<TerminalClient>(std::move(deps));
}

}  // namespace

bool isRecordsCommand(const std::string& command) { return command == "requeue" || command == "reconcile"; }

int runRecordsCommand(const std::string& command, const std::vector<std::string>& args, const std::string& configPath,
                      Logger& stderrLog) {
    auto out = stdoutSink();
    const bool requeue = command == "requeue";
    const auto done = [&](int code) {
        out->flush();
        return code;
    };
    auto requeueOptions = requeue ? parseRequeueArguments(args) : Expected<RequeueOptions>(RequeueOptions{});
    auto reconcileOptions = requeue ? Expected<ReconcileOptions>(ReconcileOptions{}) : parseReconcileArguments(args);
    if (!requeueOptions || !reconcileOptions) {
        out->write(fmt::format("{}: {}\n{}", command,
                               !requeueOptions ? requeueOptions.error().text() : reconcileOptions.error().text(),
                               requeue ? kRequeueUsage : kReconcileUsage));
        return done(2);
    }
    auto cfg = loadConfig(configPath, stderrLog);
    if (!cfg) {
        if (cfg.error().kind() == ErrorKind::NotFound)
            out->write(fmt::format("{}: no configuration: {} does not exist\n", command, configPath));
        else
            out->write(fmt::format("{}: {}\n", command, reasonText<ReasonId::LoadFailed>(cfg.error().text())));
        return done(2);
    }
    const std::string baseDir = platform::dirName(configPath);
    if (requeue) return done(runRequeue(*cfg, baseDir, *requeueOptions, *out, systemNow()));
    std::unique_ptr<TerminalClient> terminal;
    JournalLookup lookup;
    if (reconcileOptions->journal) {
        terminal = terminalFor(*cfg, stderrLog);
        lookup = [&terminal](const std::string& number) { return terminal->lookupJournalInvoice(number); };
    }
    return done(runReconcile(*cfg, baseDir, *reconcileOptions, *out, systemNow(), lookup).exitCode);
}

}  // namespace kvx::records
