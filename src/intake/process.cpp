// One INP file from the inbox to the archive or the error directory.
#include <algorithm>

#include "agent/agent.h"
#include "common/stop_wait.h"
#include "common/textfmt.h"
#include "intake/naming.h"
#include "platform/fs.h"

namespace kvx {

namespace {

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

bool Agent::isRetryableError(const Error& err) {
    const std::string& t = err.text();
    if (contains(t, "HTTP 4")) return false;
    if (contains(t, "timeout")) return false;
    if (contains(t, "deadline exceeded")) return false;
    if (contains(t, "HTTP 5")) return true;
    if (contains(t, "connection refused")) return true;
    if (contains(t, "network unreachable")) return true;
    return false;
}

bool Agent::waitForFileReady(const std::string& path) {
    const auto stop = runToken().value_or(std::stop_token{});
    const auto deadline = std::chrono::steady_clock::now() + timings().readyLimit;
    std::int64_t lastSize = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        auto info = platform::stat(path);
        if (info) {
            if (info->size == lastSize && info->size > 0 && platform::canOpenReadWrite(path))
                return true;
            lastSize = info->size;
        }
        // A stop ends the wait early; the caller then leaves the file for the next start.
        if (sleepUnlessStopped(stop, timings().readyPoll)) return false;
    }
    return false;
}

void Agent::processFile(const std::string& sourcePath) {
    currentlyProcessing_.fetch_add(1);
    struct Finish {
        Agent& a;
        ~Finish() {
            a.currentlyProcessing_.fetch_sub(1);
            a.processing_.done();
        }
    } finish{*this};

    const std::string name = platform::baseName(sourcePath);
    log().printf("Processing file: {}", name);

    // Claim the file. A name taken in the processing directory (the front end reused it
    // while the first file is still being processed) gets a free alternative.
    auto claimed = moveToFreeName(sourcePath, config()->ProcessingDir, name);
    if (!claimed) {
        if (claimed.error().kind() == ErrorKind::NotFound) return;  // another task has it
        log().printf("Failed to move file to processing: {}", claimed.error().text());
        return;
    }
    const std::string path = *claimed;
    if (platform::baseName(path) != name)
        log().printf("File name {} is taken in the processing directory, processing it as {}", name,
                     platform::baseName(path));

    // Nothing has been sent for this file yet: a stop leaves it where the recovery of
    // the next start finds it, instead of filing it as a failure the terminal never made.
    auto leaveForNextStart = [&] {
        log().printf("Agent is stopping - leaving {} in the processing directory for the next start",
                     platform::baseName(path));
    };

    if (!waitForFileReady(path)) {
        if (stopping()) return leaveForNextStart();
        moveToError(path, "File not ready after timeout", nullptr);
        return;
    }
    if (stopping()) return leaveForNextStart();

    auto terminal = checkPOSStatus();
    if (!terminal) {
        // A status request cut off by the stop says nothing about the terminal.
        if (stopping() && terminal.error().kind() == ErrorKind::Cancelled) return leaveForNextStart();
        const std::string reason = "POS terminal not ready: " + terminal.error().text();
        log().print(reason);
        moveToError(path, reason, nullptr);
        return;
    }
    const std::string terminalId = *terminal;

    auto request = parseINPFile(path);
    if (!request) {
        moveToError(path, "Parse error: " + request.error().text(), nullptr);
        return;
    }

    Error lastError;
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1 && stopping()) return leaveForNextStart();

        auto response = sendToAPI(*request);
        if (response) {
            archiveFile(path, &*response);
            sendHeartbeatIfNeeded(terminalId);
            return;
        }
        lastError = response.error();
        const std::string& text = lastError.text();

        if (contains(text, "[1500]") || contains(text, "PIN code is required")) {
            log().print("PIN required - attempting to unlock security element...");
            if (auto unlocked = unlockPIN(); !unlocked) {
                log().printf("Failed to unlock PIN: {}", unlocked.error().text());
                moveToError(path, "PIN unlock failed: " + unlocked.error().text(), nullptr);
                return;
            }
            log().print("PIN unlocked, retrying invoice...");
            if (attempt + 1 > config()->RetryAttempts) break;
            continue;
        }

        if (!isRetryableError(lastError)) {
            log().printf("Non-retryable error: {}", text);
            break;
        }
        auto cfg = config();
        if (attempt >= cfg->RetryAttempts) break;
        // Kept within what a 64-bit nanosecond count can hold (about 292 years).
        const std::int64_t units =
            std::min<std::int64_t>(static_cast<std::int64_t>(attempt) * cfg->RetryDelay, 9'000'000'000LL);
        log().printf("Retry {}/{} after {}: {}", attempt, cfg->RetryAttempts,
                     formatDuration(std::chrono::seconds(units)), text);
        if (units > 0) {
            // The pause ends early when the agent stops; the next attempt is then not made.
            sleepUnlessStopped(runToken().value_or(std::stop_token{}),
                               std::chrono::nanoseconds(timings().second) * units);
        }
    }

    const std::string reason = "API error: " + lastError.text();
    moveToError(path, reason, nullptr);
    sendErrorTelemetry(terminalId, reason);
}

}  // namespace kvx
