// One INP file from the inbox to the archive or the error directory: the claim, the
// exchange with the terminal and what becomes of its outcome. The flow's threads
// (stages.cpp) run these steps for each dispatched file.
#include <algorithm>

#include <fmt/format.h>

#include <utility>

#include "intake/flow.h"
#include "common/failpoint.h"
#include "common/reasons.h"
#include "common/stop_wait.h"
#include "common/text.h"
#include "common/textfmt.h"
#include "intake/journal_window.h"
#include "inp/translate.h"
#include "intake/naming.h"
#include "json/read.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "terminal/pin_demand.h"

namespace kvx {

namespace {

FileOutcome failed(std::string reason, filings::Cause cause, bool certainlyUnsigned) {
    FileOutcome o;
    o.kind = FileOutcome::Fail;
    o.reason = std::move(reason);
    o.cause = cause;
    o.certainlyUnsigned = certainlyUnsigned;
    return o;
}

/// Why a submission that ended in an error was filed, and whether that proves it unsigned:
/// the journal showed it was not signed, it never left, or the terminal answered with a
/// refusal (4xx, a redirect it did not take) or an error (5xx).
filings::Cause causeOfFailure(const Error& e, bool journalChecked) {
    if (journalChecked) return filings::Cause::NotSigned;
    const std::string& t = e.whole();
    if (e.kind() == ErrorKind::NotSent || t.starts_with("request not sent: ") ||
        t.starts_with("failed to create request: ") || t.starts_with("failed to marshal invoice: "))
        return filings::Cause::NeverSent;
    if (t.starts_with("API error (HTTP 5")) return filings::Cause::ServerError;
    if (t.starts_with("API error (HTTP ")) return filings::Cause::Refused;
    return filings::Cause::Unknown;
}

}  // namespace

Expected<InvoiceRequest> FileFlow::parseINPFile(const std::string& path) {
    // One snapshot for the whole file: a reload meanwhile affects only later files.
    const std::shared_ptr<const Config> cfg = config();
    auto bytes = platform::readFile(path);
    if (!bytes) return bytes.error();
    const InvoiceLookup lookup = [this](const std::string& number) { return terminal().getInvoiceDetails(number); };
    return translateInp(*bytes, *cfg, log(), lookup);
}

bool FileFlow::isRetryableError(const Error& err) {
    const std::string& t = err.whole();
    if (contains(t, "HTTP 4")) return false;
    if (contains(t, "timeout")) return false;
    if (contains(t, "deadline exceeded")) return false;
    if (contains(t, "HTTP 5")) return true;
    if (contains(t, "connection refused")) return true;
    if (contains(t, "network unreachable")) return true;
    return false;
}

std::optional<std::string> FileFlow::claimFile(const std::string& sourcePath) {
    currentlyProcessing_.fetch_add(1);
    const std::string name = platform::baseName(sourcePath);
    log().printf("Processing file: {}", name);

    // Dispatched again from the processing directory (kept there by a start or a retry).
    auto cfg = config();
    const std::string home = platform::joinPath(cfg->ProcessingDir, name);
    if (platform::dirName(sourcePath) == platform::dirName(home)) {
        if (platform::exists(sourcePath)) return sourcePath;
        currentlyProcessing_.fetch_sub(1);
        // Taken out after it was sent: its records wait for it to come back.
        if (ledger::hasSideRecords(sourcePath)) {
            std::lock_guard lk(retryMu_);
            retryPaths_.push_back(sourcePath);
        }
        return std::nullopt;
    }

    // A receipt that was taken out of the processing directory after it was sent, and comes
    // back through the inbox, rejoins its records: filed with its answer, never sent again.
    if (!platform::exists(home) && ledger::hasSideRecords(home))
        if (auto record = ledger::readRecord(home); record && !record->inpDigest.empty())
            if (auto bytes = platform::readFile(sourcePath);
                bytes && ledger::contentDigest(*bytes) == record->inpDigest)
                if (const auto had = claimSeqOf(home); claimInto(sourcePath, home, had ? *had : claimSeqFor(name))) {
                    log().print(reasonText<ReasonId::BackThroughInbox>(name));
                    return home;
                }

    // Claim the file. A name taken in the processing directory (the front end reused it
    // while the first file is still being processed) gets a free alternative; so does a
    // name that only side records carry: they belong to the receipt they were written for,
    // and a new file of that name never takes them over.
    const std::uint64_t seq = claimSeqFor(name);
    auto claimed = placeUnderFreeName(
        cfg->ProcessingDir, name, [](const std::string& target) { return ledger::hasSideRecords(target); },
        [&](const std::string& target) { return claimInto(sourcePath, target, seq); });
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
    KVX_FAILPOINT("intake.claimed");
    if (platform::baseName(*claimed) != name)
        log().print(reasonText<ReasonId::NameTakenInProcessing>(name, platform::baseName(*claimed)));
    return std::move(claimed).value();
}

FileOutcome FileFlow::processAtTerminal(const std::string& path) {
    // Settled before, but not filed whole: filed again as it stands, nothing asked again.
    if (auto held = takeHeld(path)) return std::move(*held);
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
            done.note = reasonText<ReasonId::ArchivingWithSavedAnswer>(name, done.response->invoiceNumber);
            done.resumed = true;
            if (auto kept = ledger::readRecord(path)) {
                done.terminalId = kept->terminalId;
                done.identity = kept->identity();
                done.request = kept->request;
                done.sentAt = kept->sentAt;
                done.lastKnownNumber = kept->lastKnownNumber;
            }
            return done;
        }
    }
    auto record = ledger::readRecord(path);
    const bool recorded = record.ok();
    if (!record && record.error().kind() == ErrorKind::Transient) return later(putOff(name, record.error().text()));
    if (!record && record.error().kind() != ErrorKind::NotFound) {
        // Without its record nothing shows whether the terminal signed it: the operator checks.
        return failed(reasonText<ReasonId::RecordUnreadable>(record.error().text()), filings::Cause::Unknown, false);
    }

    // Grown past what a receipt can be while it was written: never read.
    if (!recorded)
        if (auto why = notAReceipt(path)) return failed(std::move(*why), filings::Cause::NotAReceipt, true);

    // With WaitForTerminal, an outage sends the file back among the ready files, in its
    // place, and the slots wait until the terminal is ready: nothing is filed for it.
    {
        auto status = terminal().checkTerminal();
        if (!status) {
            // A status request cut off by the stop says nothing about the terminal.
            if (stopping() && status.error().kind() == ErrorKind::Cancelled) return {};
            const std::string reason = reasonText<ReasonId::TerminalNotReady>(status.error().text());
            // The machine ran short before anything was sent: the file waits.
            if (status.error().kind() == ErrorKind::Transient) return later(putOff(name, reason));
            if (!recorded) {
                if (config()->WaitForTerminal && outageToWaitFor(reason)) return startOutage(reason);
                log().print(reason);
                // Nothing was sent: the terminal was not ready, or refused the PIN.
                return failed(reason,
                              reason.find("PIN unlock failed") != std::string::npos ? filings::Cause::PinRefused
                                                                                     : filings::Cause::NotReady,
                              true);
            }
            // A submission that may have been signed: the journal check waits in the slot
            // for as long as the terminal may still sign it.
        } else {
            endOutage();
        }

        if (recorded) {
            openSubmission(path, *record);
            JournalVerdict v = checkJournal(path, *record, JournalLook::NoAnswer);
            switch (v.kind) {
            case JournalVerdict::Signed: return fromJournal(path, *record, std::move(*v.invoice));
            case JournalVerdict::NotSigned:
                log().print(reasonText<ReasonId::SubmittingAgain>(name));
                closeSubmission(path);
                break;
            case JournalVerdict::Unknown: return undecided(v);
            case JournalVerdict::NoCounter: return failed(v.reason, filings::Cause::Unknown, false);
            case JournalVerdict::Stopped: return {};
            }
            // Sent again only to a terminal that is ready now.
            if (!status) {
                status = terminal().checkTerminal();
                if (!status) {
                    if (stopping() && status.error().kind() == ErrorKind::Cancelled) return {};
                    const std::string reason = reasonText<ReasonId::TerminalNotReady>(status.error().text());
                    if (status.error().kind() == ErrorKind::Transient) return later(putOff(name, reason));
                    if (config()->WaitForTerminal && outageToWaitFor(reason)) return startOutage(reason);
                    log().print(reason);
                    return failed(reason,
                                  reason.find("PIN unlock failed") != std::string::npos ? filings::Cause::PinRefused
                                                                                         : filings::Cause::NotReady,
                                  true);
                }
                endOutage();
            }
        }

        auto request = parseINPFile(path);
        if (!request) {
            // The machine ran short (descriptors, memory): the file is fine and waits.
            if (request.error().kind() == ErrorKind::Transient)
                return later(putOff(name, reasonText<ReasonId::ParseError>(request.error().text())));
            // Refused before anything was sent. A refund whose referent the terminal did not
            // give may go through once it does; any other refusal would come again.
            return failed(reasonText<ReasonId::ParseError>(request.error().text()),
                          request.error().kind() == ErrorKind::Unavailable ? filings::Cause::RefundLookupFailed
                                                                            : filings::Cause::ParseError,
                          true);
        }
        FileOutcome outcome = submitInvoice(path, *status, *request);
        // A submission that certainly never left waits for the terminal too, and goes again.
        if (config()->WaitForTerminal && outcome.kind == FileOutcome::Fail &&
            outcome.cause == filings::Cause::NeverSent)
            return startOutage(outcome.reason);
        return outcome;
    }
}

