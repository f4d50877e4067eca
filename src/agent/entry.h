// The process entry: configuration, log writer, HTTP client, then an operator
// command, a service-control verb, or the agent under the service host.
#pragma once

#include <string>
#include <vector>

namespace kvx {

/// Runs the whole process for the given arguments (without the program name) and
/// returns the exit code. Fatal paths end the process themselves with code 1.
int agentMain(const std::vector<std::string>& args);

}  // namespace kvx
