// One INP file from the inbox to the archive or the error directory: the claim, the
// readiness wait, the exchange with the terminal and the filing of its outcome. The
// pipeline (stages.cpp) runs these steps for dispatched files; processFile runs them in
// the caller's thread.
#include <algorithm>

#include <fmt/format.h>

#include <utility>

#include "agent/agent.h"
#include "common/stop_wait.h"
#include "common/textfmt.h"
#include "intake/naming.h"
#include "json/read.h"
#include "platform/fs.h"
#include "terminal/pin_demand.h"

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
    const std::string& t = err.whole();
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

    // Dispatched again from the processing directory (kept there by a start or a retry).
    auto cfg = config();
    if (platform::dirName(sourcePath) == platform::dirName(platform::joinPath(cfg->ProcessingDir, name))) {
        if (platform::exists(sourcePath)) return sourcePath;
        currentlyProcessing_.fetch_sub(1);
        return std::nullopt;
    }

    // Claim the file. A name taken in the processing directory (the front end reused it
    // while the first file is still being processed) gets a free alternative.
    auto claimed = moveToFreeName(sourcePath, cfg->ProcessingDir, name);
    if (!claimed) {
        currentlyProcessing_.fetch_sub(1);
        if (claimed.error().kind() == ErrorKind::NotFound) return std::nullopt;  // another dispatch has it
        log().printf("Failed to move file to processing: {}", claimed.error().text());
        // The poller would not dispatch an unchanged file again: the next scan does.
        if (claimed.error().kind() == ErrorKind::Transient) {
            std::lock_guard lk(retryMu_);
            retryPaths_.push_back(sourcePath);
        }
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
    const std::string name = platform::baseName(path);

    // An answer saved before an interruption settles the file without the terminal.
    auto saved = ledger::readAnswer(path);
    if (!saved && saved.error().kind() == ErrorKind::Transient) return later(putOff(name, saved.error().text()));
    if (saved) {
        auto answer = decode<InvoiceResponse>(*saved);
        if (answer && !answer->invoiceNumber.empty()) {
            FileOutcome done;
            done.kind = FileOutcome::Archive;
            done.response = std::move(*answer);
            done.note = fmt::format("Archiving {} with the answer saved before the interruption (invoice {})",
                                    name, done.response->invoiceNumber);
            return done;
        }
    }
    auto record = ledger::readRecord(path);
    const bool recorded = record.ok();
    if (!record && record.error().kind() == ErrorKind::Transient) return later(putOff(name, record.error().text()));
    if (!record && record.error().kind() != ErrorKind::NotFound) {
        // Without its record nothing shows whether the terminal signed it: the operator checks.
        return failed(fmt::format("Submission record unreadable ({}): the invoice may have been signed; look "
                                  "for it in the terminal's journal before dropping the file again",
                                  record.error().text()));
    }

    // Grown past what a receipt can be while it was written: never read.
    if (!recorded)
        if (auto why = notAReceipt(path)) return failed(std::move(*why));

    auto terminal = checkPOSStatus();
    if (!terminal) {
        // A status request cut off by the stop says nothing about the terminal.
        if (stopping() && terminal.error().kind() == ErrorKind::Cancelled) return {};
        const std::string reason = "POS terminal not ready: " + terminal.error().text();
        // The machine ran short before anything was sent: the file waits.
        if (terminal.error().kind() == ErrorKind::Transient) return later(putOff(name, reason));
        // A submission that may have been signed waits for the terminal's journal.
        if (recorded) return later(unknownOutcome(name, "the terminal's journal cannot be read: " + reason));
        log().print(reason);
        return failed(reason);
    }
    const std::string terminalId = *terminal;

    if (recorded) {
        JournalVerdict v = checkJournal(path, *record, terminalId);
        switch (v.kind) {
        case JournalVerdict::Signed: return fromJournal(path, terminalId, std::move(*v.invoice));
        case JournalVerdict::NotSigned:
            log().printf("Submitting {} again: the terminal never signed it", name);
            ledger::removeSideRecords(path);
            break;
        case JournalVerdict::Unknown: return later(v.reason);
        case JournalVerdict::NoCounter: return failed(v.reason);
        case JournalVerdict::Stopped: return {};
        }
    }

    auto request = parseINPFile(path);
    if (!request) {
        // The machine ran short (descriptors, memory): the file is fine and waits.
        if (request.error().kind() == ErrorKind::Transient)
            return later(putOff(name, "Parse error: " + request.error().text()));
        return failed("Parse error: " + request.error().text());
    }
    return submitInvoice(path, terminalId, *request);
}