bool FileFlow::outageToWaitFor(const std::string& statusError) {
    if (statusError.find("PIN unlock failed") != std::string::npos) return false;
    return statusError.find("(HTTP 401)") == std::string::npos && statusError.find("(HTTP 403)") == std::string::npos;
}

FileOutcome FileFlow::startOutage(const std::string& why) {
    {
        std::lock_guard lk(outageMu_);
        if (!outageSince_) {
            // Still away at this run's first look: the wait that the last run began goes on.
            outageSince_ = carriedOutageSince_.value_or(now());
            carriedOutageSince_.reset();
            const std::size_t waiting =
                static_cast<std::size_t>(std::max(0, currentlyProcessing())) + pipeline_.queuedCount();
            log().print(reasonText<ReasonId::OutageWaitStarted>(waiting, why));
            platform::reportEvent(platform::EventId::OutageWaitStarted, {std::to_string(waiting), clipped(why)});
        }
    }
    FileOutcome back;
    back.kind = FileOutcome::Requeue;
    back.reason = why;
    return back;
}

void FileFlow::endOutage() {
    {
        std::lock_guard lk(outageMu_);
        endOutageLocked();
    }
    outageCv_.notify_all();
}

void FileFlow::endOutageLocked() {
    carriedOutageSince_.reset();  // the terminal answered: no wait goes on from the last run
    if (!outageSince_) return;
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(now() - *outageSince_);
    outageSince_.reset();
    log().print(reasonText<ReasonId::OutageWaitEnded>(formatDuration(took)));
    platform::reportEvent(platform::EventId::OutageWaitEnded, {formatDuration(took)});
}

