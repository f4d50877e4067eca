// The operator's entry points: each command gets the terminal client, the console, the log
// and the configuration of this process.
#include "agent/agent.h"
#include "commands/commands.h"

namespace kvx {

namespace {

CommandContext contextOf(Agent& agent) {
    return CommandContext{agent.terminal(), agent.console(), agent.log(), agent.config(), agent.configPath(),
                          agent.baseDir()};
}

}  // namespace

void Agent::runTest() { kvx::runTest(contextOf(*this)); }
void Agent::getStatus() { kvx::getStatus(contextOf(*this)); }
void Agent::getSettings() { kvx::getSettings(contextOf(*this)); }
void Agent::checkAttention() { kvx::checkAttention(contextOf(*this)); }

}  // namespace kvx
