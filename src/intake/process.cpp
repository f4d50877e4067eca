// One INP file from the inbox to the archive or the error directory: the claim, the
// readiness wait, the exchange with the terminal and the filing of its outcome. The
// pipeline (stages.cpp) runs these steps for dispatched files; processFile runs them in
// the caller's thread.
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

FileOutcome failed(std::string reason) {
    FileOutcome o;
    o.kind = FileOutcome::Fail;
    o.reason = std::move(reason);
    return o;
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
        if (pollFileReady(path, lastSize)) return true;
        // A stop ends the wait early; the caller then leaves the file for the next start.
        if (sleepUnlessStopped(stop, timings().readyPoll)) return false;
    }
    return false;
}

std::optional<std::string> Agent::claimFile(const std::string& sourcePath) {
    currentlyProcessing_.fetch_add(1);
    const std::string name = platform::baseName(sourcePath);
    log().printf("Processing file: {}", name);

    // Claim the file. A name taken in the processing directory (the front end reused it
    // while the first file is still being processed) gets a free alternative.
    auto claimed = moveToFreeName(sourcePath, config()->ProcessingDir, name);
    if (!claimed) {
        currentlyProcessing_.fetch_sub(1);
        if (claimed.error().kind() == ErrorKind::NotFound) return std::nullopt;  // another dispatch has it
        log().printf("Failed to move file to processing: {}", claimed.error().text());
        return std::nullopt;
    }
    if (platform::baseName(*claimed) != name)
        log().printf("File name {} is taken in the processing directory, processing it as {}", name,
                     platform::baseName(*claimed));
    return std::move(claimed).value();
}

FileOutcome Agent::processAtTerminal(const std::string& path) {
    // Nothing has been sent for this file yet: a stop leaves it where the recovery of
    // the next start finds it, instead of filing it as a failure the terminal never made.
    if (stopping()) return {};

    auto terminal = checkPOSStatus();
    if (!terminal) {
        // A status request cut off by the stop says nothing about the terminal.
        if (stopping() && terminal.error().kind() == ErrorKind::Cancelled) return {};
        const std::string reason = "POS terminal not ready: " + terminal.error().text();
        log().print(reason);
        return failed(reason);
    }
    const std::string terminalId = *terminal;

    auto request = parseINPFile(path);
    if (!request) return failed("Parse error: " + request.error().text());

    Error lastError;
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1 && stopping()) return {};

        auto response = sendToAPI(*request);
        // Not sent because the agent stops: nothing happened at the terminal.
        if (!response && response.error().kind() == ErrorKind::Cancelled && stopping()) return {};
        if (response) {
            FileOutcome done;
            done.kind = FileOutcome::Archive;
            done.response = std::move(response).value();
            done.terminalId = terminalId;
            return done;
        }
        lastError = response.error();
        const std::string& text = lastError.text();

        if (contains(text, "[1500]") || contains(text, "PIN code is required")) {
            log().print("PIN required - attempting to unlock security element...");
            if (auto unlocked = unlockPIN(); !unlocked) {
                // An unlock cut off by the stop is no refusal; the invoice was not signed.
                if (stopping() && unlocked.error().kind() == ErrorKind::Cancelled) return {};
                log().printf("Failed to unlock PIN: {}", unlocked.error().text());
                return failed("PIN unlock failed: " + unlocked.error().text());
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

    FileOutcome outcome = failed("API error: " + lastError.text());
    outcome.terminalId = terminalId;
    outcome.reportError = true;
    return outcome;
}

void Agent::fileOutcome(const std::string& path, FileOutcome outcome) {
    switch (outcome.kind) {
    case FileOutcome::Archive:
        archiveFile(path, &*outcome.response);
        sendHeartbeatIfNeeded(outcome.terminalId);
        break;
    case FileOutcome::Fail:
        moveToError(path, outcome.reason, nullptr);
        if (outcome.reportError) sendErrorTelemetry(outcome.terminalId, outcome.reason);
        break;
    case FileOutcome::Leave:
        log().printf("Agent is stopping - leaving {} in the processing directory for the next start",
                     platform::baseName(path));
        break;
    }
}

void Agent::processFile(const std::string& sourcePath) {
    auto path = claimFile(sourcePath);
    if (!path) return;
    FileOutcome outcome;
    if (waitForFileReady(*path))
        outcome = processAtTerminal(*path);
    else if (!stopping())
        outcome = failed("File not ready after timeout");
    fileOutcome(*path, std::move(outcome));
    currentlyProcessing_.fetch_sub(1);
}

}  // namespace kvx
