#include "commands/command_table.h"

#include <algorithm>

#include "commands/reconcile.h"
#include "commands/records_cli.h"
#include "commands/requeue.h"

namespace kvx {

namespace {

// The first line of a usage text, without its "Usage: ".
constexpr std::string_view usageLine(std::string_view usage) {
    usage.remove_prefix(std::string_view("Usage: ").size());
    return usage.substr(0, usage.find('\n'));
}

constexpr Command kCommands[] = {
    {"test", StartUp::Configured, Needs::Terminal, runTest, "kvxagent test"},
    {"status", StartUp::Configured, Needs::Terminal, getStatus, "kvxagent status"},
    {"settings", StartUp::Configured, Needs::Terminal, getSettings, "kvxagent settings"},
    {"attention", StartUp::Configured, Needs::Terminal, checkAttention, "kvxagent attention"},
    {"requeue", StartUp::None, Needs::Records, records::requeueCommand, usageLine(records::kRequeueUsage)},
    {"reconcile", StartUp::None, Needs::Records, records::reconcileCommand, usageLine(records::kReconcileUsage)},
};

// Each row's function is of the kind it needs; a terminal client is made from the loaded
// settings, so a terminal command runs after them; no name is in two rows.
constexpr bool rowsAgree() {
    for (const Command& c : kCommands) {
        if ((c.needs == Needs::Terminal) != std::holds_alternative<TerminalCommand>(c.run)) return false;
        if (c.needs == Needs::Terminal && c.startUp != StartUp::Configured) return false;
        if (c.name.empty() || std::count_if(std::begin(kCommands), std::end(kCommands),
                                            [&](const Command& o) { return o.name == c.name; }) != 1)
            return false;
    }
    return true;
}
static_assert(rowsAgree());

}  // namespace

std::span<const Command> commandTable() { return kCommands; }

const Command* findCommand(std::string_view word) {
    for (const Command& c : kCommands)
        if (c.name == word) return &c;
    return nullptr;
}

}  // namespace kvx