std::optional<platform::TimePoint> FileFlow::waitingForTerminalSince() const {
    const bool waits = config()->WaitForTerminal;
    std::lock_guard lk(outageMu_);
    if (outageSince_) return outageSince_;
    return waits ? carriedOutageSince_ : std::nullopt;
}

void FileFlow::carryOutageSince(platform::TimePoint since) {
    std::lock_guard lk(outageMu_);
    if (!outageSince_) carriedOutageSince_ = since;
}

std::size_t FileFlow::unknownOutcomes() const {
    std::lock_guard lk(retryMu_);
    return unknown_.size();
}

namespace {

/// The time the terminal keeps, as milliseconds since 1970; nothing when it gave none.
std::optional<std::int64_t> terminalMs(const std::string& sdcDateTime) {
    if (sdcDateTime.empty()) return std::nullopt;
    auto ms = journal::parseTerminalTime(sdcDateTime);
    if (!ms) return std::nullopt;
    return *ms;
}

std::int64_t epochMs(platform::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

/// An error answer of the 5xx kind: the terminal answered, but that says nothing of whether
/// it signed before it failed.
bool serverErrorAnswer(const Error& e) { return e.whole().starts_with("API error (HTTP 5"); }

}  // namespace

FileOutcome FileFlow::submitInvoice(const std::string& path, const TerminalStatus& answering,
                                 const InvoiceRequest& request) {
    const std::string name = platform::baseName(path);
    const std::string identity = ledger::identityKey(answering.id, answering.uid);
    std::optional<ledger::SubmissionRecord> record;
    SubmitHooks hooks;
    hooks.beforeSend = [&](const std::string& body) -> Expected<void> {
        auto parsed = json::parse(body);
        if (!parsed) return parsed.error();
        ledger::SubmissionRecord r;
        r.version = 3;
        r.terminalId = answering.id;
        r.terminalUid = answering.uid;
        const ledger::KnownNumber known = numbers_.lastKnown(identity);
        r.lastKnownNumber = known.number;
        r.lastKnownSignedAt = known.signedAt;
        // The rule the request is sent under, so that no later setting can shorten its wait.
        const auto cfg = config();
        r.timeoutSeconds = cfg->Timeout.count();
        r.marginSeconds = cfg->LateSigningMargin.count();
        r.sentTicksMs = deps_.ticks();
        r.countEpoch = numbers_.countEpoch(identity);
        const auto at = now();
        // The terminal's clock at the send: its time in the status answer, moved on by the
        // time that passed here since that answer arrived.
        if (auto t = terminalMs(answering.time))
            r.terminalSentAtMs = *t + std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - answering.at)
                                          .count();
        r.sentAt = rfc3339(platform::toLocal(at), false);
        r.sentAtMs = epochMs(at);
        // What identifies the receipt should the file leave and come back under its name.
        if (auto bytes = platform::readFile(path)) r.inpDigest = ledger::contentDigest(*bytes);
        r.request = std::move(*parsed);
        if (auto w = ledger::writeRecord(path, r); !w) return w.error();
        KVX_FAILPOINT("intake.record-written");
        openSubmission(path, r);
        record = std::move(r);
        return {};
    };
    std::string answerBody;
    hooks.onAnswer = [&](const std::string& body, const InvoiceResponse& answer) {
        KVX_FAILPOINT("intake.answer-arrived");
        // The number is held at once, so that the next submission records it and no journal
        // search takes it; it is written down after the answer is saved, as the filing's
        // first step outside the terminal slot (a crash before that is settled by the journal).
        numbers_.note(identity, answer.invoiceNumber, answer.sdcDateTime,
                      ledger::Owner{name, record ? record->sentAtMs : 0});
        open_.settle(path);
        // An invoice numbered at or below the number known when it was sent: the terminal's
        // counter restarted. Searches go on from the new count; those sent before cannot.
        if (record)
            if (const auto known = ledger::splitCounter(record->lastKnownNumber))
                if (const auto got = ledger::splitCounter(answer.invoiceNumber);
                    got && got->prefix == known->prefix && got->counter <= known->counter) {
                    // The other open submissions sent before carry the old epoch: their journal
                    // checks leave them to the operator.
                    if (auto r = numbers_.restarted(identity, answer.invoiceNumber, answer.sdcDateTime); !r)
                        log().print(reasonText<ReasonId::NumbersNotSaved>(r.error().text()));
                }
        answerBody = body;
        KVX_FAILPOINT("intake.answer-held");
    };
    if (config()->DryRun) hooks = {};  // nothing reaches a terminal

