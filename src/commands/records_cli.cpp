/*
 * Runs requeue and reconcile from the command line, turning arguments and settings into a call of
 * runRequeue or runReconcile and its result into an exit code. Arguments are parsed first, so a
 * mistyped option prints the usage without config.ini being read. Both commands take the folder of
 * the configuration file as base directory, and every way out goes through done(), which flushes
 * the console.
 */
#include "commands/records_cli.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "commands/reconcile.h"
#include "commands/requeue.h"
#include "common/reasons.h"
#include "config/config.h"
#include "platform/fs.h"
#include "status/log.h"
#include "terminal/client.h"

namespace kvx::records {

namespace {

// The settings of config.ini, or the command's line why there are none.
std::optional<Config> settingsFor(const std::string& command, const RecordsContext& ctx) {
    auto cfg = loadConfig(ctx.configPath, ctx.stderrLog);
    if (cfg) return std::move(*cfg);
    if (cfg.error().kind() == ErrorKind::NotFound)
        ctx.console.write(fmt::format("{}: no configuration: {} does not exist\n", command, ctx.configPath));
    else
        ctx.console.write(fmt::format("{}: {}\n", command, reasonText<ReasonId::LoadFailed>(cfg.error().text())));
    return std::nullopt;
}

// The exit code, once what the command wrote has gone out.
int done(const RecordsContext& ctx, int code) {
    ctx.console.flush();
    return code;
}

}  // namespace

int requeueCommand(const RecordsContext& ctx) {
    auto options = parseRequeueArguments(ctx.args);
    if (!options) {
        ctx.console.write(fmt::format("requeue: {}\n{}", options.error().text(), kRequeueUsage));
        return done(ctx, 2);
    }
    auto cfg = settingsFor("requeue", ctx);
    if (!cfg) return done(ctx, 2);
    return done(ctx, runRequeue(*cfg, platform::dirName(ctx.configPath), *options, ctx.console, systemNow()));
}

int reconcileCommand(const RecordsContext& ctx) {
    auto options = parseReconcileArguments(ctx.args);
    if (!options) {
        ctx.console.write(fmt::format("reconcile: {}\n{}", options.error().text(), kReconcileUsage));
        return done(ctx, 2);
    }
    auto cfg = settingsFor("reconcile", ctx);
    if (!cfg) return done(ctx, 2);
    // Declared before `lookup`, which holds a reference to it, and kept until runReconcile has
    // returned. Without --journal no client is made and `lookup` stays empty, so it must not be
    // called then.
    std::unique_ptr<TerminalClient> terminal;
    JournalLookup lookup;
    if (options->journal) {
        terminal = ctx.terminal(*cfg);
        lookup = [&terminal](const std::string& number) { return terminal->lookupJournalInvoice(number); };
    }
    const auto result = runReconcile(*cfg, platform::dirName(ctx.configPath), *options, ctx.console, systemNow(), lookup);
    return done(ctx, result.exitCode);
}

}  // namespace kvx::records
