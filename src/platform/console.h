// The process's standard output and standard error, as UTF-8 text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvx::platform {

/// Prepares the console for UTF-8 output (check marks, Cyrillic). Call once at start.
void initConsole();

/// Writes the bytes to standard output in one call; failures are ignored.
void writeStdout(std::string_view text);

/// Writes the bytes to standard error in one call; failures are ignored.
void writeStderr(std::string_view text);

/// The process's arguments after the program name, as UTF-8 (on Windows read from the
/// UTF-16 command line, so names outside the ANSI code page survive).
std::vector<std::string> commandLineArgs(int argc, char** argv);

}  // namespace kvx::platform
