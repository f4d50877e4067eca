// The process's standard output and standard error, as UTF-8 text.
#pragma once

#include <string_view>

namespace kvx::platform {

/// Prepares the console for UTF-8 output (check marks, Cyrillic). Call once at start.
void initConsole();

/// Writes the bytes to standard output in one call; failures are ignored.
void writeStdout(std::string_view text);

/// Writes the bytes to standard error in one call; failures are ignored.
void writeStderr(std::string_view text);

}  // namespace kvx::platform
