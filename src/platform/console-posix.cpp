/*
 * Writes text straight to the standard descriptors, without buffering, and returns the arguments
 * as given.
 */
#include "platform/console.h"

#include <cerrno>
#include <unistd.h>

namespace kvx::platform {

namespace {
void writeFd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // write may take only part of the text; the loop sends the rest.
        text.remove_prefix(static_cast<size_t>(n));
    }
}
}  // namespace

void initConsole() {}
void writeStdout(std::string_view text) { writeFd(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeFd(STDERR_FILENO, text); }

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    // With argc at zero nothing is skipped, which keeps the range empty instead of reversed.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace kvx::platform