    Error lastError;
    bool journalChecked = false;  // the last attempt's outcome was settled by the journal
    std::optional<json::Value> lastSent;  // the last request that left, for the filing journal
    std::string lastSentAt, lastSentKnown;
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1 && stopping()) return {};

        journalChecked = false;
        std::shared_lock gate(submitGate_);
        auto response = terminal().sendToAPI(request, &hooks);
        gate.unlock();
        // Not sent because the agent stops: nothing happened at the terminal.
        if (!response && response.error().kind() == ErrorKind::Cancelled && stopping()) return {};
        if (response) {
            FileOutcome done;
            done.kind = FileOutcome::Archive;
            done.response = std::move(response).value();
            done.terminalId = answering.id;
            done.answerBody = std::move(answerBody);
            done.identity = identity;
            done.owner = ledger::Owner{name, record ? record->sentAtMs : 0};
            if (record) {
                done.request = record->request;
                done.sentAt = record->sentAt;
                done.lastKnownNumber = record->lastKnownNumber;
            }
            return done;
        }
        lastError = response.error();
        const std::string& text = lastError.text();

        // Sent, but no readable answer: the journal tells whether the terminal signed it.
        // An error answer of the 5xx kind came after the terminal had the request, which it
        // may have signed before it failed: the journal is asked once before any retry.
        // An answer that came but cannot be read (garbled, cut, too large) also ends the
        // terminal's part: its status line came after the request was handled.
        const bool uncertain = lastError.kind() == ErrorKind::Uncertain;
        const bool answered = !uncertain || lastError.whole().starts_with("failed to parse response: ");
        // No retry goes out blindly after a 5xx, also when no number is known yet.
        const bool afterServerError = serverErrorAnswer(lastError) && !demandsPin(lastError) && record;
        if (record && (uncertain || afterServerError)) {
            if (uncertain) log().print(reasonText<ReasonId::NoAnswer>(name, text));
            JournalVerdict v = checkJournal(path, *record, answered ? JournalLook::Answered : JournalLook::NoAnswer);
            switch (v.kind) {
            case JournalVerdict::Signed: return fromJournal(path, *record, std::move(*v.invoice));
            case JournalVerdict::NotSigned:
                // Never signed: the attempt counts as failed, and the usual rules go on.
                journalChecked = true;
                break;
            case JournalVerdict::Unknown: return undecided(v);
            case JournalVerdict::NoCounter:
                // Numbers without a counter cannot show whether it was signed, after an error
                // answer as much as after none: the operator must look.
                return failed(reasonText<ReasonId::ApiErrorWithVerdict>(text, v.reason), filings::Cause::Unknown,
                              false);
            case JournalVerdict::Stopped: return {};
            }
        }
        // Not sent (the record could not be written) or answered with an error: the terminal
        // has not signed it, so the record says nothing any more.
        if (record) {
            lastSent = record->request;
            lastSentAt = record->sentAt;
            lastSentKnown = record->lastKnownNumber;
            closeSubmission(path);
            record.reset();
        }
        if (lastError.kind() == ErrorKind::Transient) return later(putOff(name, text));

        if (demandsPin(lastError)) {
            log().print("PIN required - attempting to unlock security element...");
            if (auto unlocked = terminal().unlockPIN(); !unlocked) {
                // An unlock cut off by the stop is no refusal; the invoice was not signed.
                if (stopping() && unlocked.error().kind() == ErrorKind::Cancelled) return {};
                log().printf("Failed to unlock PIN: {}", unlocked.error().text());
                return failed(reasonText<ReasonId::PinUnlockFailed>(unlocked.error().text()),
                              filings::Cause::PinRefused, true);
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
            sleepUnlessStopped(stopToken(),
                               std::chrono::nanoseconds(timings().second) * units);
        }
    }

    const filings::Cause cause = causeOfFailure(lastError, journalChecked);
    FileOutcome outcome =
        failed(reasonText<ReasonId::ApiError>(lastError.text() +
                                              (journalChecked ? reasonText<ReasonId::JournalCheckedNotSigned>() : "")),
               cause, cause != filings::Cause::Unknown);
    outcome.request = std::move(lastSent);
    outcome.sentAt = std::move(lastSentAt);
    outcome.lastKnownNumber = std::move(lastSentKnown);
    outcome.terminalId = answering.id;
    outcome.reportError = true;
    return outcome;
}

