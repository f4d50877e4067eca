// The operator's commands: the connection test and the terminal queries. Each runs once,
// outside any run of the agent, prints its dialogue and never fails: the outcome is shown.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "status/log.h"
#include "terminal/client.h"

namespace kvx {

/// What a command works with.
struct CommandContext {
    TerminalClient& terminal;
    TextSink& console;
    Logger& log;
    std::shared_ptr<const Config> config;
    std::string configPath;  // shown by "test"
    std::string baseDir;     // where the saved answers go (beside config.ini)
};

/// "test": shows the settings, creates missing directories and submits one test invoice
/// (really fiscalised unless DryRun; PIN unlocked once when asked), saving test_response.json.
void runTest(const CommandContext& ctx);
/// "status": shows the terminal's status and keeps it as pos_status.json beside config.ini;
/// failures are printed and logged.
void getStatus(const CommandContext& ctx);
/// "settings": shows the terminal's settings and keeps them as pos_settings.json beside
/// config.ini; failures are printed and logged.
void getSettings(const CommandContext& ctx);
/// "attention": whether the terminal's API answers HTTP 200; printed and logged, nothing saved.
void checkAttention(const CommandContext& ctx);

}  // namespace kvx