FileOutcome Agent::submitInvoice(const std::string& path, const std::string& terminalId,
                                 const InvoiceRequest& request) {
    const std::string name = platform::baseName(path);
    std::optional<ledger::SubmissionRecord> record;
    SubmitHooks hooks;
    hooks.beforeSend = [&](const std::string& body) -> Expected<void> {
        auto parsed = json::parse(body);
        if (!parsed) return parsed.error();
        ledger::SubmissionRecord r;
        r.terminalId = terminalId;
        r.lastKnownNumber = numbers_.lastKnown(terminalId);
        const auto at = now();
        r.sentAt = rfc3339(platform::toLocal(at), false);
        r.sentAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
        r.request = std::move(*parsed);
        if (auto w = ledger::writeRecord(path, r); !w) return w.error();
        record = std::move(r);
        return {};
    };
    std::string answerBody;
    hooks.onAnswer = [&](const std::string& body, const InvoiceResponse& answer) {
        // The number is held at once, so that the next submission records it and no journal
        // search takes it; the answer and the number reach the disk as the filing's first
        // step, outside the terminal slot (a crash before that is settled by the journal).
        numbers_.note(terminalId, answer.invoiceNumber);
        answerBody = body;
    };
    if (config()->DryRun) hooks = {};  // nothing reaches a terminal

    Error lastError;
    bool journalChecked = false;  // the last attempt's outcome was settled by the journal
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1 && stopping()) return {};

        journalChecked = false;
        std::shared_lock gate(submitGate_);
        auto response = sendToAPI(request, &hooks);
        gate.unlock();
        // Not sent because the agent stops: nothing happened at the terminal.
        if (!response && response.error().kind() == ErrorKind::Cancelled && stopping()) return {};
        if (response) {
            FileOutcome done;
            done.kind = FileOutcome::Archive;
            done.response = std::move(response).value();
            done.terminalId = terminalId;
            done.answerBody = std::move(answerBody);
            return done;
        }
        lastError = response.error();
        const std::string& text = lastError.text();

        if (lastError.kind() == ErrorKind::Uncertain && record) {
            // Sent, but no readable answer: the journal tells whether the terminal signed it.
            log().printf("No answer for {}: {}", name, text);
            JournalVerdict v = checkJournal(path, *record, terminalId);
            switch (v.kind) {
            case JournalVerdict::Signed: return fromJournal(path, terminalId, std::move(*v.invoice));
            case JournalVerdict::NotSigned:
                // Never signed: the attempt counts as failed, and the usual rules go on.
                journalChecked = true;
                break;
            case JournalVerdict::Unknown: return later(v.reason);
            case JournalVerdict::NoCounter: return failed("API error: " + text + "; " + v.reason);
            case JournalVerdict::Stopped: return {};
            }
        }
        // Not sent (the record could not be written) or answered with an error: the terminal
        // has not signed it, so the record says nothing any more.
        if (record) {
            ledger::removeSideRecords(path);
            record.reset();
        }
        if (lastError.kind() == ErrorKind::Transient) return later(putOff(name, text));

        if (demandsPin(lastError)) {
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

    FileOutcome outcome = failed("API error: " + lastError.text() +
                                 (journalChecked ? " (the terminal's journal was checked: the invoice was not signed)" : ""));
    outcome.terminalId = terminalId;
    outcome.reportError = true;
    return outcome;
}

FileOutcome Agent::fromJournal(const std::string& path, const std::string& terminalId, JournalInvoice invoice) {
    const std::string name = platform::baseName(path);
    FileOutcome done;
    // Saved like an answer that arrived, so that a failed filing never looks it up again.
    done.answerBody = std::move(invoice.answerText);
    done.kind = FileOutcome::Archive;
    done.terminalId = terminalId;
    done.note = fmt::format("Archiving {} with the answer found in the terminal's journal (invoice {})", name,
                            invoice.response.invoiceNumber);
    done.response = std::move(invoice.response);
    return done;
}

JournalVerdict Agent::checkJournal(const std::string& path, const ledger::SubmissionRecord& record,
                                   const std::string& terminalId) {
    const std::string name = platform::baseName(path);
    JournalVerdict v;
    const auto unknown = [&](const std::string& why) {
        v.kind = JournalVerdict::Unknown;
        v.reason = unknownOutcome(name, why);
        return v;
    };
    if (record.terminalId != terminalId)
        return unknown(fmt::format("it was sent to terminal {}, and terminal {} answers now", record.terminalId,
                                   terminalId));
    if (record.lastKnownNumber.empty())
        return unknown("no invoice number of the terminal was known when it was sent, so the journal "
                       "cannot be searched; check the terminal's journal for this receipt");
    const auto parts = ledger::splitCounter(record.lastKnownNumber);
    if (!parts) {
        v.kind = JournalVerdict::NoCounter;
        v.reason = fmt::format(
            "the terminal's invoice numbers carry no counter, so its journal cannot be searched: look in the "
            "terminal's journal for an invoice of this receipt signed after invoice {} (sent at {}) before "
            "dropping the file again",
            record.lastKnownNumber, record.sentAt);
        return v;
    }
    const json::Value* sentInvoice = json::member(record.request, "invoiceRequest");
    if (!sentInvoice) sentInvoice = &record.request;

    // No answer of another file may be on its way while the journal is searched: its number
    // would not be claimed yet, and an identical receipt could take it.
    std::unique_lock gate(submitGate_);
    log().printf("Checking the terminal's journal for {}: invoices after {}", name, record.lastKnownNumber);
    const auto stop = runToken().value_or(std::stop_token{});
    std::uint64_t counter = parts->counter + 1;
    int looked = 0;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1 && sleepUnlessStopped(stop, timings().journalRecheck)) {
            v.kind = JournalVerdict::Stopped;
            return v;
        }
        for (;; ++counter, ++looked) {
            if (stop.stop_requested()) {
                v.kind = JournalVerdict::Stopped;
                return v;
            }
            if (looked >= kJournalSearchLimit)
                return unknown(fmt::format("the terminal's journal has more than {} invoices after {}",
                                           kJournalSearchLimit, record.lastKnownNumber));
            const std::string number = parts->prefix + std::to_string(counter);
            auto found = lookupJournalInvoice(number);
            if (!found) {
                if (found.error().kind() == ErrorKind::Cancelled && stop.stop_requested()) {
                    v.kind = JournalVerdict::Stopped;
                    return v;
                }
                return unknown("the terminal's journal cannot be read: " + found.error().text());
            }
            if (!*found) break;  // the end of the journal: look again from here
            if (numbers_.claimed(number)) continue;  // another file holds it
            if (!ledger::sameInvoice(*sentInvoice, (*found)->request)) continue;
            std::optional<Error> unsaved;
            if (!numbers_.tryClaim(terminalId, number, unsaved)) continue;
            if (unsaved) log().printf("ERROR: Failed to save the invoice numbers: {}", unsaved->text());
            log().printf("Found {} in the terminal's journal: invoice {}", name, number);
            v.kind = JournalVerdict::Signed;
            v.invoice = std::move(**found);
            return v;
        }
    }
    log().printf("{} is not in the terminal's journal: the terminal never signed it", name);
    v.kind = JournalVerdict::NotSigned;
    return v;
}