FileOutcome FileFlow::fromJournal(const std::string& path, const ledger::SubmissionRecord& record,
                               JournalInvoice invoice) {
    const std::string name = platform::baseName(path);
    FileOutcome done;
    // Saved like an answer that arrived, so that a failed filing never looks it up again;
    // its number is written down as this file's once the answer is on disk.
    done.answerBody = std::move(invoice.answerText);
    done.kind = FileOutcome::Archive;
    done.terminalId = record.terminalId;
    done.identity = record.identity();
    done.owner = ledger::Owner{name, record.sentAtMs};
    done.request = record.request;
    done.sentAt = record.sentAt;
    done.lastKnownNumber = record.lastKnownNumber;
    done.note = reasonText<ReasonId::ArchivingWithJournalAnswer>(name, invoice.response.invoiceNumber);
    done.response = std::move(invoice.response);
    return done;
}

JournalVerdict FileFlow::checkJournal(const std::string& path, const ledger::SubmissionRecord& record,
                                      JournalLook look) {
    return journal_.check(path, record, look, stopToken());
}

std::string FileFlow::unknownOutcome(const std::string& name, const std::string& why) {
    return reasonText<ReasonId::OutcomeUnknown>(name, why);
}

std::string FileFlow::putOff(const std::string& name, const std::string& why) {
    return reasonText<ReasonId::PutOff>(name, why);
}

