// The operator's commands, one row each: the word that names it, the start-up it runs after,
// what it is given, its function and its usage line as the operator's guide shows it
// (docs/operating.md, "Commands"). The entry point looks the first word up here and gives the
// command what its row says; a word in no row goes to the service verbs. A new command is its
// function, one row here, its line in the guide and its test.
#pragma once

#include <span>
#include <string_view>
#include <variant>

#include "commands/commands.h"

namespace kvx {

/// What runs before the command.
enum class StartUp {
    /// Nothing: the command reads config.ini itself; no template is written, no log file opened.
    None,
    /// The agent's start-up: config.ini loaded (the template written when it is missing, and
    /// the process ends there), the log writer set up.
    Configured,
};

/// What the command is given.
enum class Needs {
    /// A terminal client with the loaded settings, the console, the log writer (CommandContext).
    Terminal,
    /// config.ini's path, the words after the name and a way to a terminal client (RecordsContext).
    Records,
};

/// A terminal command: exit code 0 whatever its outcome, which it shows.
using TerminalCommand = void (*)(const CommandContext&);
/// A records command: its exit code.
using RecordsCommand = int (*)(const RecordsContext&);

struct Command {
    std::string_view name;
    StartUp startUp;
    Needs needs;
    std::variant<TerminalCommand, RecordsCommand> run;  // of the kind `needs` names
    std::string_view usage;                             // "kvxagent requeue [FROM [TO]] [--dry-run]"
};

/// Every command, in the order the guide lists them.
std::span<const Command> commandTable();

/// The command named `word`; nothing for a word in no row (a service verb, or none).
const Command* findCommand(std::string_view word);

}  // namespace kvx
