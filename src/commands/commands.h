// The operator's commands: what they are given, and the connection test and the terminal
// queries. Each of those runs once, outside any run of the agent, prints its dialogue and
// never fails: the outcome is shown. The table of all commands: commands/command_table.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "status/log.h"
#include "terminal/client.h"

namespace kvx {

/// What a terminal command works with: the configuration loaded and the log writer set up.
struct CommandContext {
    TerminalClient& terminal;
    TextSink& console;
    Logger& log;
    std::shared_ptr<const Config> config;
    std::string configPath;  // shown by "test"
    std::string baseDir;     // where the saved answers go (beside config.ini)
};

/// What a records command works with: it reads config.ini itself, and nothing else of a
/// running agent, so that it works beside one.
struct RecordsContext {
    std::vector<std::string> args;  // the words after the command's name
    std::string configPath;         // config.ini; its folder holds the filing journal
    Logger& stderrLog;              // the settings reader's warnings
    TextSink& console;              // standard output
    /// A terminal client with these settings, outside any run: for a command that asks the
    /// terminal (reconcile --journal).
    std::function<std::unique_ptr<TerminalClient>(const Config& cfg)> terminal;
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