std::string Agent::unknownOutcome(const std::string& name, const std::string& why) {
    return fmt::format("Outcome of the submission of {} unknown, the file waits in the processing directory: {}",
                       name, why);
}

std::string Agent::putOff(const std::string& name, const std::string& why) {
    return fmt::format("The machine ran short, {} waits in the processing directory and is tried again: {}", name,
                       why);
}

FileOutcome Agent::later(std::string reason) {
    FileOutcome o;
    o.kind = FileOutcome::Later;
    o.reason = std::move(reason);
    return o;
}

void Agent::retryLater(const std::string& path, const std::string& reason) {
    log().print(reason);
    {
        std::lock_guard lk(statusMutex_);
        status_.LastError = reason;
    }
    std::lock_guard lk(retryMu_);
    if (std::find(retryPaths_.begin(), retryPaths_.end(), path) == retryPaths_.end()) retryPaths_.push_back(path);
}

std::vector<std::string> Agent::takeRetries() {
    std::lock_guard lk(retryMu_);
    return std::exchange(retryPaths_, {});
}

std::string Agent::numbersPath() const { return platform::joinPath(baseDir(), "invoice-numbers.jsonl"); }

void Agent::fileOutcome(const std::string& path, FileOutcome outcome) {
    switch (outcome.kind) {
    case FileOutcome::Archive:
        if (!outcome.answerBody.empty()) {
            // From here on the file is never submitted again, whatever becomes of the filing.
            if (auto w = ledger::saveAnswer(path, outcome.answerBody); !w)
                log().printf("ERROR: Failed to save the answer for {}: {}", platform::baseName(path), w.error().text());
            // A number the journal search claimed is written once more: a line read twice is one claim.
            if (auto c = numbers_.persist(outcome.terminalId, outcome.response->invoiceNumber); !c)
                log().printf("ERROR: Failed to save the invoice numbers: {}", c.error().text());
        }
        if (!outcome.note.empty()) log().print(outcome.note);
        archiveFile(path, &*outcome.response);
        if (!platform::exists(path)) {
            ledger::removeSideRecords(path);
        } else if (ledger::hasSideRecords(path)) {
            // Signed, but not filed: the saved answer finishes the filing later.
            retryLater(path, fmt::format("Could not archive {}: it waits in the processing directory with its "
                                         "saved answer and is filed at the next scan",
                                         platform::baseName(path)));
        }
        sendHeartbeatIfNeeded(outcome.terminalId);
        break;
    case FileOutcome::Fail:
        moveToError(path, outcome.reason, nullptr);
        if (!platform::exists(path)) ledger::removeSideRecords(path);
        if (outcome.reportError) sendErrorTelemetry(outcome.terminalId, outcome.reason);
        break;
    case FileOutcome::Leave:
        log().printf("Agent is stopping - leaving {} in the processing directory for the next start",
                     platform::baseName(path));
        break;
    case FileOutcome::Later:
        retryLater(path, outcome.reason);
        break;
    }
}

void Agent::processFile(const std::string& sourcePath) {
    auto path = claimFile(sourcePath);
    if (!path) return;
    FileOutcome outcome;
    if (auto why = notAReceipt(*path))
        outcome = failed(std::move(*why));
    else if (waitForFileReady(*path))
        outcome = processAtTerminal(*path);
    else if (!stopping())
        outcome = failed("File not ready after timeout");
    fileOutcome(*path, std::move(outcome));
    currentlyProcessing_.fetch_sub(1);
}

}  // namespace kvx
