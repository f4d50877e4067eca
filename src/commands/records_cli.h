// The operator commands over the filed receipts, as the executable runs them: they read
// config.ini and nothing else of a running agent, and work beside one.
#pragma once

#include <string>
#include <vector>

namespace kvx {
class Logger;
}

namespace kvx::records {

/// True for the commands this runs ("requeue", "reconcile").
bool isRecordsCommand(const std::string& command);

/// Runs `command` with the arguments after it; config.ini at `configPath`, whose folder
/// holds the filing journal. Warnings of the settings reader go to `stderrLog`. Returns the
/// exit code: 2 when the command cannot run (bad arguments, no configuration, lock held).
int runRecordsCommand(const std::string& command, const std::vector<std::string>& args, const std::string& configPath,
                      Logger& stderrLog);

}  // namespace kvx::records