FileOutcome FileFlow::later(std::string reason) {
    FileOutcome o;
    o.kind = FileOutcome::Later;
    o.reason = std::move(reason);
    return o;
}

void FileFlow::retryLater(const std::string& path, const std::string& reason) {
    log().print(reason);
    deps_.status->waiting(reason);
    std::lock_guard lk(retryMu_);
    if (std::find(retryPaths_.begin(), retryPaths_.end(), path) == retryPaths_.end()) retryPaths_.push_back(path);
}

std::vector<std::string> FileFlow::takeRetries() {
    std::lock_guard lk(retryMu_);
    return std::exchange(retryPaths_, {});
}

std::optional<FileOutcome> FileFlow::takeHeld(const std::string& path) {
    std::lock_guard lk(retryMu_);
    auto it = held_.find(path);
    if (it == held_.end()) return std::nullopt;
    FileOutcome o = std::move(it->second);
    held_.erase(it);
    return o;
}

void FileFlow::openSubmission(const std::string& path, const ledger::SubmissionRecord& record) {
    open_.open(path, record, claimSeqOf(path));
}

void FileFlow::closeSubmission(const std::string& path) {
    ledger::removeSideRecords(path);
    {
        std::lock_guard lk(retryMu_);
        unknown_.erase(path);
    }
    open_.close(path);
}

FileOutcome FileFlow::undecided(const JournalVerdict& verdict) {
    if (verdict.terminalUnreachable && config()->WaitForTerminal) {
        // The terminal is down, not ambiguous: the file keeps its place until it is back.
        auto status = terminal().checkTerminal();
        if (!status) {
            const std::string reason = reasonText<ReasonId::TerminalNotReady>(status.error().text());
            if (outageToWaitFor(reason)) return startOutage(reason);
        } else {
            endOutage();
            FileOutcome again;
            again.kind = FileOutcome::Requeue;
            return again;
        }
    }
    return later(verdict.reason);
}

std::vector<std::string> FileFlow::unknownOutcomeNames() const {
    std::vector<std::string> out;
    std::lock_guard lk(retryMu_);
    for (const auto& p : unknown_) out.push_back(platform::baseName(p));
    return out;
}

void FileFlow::journalFiling(const std::string& filedPath, const FileOutcome& outcome,
                             std::optional<std::uint64_t> order) {
    if (deps_.filingsPath.empty()) return;
    // In the order the outcomes were taken for filing, and stamped in that order too.
    if (order) waitJournalTurn(*order);
    const auto cfg = config();
    filings::FilingEntry e;
    e.stamp(now());
    e.name = platform::baseName(filedPath);
    e.dir = platform::dirName(filedPath);
    e.outcome = outcome.kind == FileOutcome::Archive ? filings::Outcome::Archived : filings::Outcome::Error;
    e.cause = outcome.cause;
    e.certainlyUnsigned = outcome.certainlyUnsigned;
    if (outcome.kind != FileOutcome::Archive) e.reason = outcome.reason;
    if (outcome.response) {
        e.invoice = outcome.response->invoiceNumber;
        e.sdcDateTime = outcome.response->sdcDateTime;
    }
    e.terminal = outcome.identity;
    e.terminalId = outcome.terminalId;
    e.sentAt = outcome.sentAt;
    e.lastKnownNumber = outcome.lastKnownNumber;
    e.request = outcome.request;
    // Set aside at the log's size; kept as long as the log keeps its files, and at least
    // kKeepSetAsideDays whatever MaxBackups says.
    filings::Rotation rotation;
    rotation.maxBytes = std::int64_t{cfg->MaxLogSize} * 1024 * 1024;
    rotation.maxBackups = cfg->MaxBackups;
    rotation.clock = deps_.clock;
    if (auto w = filings::appendFiling(deps_.filingsPath, e, rotation); !w)
        log().print(reasonText<ReasonId::FilingJournalNotWritten>(w.error().text()));
}

