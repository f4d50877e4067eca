#include "agent/entry.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "agent/agent.h"
#include "agent/service_check.h"
#include "commands/command_table.h"
#include "common/reasons.h"
#include "common/version.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/service.h"

namespace kvx {

namespace {

// The log writer: standard output and/or the log file, as configured.
std::shared_ptr<Logger> setupLogging(const Config& cfg, Logger& stderrLog) {
    std::vector<std::shared_ptr<TextSink>> sinks;
    std::string dir = platform::dirName(cfg.LogFilePath);
    if (!dir.empty()) (void)platform::createDirs(dir);
    LogRotation rotation;
    rotation.maxBytes = std::int64_t{cfg.MaxLogSize} * 1024 * 1024;
    rotation.maxBackups = cfg.MaxBackups;
    auto file = openAppendSink(cfg.LogFilePath, std::move(rotation));
    if (!file) {
        stderrLog.printf("Failed to open log file {}: {}", cfg.LogFilePath, file.error().text());
        sinks.push_back(stdoutSink());
    } else {
        if (cfg.LogToConsole) sinks.push_back(stdoutSink());
        sinks.push_back(*file);
    }
    return std::make_shared<Logger>("[KVX-Agent] ", std::move(sinks));
}

// Ends the process without running destructors: processing tasks that outlived the
// stop's bounded wait may still use the agent, and must not see it torn down.
[[noreturn]] void finish(Logger* log, int code) {
    if (log) log->flush();
    std::_Exit(code);
}

// The HTTP client of the requests to the terminal, with the settings' time limit.
std::shared_ptr<platform::HttpClient> httpClient(const Config& cfg) {
    std::shared_ptr<platform::HttpClient> client = platform::makeHttpClient();
    if (client) client->setTimeout(cfg.Timeout);
    return client;
}

// A terminal client with these settings and no run (the operator's commands).
std::unique_ptr<TerminalClient> terminalClient(std::shared_ptr<const Config> cfg, std::shared_ptr<Logger> log,
                                               std::shared_ptr<platform::HttpClient> http) {
    TerminalClientDeps deps;
    deps.config = [cfg = std::move(cfg)] { return cfg; };
    deps.log = std::move(log);
    deps.console = stdoutSink();
    deps.http = std::move(http);
    deps.clock = systemNow;
    return std::make_unique<TerminalClient>(std::move(deps));
}

// What the configured start-up made: the settings, the log writer, the HTTP client.
struct StartedUp {
    std::shared_ptr<const Config> cfg;
    std::shared_ptr<Logger> log;
    std::shared_ptr<platform::HttpClient> http;
};

// Gives a command what its row says it needs and runs it; the exit code. `made` is empty for a
// command that runs before the start-up (no terminal command does).
int runCommand(const Command& command, const std::vector<std::string>& args, const std::string& configPath,
               const std::shared_ptr<Logger>& stderrLog, const StartedUp& made) {
    if (command.needs == Needs::Terminal) {
        auto terminal = terminalClient(made.cfg, made.log, made.http);
        std::get<TerminalCommand>(command.run)(CommandContext{*terminal, terminal->console(), *made.log, made.cfg,
                                                              configPath, platform::dirName(configPath)});
        return 0;
    }
    const RecordsContext records{{args.begin() + 1, args.end()}, configPath, *stderrLog, *stdoutSink(),
                                 [stderrLog](const Config& settings) {
                                     return terminalClient(std::make_shared<const Config>(settings), stderrLog,
                                                           httpClient(settings));
                                 }};
    return std::get<RecordsCommand>(command.run)(records);
}

// A start-up that cannot go on: the event log has it too, where the administrator of a
// service that did not start looks first.
[[noreturn]] void startFailed(Logger& log, const std::string& reason) {
    platform::reportEvent(platform::EventId::StartFailed, {reason});
    log.fatal(reason);
}

}  // namespace

int agentMain(const std::vector<std::string>& args) {
    auto stderrLog = std::make_shared<Logger>("", std::vector{stderrSink()});
    platform::openEventLog(kServiceName);

    auto exe = platform::executablePath();
    if (!exe) startFailed(*stderrLog, "Failed to get executable path: " + exe.error().text());
    const std::string configPath = platform::joinPath(platform::dirName(*exe), "config.ini");
    const std::string word = args.empty() ? std::string() : args[0];
    const Command* command = findCommand(word);
    if (command && command->startUp == StartUp::None)
        finish(nullptr, runCommand(*command, args, configPath, stderrLog, {}));

    auto loaded = loadConfig(configPath, *stderrLog);
    if (!loaded) {
        if (loaded.error().kind() == ErrorKind::NotFound) {
            if (auto w = createDefaultConfig(configPath); !w)
                startFailed(*stderrLog, "Failed to create default config: " + w.error().text());
            // It will hold the terminal's token and the PIN: on Windows only local system and
            // the administrators may read it. The template is usable without that.
            if (auto r = platform::restrictToAdministrators(configPath); !r)
                stderrLog->print("Warning: Failed to restrict access to config.ini: " + r.error().text());
            stderrLog->print("Created default config.ini - please configure and restart");
            finish(nullptr, 0);
        }
        startFailed(*stderrLog, reasonText<ReasonId::LoadFailed>(loaded.error().text()));
    }
    auto cfg = std::make_shared<const Config>(std::move(loaded).value());

    auto log = setupLogging(*cfg, *stderrLog);
    std::shared_ptr<platform::HttpClient> client = httpClient(*cfg);

    if (command) finish(log.get(), runCommand(*command, args, configPath, stderrLog, {cfg, log, client}));

    // No command: the agent, under the service host or in the foreground; else a service verb.
    const platform::ServiceIdentity id{kServiceName, kDisplayName, kDescription};
    if (word.empty()) {
        AgentDeps deps;
        deps.log = log;
        deps.stderrLog = stderrLog;
        deps.console = stdoutSink();
        deps.client = client;
        deps.clock = systemNow;
        auto* agent = new Agent(configPath, cfg, deps);  // lives until the process ends
        agent->statusBoard().setConfigLoaded(systemNow());
        // As a service: its settings are compared with what "install" sets (events, log lines).
        if (!platform::isInteractive()) (void)checkServiceSettings(*log, id);
        if (auto r = platform::runService(id, *agent); !r) startFailed(*log, r.error().text());
        finish(log.get(), 0);
    }

    if (auto r = platform::controlService(id, word); !r)
        log->fatal(fmt::format("Failed to {} {}: {}", word, kDisplayName, r.error().text()));
    finish(log.get(), 0);
}

}  // namespace kvx
