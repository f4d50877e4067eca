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
            // A submission that may have been signed waits for the terminal's journal.
            if (recorded) return later(unknownOutcome(name, reasonText<ReasonId::JournalUnreadable>(reason)));
            if (config()->WaitForTerminal && outageToWaitFor(reason)) return startOutage(reason);
            log().print(reason);
            // Nothing was sent: the terminal was not ready, or refused the PIN.
            return failed(reason,
                          reason.find("PIN unlock failed") != std::string::npos ? filings::Cause::PinRefused
                                                                                 : filings::Cause::NotReady,
                          true);
        }
        endOutage();

        if (recorded) {
            openSubmission(path, *record);
            JournalVerdict v = checkJournal(path, *record, JournalLook::NoAnswer);
            switch (v.kind) {
            case JournalVerdict::Signed: return fromJournal(path, *record, std::move(*v.invoice));
            case JournalVerdict::NotSigned:
                log().print(reasonText<ReasonId::SubmittingAgain>(name));
                closeSubmission(path);
                break;
            case JournalVerdict::Unknown: return later(v.reason);
            case JournalVerdict::NoCounter: return failed(v.reason, filings::Cause::Unknown, false);
            case JournalVerdict::Stopped: return {};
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
        r.version = 2;
        r.terminalId = answering.id;
        r.terminalUid = answering.uid;
        const ledger::KnownNumber known = numbers_.lastKnown(identity);
        r.lastKnownNumber = known.number;
        r.lastKnownSignedAt = known.signedAt;
        r.timeoutSeconds = config()->Timeout.count();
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
        const bool afterServerError = serverErrorAnswer(lastError) && !demandsPin(lastError) &&
                                      record && !record->lastKnownNumber.empty();
        if (record && (uncertain || afterServerError)) {
            if (uncertain) log().print(reasonText<ReasonId::NoAnswer>(name, text));
            JournalVerdict v = checkJournal(path, *record, answered ? JournalLook::Answered : JournalLook::NoAnswer);
            switch (v.kind) {
            case JournalVerdict::Signed: return fromJournal(path, *record, std::move(*v.invoice));
            case JournalVerdict::NotSigned:
                // Never signed: the attempt counts as failed, and the usual rules go on.
                journalChecked = true;
                break;
            case JournalVerdict::Unknown: return later(v.reason);
            case JournalVerdict::NoCounter:
                // After an error answer the terminal's numbers cannot tell more than before:
                // the usual rules go on. When the outcome is unknown, the operator must look.
                if (uncertain)
                    return failed(reasonText<ReasonId::ApiErrorWithVerdict>(text, v.reason), filings::Cause::Unknown,
                                  false);
                break;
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
    const std::string name = platform::baseName(path);
    const ledger::Owner self{name, record.sentAtMs};
    const std::string identity = record.identity();
    const auto stop = stopToken();
    JournalVerdict v;
    const auto unknown = [&](const std::string& why) {
        v.kind = JournalVerdict::Unknown;
        v.reason = unknownOutcome(name, why);
        return v;
    };
    const auto stopped = [&] {
        v.kind = JournalVerdict::Stopped;
        return v;
    };
    // Where the request went, for the operator: the security element when it was named.
    const std::string sentTo = record.terminalUid.empty()
                                   ? fmt::format("terminal {}", record.terminalId)
                                   : fmt::format("terminal {} (security element {})", record.terminalId,
                                                 record.terminalUid);

    if (record.lastKnownNumber.empty())
        return unknown(reasonText<ReasonId::NoNumberKnown>());
    const auto parts = ledger::splitCounter(record.lastKnownNumber);
    if (!parts) {
        v.kind = JournalVerdict::NoCounter;
        v.reason = reasonText<ReasonId::NoCounter>(record.lastKnownNumber, record.sentAt);
        return v;
    }
    const json::Value* sentInvoice = json::member(record.request, "invoiceRequest");
    if (!sentInvoice) sentInvoice = &record.request;

    // The moment from which the terminal can no longer sign the request: its time limit (or
    // a fixed bound where it had none) and the margin after it.
    const auto cfg = config();
    const std::int64_t limitSeconds = record.version >= 2 ? record.timeoutSeconds : cfg->Timeout.count();
    const std::int64_t settleMs =
        ((limitSeconds > 0 ? limitSeconds : kUnlimitedRequestSeconds) + cfg->LateSigningMargin.count()) * 1000;
    const std::int64_t settledAtMs = record.sentAtMs + settleMs;
    // The invoices signed around the send, by the terminal's clock, when it told its time.
    const bool timed = record.version >= 2 && record.terminalSentAtMs.has_value() &&
                       terminalMs(record.lastKnownSignedAt).has_value();
    const std::int64_t windowFrom = timed ? *record.terminalSentAtMs - kTerminalClockSlackMs : 0;
    const std::int64_t windowTo = timed ? *record.terminalSentAtMs + settleMs : 0;

    for (int lookNo = 1;; ++lookNo) {
        // Who answers at the endpoint now: the journal searched must be the one of the
        // terminal the request went to.
        auto now = terminal().readTerminalStatus();
        if (!now) {
            if (stop.stop_requested() && now.error().kind() == ErrorKind::Cancelled) return stopped();
            return unknown(reasonText<ReasonId::JournalUnreadable>(now.error().text()));
        }
        if (record.version >= 2) {
            if (now->uid != record.terminalUid || now->id != record.terminalId)
                return unknown(reasonText<ReasonId::OtherTerminalAnswers>(
                    sentTo,
                    now->uid.empty() ? fmt::format("terminal {}", now->id)
                                     : fmt::format("terminal {} (security element {})", now->id, now->uid),
                    sentTo));
            // A terminal that names no security element is known by its numbering.
            const std::string numberingNow = ledger::numberingOf(numbers_.lastKnown(identity).number);
            if (record.terminalUid.empty() && numberingNow != parts->prefix)
                return unknown(reasonText<ReasonId::NumberingChanged>(sentTo, parts->prefix, numberingNow, sentTo));
        } else if (record.terminalId != now->id) {
            return unknown(reasonText<ReasonId::OtherTerminalId>(record.terminalId, now->id));
        }

        JournalSearch found;
        {
            // No answer of another file may be on its way while the journal is searched: its
            // number would not be claimed yet, and an identical receipt could take it.
            std::unique_lock gate(submitGate_);
            if (lookNo == 1)
                log().print(reasonText<ReasonId::CheckingJournal>(name, record.lastKnownNumber));
            found = searchJournal(path, record, *parts, *sentInvoice, timed, windowFrom, windowTo);
        }
        if (found.stopped) return stopped();
        if (!found.error.empty()) return unknown(found.error);
        if (!found.foreign.empty()) {
            if (auto marked = numbers_.markShared(identity); !marked)
                log().print(reasonText<ReasonId::NumbersNotSaved>(marked.error().text()));
        }
        if (found.own) {
            log().print(reasonText<ReasonId::FoundInJournal>(name, found.own->response.invoiceNumber));
            v.kind = JournalVerdict::Signed;
            v.invoice = std::move(found.own);
            return v;
        }
        if (found.matches.size() >= 2)
            return unknown(
                reasonText<ReasonId::SeveralMatches>(found.matches.size(), fmt::join(found.matches, ", ")));
        if (!found.matches.empty() && !found.candidate)
            return unknown(reasonText<ReasonId::MatchNotedByOlderVersion>(found.matches.front()));
        // Is the search complete? After an answer it is: the terminal is done with the request.
        // Otherwise only once the terminal can no longer sign it, by the agent's clock and, when
        // the terminal keeps one, by the terminal's clock too: until then the invoice may still
        // come, or an identical one of another till join the one found.
        const std::int64_t agentNow = epochMs(this->now());
        const auto terminalNow = terminalMs(now->time);
        const bool agentSettled = agentNow >= settledAtMs;
        const bool terminalSettled = !timed || (terminalNow && *terminalNow >= windowTo);
        const bool complete = look == JournalLook::Answered || (agentSettled && terminalSettled);

        if (found.candidate) {
            const std::string number = found.candidate->response.invoiceNumber;
            const bool shared = numbers_.shared(identity) || !found.foreign.empty() || found.foreignBefore;
            if (shared)
                return unknown(reasonText<ReasonId::MatchOnSharedTerminal>(number));
            if (complete) {
                if (!numbers_.tryNote(identity, number, found.candidate->response.sdcDateTime, self))
                    return unknown(reasonText<ReasonId::MatchClaimedMeanwhile>(number));
                log().print(reasonText<ReasonId::FoundInJournal>(name, number));
                v.kind = JournalVerdict::Signed;
                v.invoice = std::move(found.candidate);
                return v;
            }
        } else if (complete) {
            // Not there when the terminal can no longer sign it: never signed.
            break;
        }
        if (lookNo >= 3)
            return unknown(reasonText<ReasonId::TerminalClockBehind>(now->time.empty() ? "unknown" : now->time));
        // Look again once the time is up (and at least a few seconds later: a terminal may
        // finish signing just after the connection is gone).
        std::int64_t waitMs = std::max<std::int64_t>(settledAtMs - agentNow, timings().journalRecheck.count());
        if (timed && terminalNow) waitMs = std::max<std::int64_t>(waitMs, windowTo - *terminalNow);
        if (sleepUnlessStopped(stop, std::chrono::milliseconds(waitMs))) return stopped();
    }
    log().print(reasonText<ReasonId::NotInJournal>(name));
    v.kind = JournalVerdict::NotSigned;
    return v;
}

FileFlow::JournalSearch FileFlow::searchJournal(const std::string& path, const ledger::SubmissionRecord& record,
                                          const ledger::NumberParts& parts, const json::Value& sentInvoice, bool timed,
                                          std::int64_t windowFrom, std::int64_t windowTo) {
    JournalSearch out;
    const ledger::Owner self{platform::baseName(path), record.sentAtMs};
    const auto stop = stopToken();
    const std::vector<OpenSubmission> others = otherOpenSubmissions(path);
    // Each invoice is fetched once, however often the search asks for it.
    std::map<std::uint64_t, std::optional<JournalInvoice>> fetched;
    const auto fetch = [&](std::uint64_t counter) -> Expected<const std::optional<JournalInvoice>*> {
        if (auto it = fetched.find(counter); it != fetched.end()) return &it->second;
        auto got = terminal().lookupJournalInvoice(parts.prefix + std::to_string(counter));
        if (!got) return got.error();
        return &fetched.emplace(counter, std::move(*got)).first->second;
    };
    const auto failedWith = [&](const Error& e) {
        if (e.kind() == ErrorKind::Cancelled && stop.stop_requested()) out.stopped = true;
        else out.error = reasonText<ReasonId::JournalUnreadable>(e.text());
        return out;
    };
    // Sorts one invoice of the search: this submission's own claim, an unclaimed match, a
    // match another version claimed without naming the file, or another till's invoice.
    const auto sort = [&](const JournalInvoice& inv) {
        const std::string& number = inv.response.invoiceNumber;
        const auto claim = numbers_.claimOf(number);
        const bool matches = ledger::sameInvoice(sentInvoice, inv.request);
        if (claim && *claim == self) {
            if (matches) out.own = inv;
            return;
        }
        if (claim && claim->known()) return;  // another submission holds it
        if (matches) {
            out.matches.push_back(number);
            if (!claim) out.candidate = inv;
            return;
        }
        if (claim) return;  // an older version's claim: one of this till's invoices
        for (const auto& o : others)
            if (ledger::sameInvoice(o.invoice, inv.request)) return;  // another open submission's
        out.foreign.push_back(number);
    };

    if (timed) {
        journal::Lookup lookup = [&](std::uint64_t counter) -> Expected<std::optional<journal::Probe>> {
            auto got = fetch(counter);
            if (!got) return got.error();
            if (!**got) return std::optional<journal::Probe>();
            auto t = terminalMs((**got)->response.sdcDateTime);
            if (!t)
                return Error(reasonText<ReasonId::NoSigningTime>((**got)->response.invoiceNumber));
            return std::optional<journal::Probe>(journal::Probe{*t});
        };
        journal::WindowQuery query;
        query.after = parts.counter;
        query.afterSignedAtMs = *terminalMs(record.lastKnownSignedAt);
        query.fromMs = windowFrom;
        query.toMs = windowTo;
        auto window = journal::findWindow(query, lookup, [&] { return stop.stop_requested(); });
        if (!window) {
            // The recorded number is no longer the invoice it was: a counter that restarted,
            // or a journal that was replaced, holds other invoices under the numbers searched.
            if (window.error().kind() == ErrorKind::Gone) {
                out.error = reasonText<ReasonId::JournalReplaced>(record.lastKnownNumber);
                return out;
            }
            return failedWith(window.error());
        }
        if (window->empty()) return out;
        for (std::uint64_t i = 0; i < window->count; ++i) {
            auto got = fetch(window->first + i);
            if (!got) return failedWith(got.error());
            if (**got) sort(***got);
        }
        // Invoices between the last known one and the window that no submission of this
        // till can account for were signed by another till.
        std::uint64_t ours = numbers_.claimedBetween(parts.prefix, parts.counter, window->first);
        for (const auto& o : others)
            if (o.identity == record.identity() && o.sentAtMs < record.sentAtMs) ++ours;
        out.foreignBefore = window->first - parts.counter - 1 > ours;
        return out;
    }

    // A record without the terminal's time: every invoice after the last known one, up to
    // the journal's end, within a fixed number of lookups.
    for (std::uint64_t c = parts.counter + 1, looked = 0;; ++c, ++looked) {
        if (stop.stop_requested()) {
            out.stopped = true;
            return out;
        }
        if (looked >= kJournalSearchLimit) {
            out.error = reasonText<ReasonId::JournalTooLong>(kJournalSearchLimit, record.lastKnownNumber);
            return out;
        }
        auto got = fetch(c);
        if (!got) return failedWith(got.error());
        if (!**got) break;  // the end of the journal
        sort(***got);
    }
    return out;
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
    OpenSubmission o;
    o.identity = record.identity();
    o.sentAtMs = record.sentAtMs;
    const json::Value* invoice = json::member(record.request, "invoiceRequest");
    o.invoice = invoice ? *invoice : record.request;
    std::lock_guard lk(openMu_);
    open_[path] = std::move(o);
}

void FileFlow::closeSubmission(const std::string& path) {
    ledger::removeSideRecords(path);
    {
        std::lock_guard lk(retryMu_);
        unknown_.erase(path);
    }
    std::lock_guard lk(openMu_);
    open_.erase(path);
}

std::vector<FileFlow::OpenSubmission> FileFlow::otherOpenSubmissions(const std::string& path) {
    std::vector<OpenSubmission> out;
    std::lock_guard lk(openMu_);
    for (const auto& [p, o] : open_)
        if (p != path) out.push_back(o);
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
        {
            std::lock_guard lk(retryMu_);
            if (unknown) unknown_.insert(path);
            else unknown_.erase(path);
        }
        retryLater(path, outcome.reason);
        break;
    }
    }
}

}  // namespace kvx