void FileFlow::applyOutcome(const std::string& path, FileOutcome outcome, std::optional<std::uint64_t> journalOrder) {
    const std::string name = platform::baseName(path);
    // Taken while the file is still here: once it is filed, a new file may be claimed under its name.
    const std::optional<std::uint64_t> claim = claimSeqOf(path);
    switch (outcome.kind) {
    case FileOutcome::Archive: {
        // From the moment its answer is on disk the file is never submitted again, whatever
        // becomes of the filing; its number is written down as this file's only then, so
        // that a claim on disk always has its answer beside it.
        bool answerKept = true;
        if (!outcome.answerBody.empty()) {
            if (auto w = ledger::saveAnswer(path, outcome.answerBody); !w) {
                answerKept = false;
                log().print(reasonText<ReasonId::AnswerNotSaved>(name, w.error().text()));
            } else {
                KVX_FAILPOINT("intake.answer-saved");
                if (auto c = numbers_.persist(outcome.identity, outcome.response->invoiceNumber,
                                              outcome.response->sdcDateTime, outcome.owner);
                    !c)
                    log().print(reasonText<ReasonId::NumbersNotSaved>(c.error().text()));
                else
                    KVX_FAILPOINT("intake.claim-written");
            }
        }
        if (!outcome.note.empty()) log().print(outcome.note);
        // Kept whole for a second try, should the filing fail while the answer exists in
        // memory only.
        std::optional<FileOutcome> keep;
        if (!answerKept) keep = outcome;
        if (auto filed = archiveFile(path, &*outcome.response, outcome.resumed)) {
            closeSubmission(path);
            forgetClaim(path, claim);
            outcome.cause = filings::Cause::Signed;
            outcome.certainlyUnsigned = false;
            journalFiling(*filed, outcome, journalOrder);
        } else if (!platform::exists(path)) {
            // Taken out of the processing directory meanwhile: its records stay, and it is
            // filed with them when it comes back (at a start they go to the error directory).
            if (!answerKept) {
                std::lock_guard lk(retryMu_);
                held_[path] = std::move(*keep);
            }
            retryLater(path, reasonText<ReasonId::TakenOutAfterSigning>(name, outcome.response->invoiceNumber));
        } else if (!answerKept) {
            {
                std::lock_guard lk(retryMu_);
                held_[path] = std::move(*keep);
            }
            retryLater(path, reasonText<ReasonId::ArchiveFailedAnswerHeld>(name));
        } else if (ledger::hasSideRecords(path)) {
            // Signed, but not filed: the saved answer finishes the filing later.
            retryLater(path, reasonText<ReasonId::ArchiveFailedAnswerSaved>(name));
        }
        if (deps_.heartbeat) deps_.heartbeat(outcome.terminalId);
        break;
    }
    case FileOutcome::Fail:
        if (auto filed = moveToError(path, outcome.reason, nullptr)) {
            closeSubmission(path);
            forgetClaim(path, claim);
            journalFiling(*filed, outcome, journalOrder);
        } else if (!platform::exists(path) && ledger::hasSideRecords(path)) {
            fileOrphanedSides(path);
            forgetClaim(path, claim);
        }
        if (outcome.reportError && deps_.errorReport) deps_.errorReport(outcome.terminalId, outcome.reason);
        break;
    case FileOutcome::Leave:
    case FileOutcome::Requeue:  // a slot's own business; here only at a stop
        log().printf("Agent is stopping - leaving {} in the processing directory for the next start", name);
        break;
    case FileOutcome::Later: {
        // An outcome that is not settled waits for the operator (or a later search); a file put
        // off because the machine ran short does not.
        const bool unknown = outcome.reason.starts_with(reasonPrefix(ReasonId::OutcomeUnknown));
        bool newlyUnknown = false;
        {
            std::lock_guard lk(retryMu_);
            if (unknown) newlyUnknown = unknown_.insert(path).second;
            else unknown_.erase(path);
        }
        retryLater(path, outcome.reason);
        // It gave up its slot: the receipts behind it are not held up by it any longer.
        if (newlyUnknown) log().print(reasonText<ReasonId::LeftToOperator>(name));
        break;
    }
    }
}

}  // namespace kvx
