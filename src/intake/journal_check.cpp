#include "intake/journal_check.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/reasons.h"
#include "common/textfmt.h"
#include "intake/journal_window.h"
#include "json/read.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace kvx {

namespace verdict {

std::int64_t signingBoundMs(const ledger::SubmissionRecord& record, std::int64_t timeoutSeconds,
                            std::int64_t marginSeconds) {
    const std::int64_t limit = record.version >= 2 ? record.timeoutSeconds : timeoutSeconds;
    // A margin lowered since the send must not shorten the wait for a request the terminal
    // may still hold; a record from before the margin was kept counts with at least 60 s.
    const std::int64_t margin = record.marginSeconds ? std::max(*record.marginSeconds, marginSeconds)
                                                     : std::max(marginSeconds, kLegacyMarginSeconds);
    return ((limit > 0 ? limit : kUnlimitedRequestSeconds) + margin) * 1000;
}

std::optional<std::int64_t> elapsedAtLeastMs(const ledger::SubmissionRecord& record, std::int64_t ticksNowMs) {
    if (!record.sentTicksMs) return std::nullopt;
    const std::int64_t d = ticksNowMs - *record.sentTicksMs;
    // A count below the one at the send means a reboot came between: at least the time since it.
    return d >= 0 ? d : std::max<std::int64_t>(ticksNowMs, 0);
}

std::optional<std::int64_t> untilSettledMs(const ledger::SubmissionRecord& record, std::int64_t boundMs,
                                           const Clocks& c) {
    if (auto e = elapsedAtLeastMs(record, c.ticksMs)) return std::max<std::int64_t>(boundMs - *e, 0);
    // Written before the tick count was kept: the old rule, and after a restart never sooner
    // than the bound after this run began.
    std::int64_t until = std::max<std::int64_t>(record.sentAtMs + boundMs - c.wallMs, 0);
    until = std::max(until, boundMs - (c.ticksMs - c.startTicksMs));
    if (record.version >= 2 && record.terminalSentAtMs) {
        if (!c.terminalMs) return std::nullopt;
        until = std::max(until, *record.terminalSentAtMs + boundMs - *c.terminalMs);
    }
    return std::max<std::int64_t>(until, 0);
}

std::optional<TimeWindow> signingWindow(const ledger::SubmissionRecord& record, std::int64_t boundMs,
                                        const Clocks& c) {
    if (!record.terminalSentAtMs || !c.terminalMs) return std::nullopt;
    // The time since the send, as well as it can be told: by the tick count, or after a
    // reboot (or for an older record) at least as long as the agent's clock says. It only
    // places the second scale, which can only widen the window.
    std::int64_t elapsed = std::max<std::int64_t>(c.wallMs - record.sentAtMs, 0);
    if (record.sentTicksMs) {
        const std::int64_t d = c.ticksMs - *record.sentTicksMs;
        elapsed = d >= 0 ? d : std::max(elapsed, c.ticksMs);
    }
    const std::int64_t asRecorded = *record.terminalSentAtMs;
    const std::int64_t asNow = *c.terminalMs - elapsed;
    const std::int64_t tolerance = kClockSlackMs + elapsed / 10000;
    return TimeWindow{std::min(asRecorded, asNow) - tolerance, std::max(asRecorded, asNow) + boundMs + tolerance};
}

std::optional<std::vector<std::size_t>> assignOwners(const std::vector<Claimant>& claimants,
                                                     const std::vector<Twin>& twins) {
    std::vector<std::size_t> byArrival(claimants.size());
    for (std::size_t i = 0; i < byArrival.size(); ++i) byArrival[i] = i;
    std::stable_sort(byArrival.begin(), byArrival.end(),
                     [&](std::size_t a, std::size_t b) { return claimants[a].arrival < claimants[b].arrival; });
    std::vector<std::size_t> byCounter(twins.size());
    for (std::size_t i = 0; i < byCounter.size(); ++i) byCounter[i] = i;
    std::stable_sort(byCounter.begin(), byCounter.end(),
                     [&](std::size_t a, std::size_t b) { return twins[a].counter < twins[b].counter; });

    const auto eligible = [&](const Claimant& c, const Twin& t) {
        if (t.counter <= c.lastKnown) return false;  // signed before the receipt was sent
        if (c.window && t.signedAtMs) return *t.signedAtMs >= c.window->fromMs && *t.signedAtMs <= c.window->toMs;
        return true;
    };
    std::vector<bool> taken(claimants.size(), false);
    std::vector<std::size_t> owners(twins.size(), 0);
    for (std::size_t t : byCounter) {
        bool found = false;
        for (std::size_t c : byArrival) {
            if (taken[c] || !eligible(claimants[c], twins[t])) continue;
            taken[c] = true;
            owners[t] = c;
            found = true;
            break;
        }
        if (!found) return std::nullopt;
    }
    return owners;
}

}  // namespace verdict

// ---------------------------------------------------------------------------------------

void OpenSubmissions::open(const std::string& path, const ledger::SubmissionRecord& record,
                           std::optional<std::uint64_t> arrival) {
    std::lock_guard lk(mu_);
    auto it = open_.find(path);
    if (it != open_.end()) {
        it->second.record = record;
        return;
    }
    // Receipts without a claim number come after every numbered one.
    const std::uint64_t order = arrival ? *arrival : (std::uint64_t{1} << 62) + next_;
    ++next_;
    open_.emplace(path, Entry{record, order, false});
}

void OpenSubmissions::settle(const std::string& path) {
    std::lock_guard lk(mu_);
    if (auto it = open_.find(path); it != open_.end()) it->second.settled = true;
}

void OpenSubmissions::close(const std::string& path) {
    std::lock_guard lk(mu_);
    open_.erase(path);
}

std::optional<OpenSubmissions::Entry> OpenSubmissions::find(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = open_.find(path);
    if (it == open_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, OpenSubmissions::Entry>> OpenSubmissions::others(const std::string& path) const {
    std::vector<std::pair<std::string, Entry>> out;
    std::lock_guard lk(mu_);
    for (const auto& [p, e] : open_)
        if (p != path) out.emplace_back(p, e);
    return out;
}

// ---------------------------------------------------------------------------------------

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

const json::Value& invoiceOf(const ledger::SubmissionRecord& record) {
    const json::Value* invoice = json::member(record.request, "invoiceRequest");
    return invoice ? *invoice : record.request;
}

/// Most looks one check makes: each waits for the latest window of the receipts decided
/// together, which only a new identical receipt without an answer can move on.
constexpr int kMaxLooks = 20;
/// Looks a record written before the tick count was kept may spend waiting for the
/// terminal's clock.
constexpr int kLegacyLooks = 3;

}  // namespace

/// A receipt decided together with the one checked: identical, sent to the same terminal,
/// its invoice not known yet. The first member is the one checked.
struct JournalCheck::Member {
    std::string path;
    ledger::SubmissionRecord record;
    ledger::Owner owner;
    std::uint64_t arrival = 0;
    std::uint64_t lastKnown = 0;
    std::int64_t boundMs = 0;
    std::optional<std::int64_t> untilMs;  // until it can no longer be signed; nothing: unknown
    std::optional<verdict::TimeWindow> window;
};

/// What one search of the journal found.
struct JournalCheck::Search {
    std::optional<JournalInvoice> own;  // the invoice this submission already claimed
    // Unclaimed invoices that match what was sent, in counter order.
    std::vector<std::pair<verdict::Twin, JournalInvoice>> twins;
    std::vector<std::string> olderClaims;  // matches an older version claimed without naming a file
    std::vector<std::string> foreign;      // invoices no submission of this till accounts for
    bool foreignBefore = false;  // more invoices between the anchor and the window than this till's
    bool byCounter = false;      // every invoice after the anchor was read: no time narrowed it
    std::string error;           // the journal could not be searched (the operator's reason)
    bool stopped = false;        // the agent stops
};

verdict::Clocks JournalCheck::clocksNow(const TerminalStatus* status) const {
    verdict::Clocks c;
    c.ticksMs = deps_.ticks();
    c.wallMs = epochMs(deps_.wallClock());
    c.startTicksMs = deps_.startTicksMs;
    if (status)
        if (auto t = terminalMs(status->time))
            c.terminalMs = *t + std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - status->at)
                                    .count();
    return c;
}

JournalVerdict JournalCheck::check(const std::string& path, const ledger::SubmissionRecord& record,
                                   JournalLook look, std::stop_token stop) {
    const std::string name = platform::baseName(path);
    const ledger::Owner self{name, record.sentAtMs};
    const std::string identity = record.identity();
    ledger::NumberBook& numbers = *deps_.numbers;
    JournalVerdict v;
    const auto unknown = [&](const std::string& why) {
        v.kind = JournalVerdict::Unknown;
        v.reason = reasonText<ReasonId::OutcomeUnknown>(name, why);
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

    // The numbering searched and where the search starts: after the last number known at the
    // send, or, with none known, from the first invoice of the security element's numbering.
    ledger::NumberParts parts;
    bool anchored = true;
    if (record.lastKnownNumber.empty()) {
        if (record.version < 2 || record.terminalUid.empty()) return unknown(reasonText<ReasonId::NoNumberKnown>());
        parts.prefix = record.terminalUid + "-" + record.terminalUid + "-";
        anchored = false;
    } else if (auto split = ledger::splitCounter(record.lastKnownNumber)) {
        parts = *split;
    } else {
        v.kind = JournalVerdict::NoCounter;
        v.reason = reasonText<ReasonId::NoCounter>(record.lastKnownNumber, record.sentAt);
        return v;
    }
    const json::Value& sentInvoice = invoiceOf(record);

    bool waitSaid = false;
    for (int lookNo = 1;; ++lookNo) {
        const auto cfg = deps_.config();
        const std::int64_t timeout = cfg->Timeout.count(), margin = cfg->LateSigningMargin.count();
        const std::int64_t bound = verdict::signingBoundMs(record, timeout, margin);
        // The receipt waits in its slot until the time is up, and says so once.
        const auto waitFor = [&](std::int64_t ms) {
            if (!waitSaid && ms > 0) {
                waitSaid = true;
                const auto at = deps_.wallClock() + std::chrono::milliseconds(ms);
                const LocalTime lt = platform::toLocal(at);
                log().print(reasonText<ReasonId::WaitingForWindow>(
                    name, fmt::format("{:02}:{:02}:{:02}", lt.hour, lt.minute, lt.second),
                    formatDuration(std::chrono::seconds((ms + 999) / 1000))));
            }
            return deps_.sleep(stop, std::chrono::milliseconds(std::max<std::int64_t>(ms, deps_.recheck.count())));
        };

        // What the terminal may still take of this receipt's window: while it is open the
        // receipt keeps its slot whatever the journal says, and gives it up only once it closed.
        const auto openFor = [&](const verdict::Clocks& c) -> std::int64_t {
            if (look == JournalLook::Answered || lookNo >= kMaxLooks) return 0;
            return verdict::untilSettledMs(record, bound, c).value_or(0);
        };

        // Who answers at the endpoint now: the journal searched must be the one of the
        // terminal the request went to.
        auto now = deps_.terminal->readTerminalStatus();
        if (!now) {
            if (stop.stop_requested() && now.error().kind() == ErrorKind::Cancelled) return stopped();
            // While the terminal may still sign the request, a silent terminal is waited for.
            const auto until = look == JournalLook::Answered
                                   ? std::optional<std::int64_t>(0)
                                   : verdict::untilSettledMs(record, bound, clocksNow(nullptr));
            if (until && *until > 0 && lookNo < kMaxLooks) {
                if (waitFor(*until)) return stopped();
                continue;
            }
            unknown(reasonText<ReasonId::JournalUnreadable>(now.error().text()));
            v.terminalUnreachable = true;
            return v;
        }
        const verdict::Clocks clocks = clocksNow(&*now);
        std::string notThisTerminal;
        // An answer of another receipt showed the counter going back since this one was
        // sent: the numbers after its last known one are no longer the ones searched.
        if (numbers.countEpoch(identity) > record.countEpoch)
            notThisTerminal = reasonText<ReasonId::CountRestarted>();
        // A terminal that says its last invoice is below the one known at the send has
        // counted anew since (a restart the journal's numbers above it cannot show).
        if (anchored && !now->lastNumber.empty())
            if (const auto last = ledger::splitCounter(now->lastNumber);
                last && last->prefix == parts.prefix && last->counter < parts.counter)
                notThisTerminal = reasonText<ReasonId::JournalReplaced>(record.lastKnownNumber);
        if (record.version >= 2) {
            if (now->uid != record.terminalUid || now->id != record.terminalId) {
                notThisTerminal = reasonText<ReasonId::OtherTerminalAnswers>(
                    sentTo,
                    now->uid.empty() ? fmt::format("terminal {}", now->id)
                                     : fmt::format("terminal {} (security element {})", now->id, now->uid),
                    sentTo);
            } else if (const std::string numberingNow = ledger::numberingOf(numbers.lastKnown(identity).number);
                       record.terminalUid.empty() && numberingNow != parts.prefix) {
                // A terminal that names no security element is known by its numbering.
                notThisTerminal = reasonText<ReasonId::NumberingChanged>(sentTo, parts.prefix, numberingNow, sentTo);
            }
        } else if (record.terminalId != now->id) {
            notThisTerminal = reasonText<ReasonId::OtherTerminalId>(record.terminalId, now->id);
        }
        if (!notThisTerminal.empty()) {
            if (const std::int64_t rem = openFor(clocks); rem > 0) {
                if (waitFor(rem)) return stopped();
                continue;
            }
            return unknown(notThisTerminal);
        }

        // The receipts decided together: this one, and the identical ones to the same
        // terminal whose invoice is not known yet.
        std::vector<Member> group;
        {
            Member m;
            m.path = path;
            m.record = record;
            m.owner = self;
            if (auto e = deps_.open->find(path)) m.arrival = e->arrival;
            m.lastKnown = parts.counter;
            m.boundMs = bound;
            m.untilMs = look == JournalLook::Answered ? std::optional<std::int64_t>(0)
                                                      : verdict::untilSettledMs(record, bound, clocks);
            m.window = verdict::signingWindow(record, bound, clocks);
            group.push_back(std::move(m));
        }
        for (auto& [p, e] : deps_.open->others(path)) {
            if (e.settled || e.record.identity() != identity || invoiceOf(e.record) != sentInvoice) continue;
            ledger::NumberParts theirs;
            if (e.record.lastKnownNumber.empty()) {
                if (anchored) continue;
            } else if (auto split = ledger::splitCounter(e.record.lastKnownNumber); split && split->prefix == parts.prefix) {
                theirs = *split;
            } else {
                continue;  // another numbering: its invoices are not among these
            }
            Member m;
            m.path = p;
            m.record = e.record;
            m.owner = ledger::Owner{platform::baseName(p), e.record.sentAtMs};
            m.arrival = e.arrival;
            m.lastKnown = theirs.counter;
            m.boundMs = verdict::signingBoundMs(e.record, timeout, margin);
            m.untilMs = verdict::untilSettledMs(e.record, m.boundMs, clocks);
            m.window = verdict::signingWindow(e.record, m.boundMs, clocks);
            group.push_back(std::move(m));
        }

        // One search covers the whole group: from the lowest number known at a send, over
        // every member's window.
        ledger::NumberParts anchor = parts;
        std::string anchorSignedAt = record.lastKnownSignedAt;
        for (const auto& m : group)
            if (m.lastKnown < anchor.counter) {
                anchor.counter = m.lastKnown;
                anchorSignedAt = m.record.lastKnownSignedAt;
            }
        const bool anchorAnchored = anchored;  // every member is when this one is
        std::optional<verdict::TimeWindow> window = group.front().window;
        for (const auto& m : group) {
            if (!m.window || !window) {
                window.reset();
                break;
            }
            window->fromMs = std::min(window->fromMs, m.window->fromMs);
            window->toMs = std::max(window->toMs, m.window->toMs);
        }
        if (anchorAnchored && !terminalMs(anchorSignedAt)) window.reset();

        Search found;
        {
            // No answer of another file may be on its way while the journal is searched: its
            // number would not be claimed yet, and an identical receipt could take it.
            std::unique_lock gate(*deps_.submitGate);
            if (lookNo == 1) {
                if (anchored)
                    log().print(reasonText<ReasonId::CheckingJournal>(name, record.lastKnownNumber));
                else
                    log().print(reasonText<ReasonId::CheckingWholeJournal>(name, parts.prefix));
            }
            found = search(path, group, sentInvoice, anchor, anchorAnchored, anchorSignedAt, window, stop);
        }
        if (found.stopped) return stopped();
        if (!found.error.empty()) {
            if (const std::int64_t rem = openFor(clocks); rem > 0) {
                if (waitFor(rem)) return stopped();
                continue;
            }
            return unknown(found.error);
        }
        if (!found.foreign.empty())
            if (auto marked = numbers.markShared(identity); !marked)
                log().print(reasonText<ReasonId::NumbersNotSaved>(marked.error().text()));
        if (found.own) {
            log().print(reasonText<ReasonId::FoundInJournal>(name, found.own->response.invoiceNumber));
            // Its invoice is known now: no other receipt's group counts it as in doubt.
            deps_.open->settle(path);
            v.kind = JournalVerdict::Signed;
            v.invoice = std::move(found.own);
            return v;
        }
        if (!found.olderClaims.empty())
            return unknown(reasonText<ReasonId::MatchNotedByOlderVersion>(found.olderClaims.front()));

        // Decided only once none of the group can be signed any more: until then its invoice
        // may still come, or an identical one join those found.
        std::int64_t until = 0;
        bool untilKnown = true, legacy = false;
        for (const auto& m : group) {
            legacy = legacy || !m.record.sentTicksMs;
            if (!m.untilMs) untilKnown = false;
            else until = std::max(until, *m.untilMs);
        }
        if (!untilKnown || until > 0) {
            // Only a record written before the tick count was kept waits for the terminal's
            // clock, which may lag for good.
            if ((legacy || !untilKnown) && lookNo >= kLegacyLooks)
                return unknown(reasonText<ReasonId::TerminalClockBehind>(now->time.empty() ? "unknown" : now->time));
            if (lookNo >= kMaxLooks) return unknown(reasonText<ReasonId::WindowsStillOpen>(group.size()));
            if (waitFor(untilKnown ? until : deps_.recheck.count())) return stopped();
            continue;
        }

        if (found.twins.empty()) break;  // none there when it can no longer be signed: never signed
        std::vector<std::string> twinNumbers;
        for (const auto& [t, inv] : found.twins) twinNumbers.push_back(inv.response.invoiceNumber);
        if (numbers.shared(identity) || !found.foreign.empty() || found.foreignBefore) {
            if (twinNumbers.size() >= 2)
                return unknown(
                    reasonText<ReasonId::SeveralMatches>(twinNumbers.size(), fmt::join(twinNumbers, ", ")));
            return unknown(reasonText<ReasonId::MatchOnSharedTerminal>(twinNumbers.front()));
        }
        std::vector<verdict::Claimant> claimants;
        // Read whole by the counter, the journal owns its invoices by the counter alone; only a
        // search narrowed by the terminal's times narrows the owners by them too.
        for (const auto& m : group)
            claimants.push_back(verdict::Claimant{m.arrival, m.lastKnown,
                                                  found.byCounter ? std::nullopt : m.window});
        std::vector<verdict::Twin> twins;
        for (const auto& [t, inv] : found.twins) twins.push_back(t);
        auto owners = verdict::assignOwners(claimants, twins);
        if (!owners) {
            // An invoice that none of these receipts can have: another till signs identical
            // sales here, and none of the matches proves anything.
            if (auto marked = numbers.markShared(identity); !marked)
                log().print(reasonText<ReasonId::NumbersNotSaved>(marked.error().text()));
            if (group.size() == 1)
                return unknown(
                    reasonText<ReasonId::SeveralMatches>(twinNumbers.size(), fmt::join(twinNumbers, ", ")));
            return unknown(reasonText<ReasonId::UnownedTwins>(twinNumbers.size(), fmt::join(twinNumbers, ", "),
                                                              group.size()));
        }
        std::optional<JournalInvoice> mine;
        for (std::size_t t = 0; t < owners->size(); ++t) {
            const Member& m = group[(*owners)[t]];
            const JournalInvoice& inv = found.twins[t].second;
            const std::string& number = inv.response.invoiceNumber;
            const bool noted = numbers.tryNote(identity, number, inv.response.sdcDateTime, m.owner);
            if (m.path == path) {
                if (!noted) return unknown(reasonText<ReasonId::MatchClaimedMeanwhile>(number));
                mine = inv;
            } else if (noted) {
                // The other receipt finds its claim at its own next look.
                deps_.open->settle(m.path);
            }
        }
        if (mine) {
            log().print(reasonText<ReasonId::FoundInJournal>(name, mine->response.invoiceNumber));
            // Its invoice is known now: no other receipt's group counts it as in doubt.
            deps_.open->settle(path);
            v.kind = JournalVerdict::Signed;
            v.invoice = std::move(mine);
            return v;
        }
        break;  // each identical invoice has an owner that came before: this one was not signed
    }
    log().print(reasonText<ReasonId::NotInJournal>(name));
    v.kind = JournalVerdict::NotSigned;
    return v;
}

JournalCheck::Search JournalCheck::search(const std::string& path, const std::vector<Member>& group,
                                          const json::Value& sentInvoice, const ledger::NumberParts& anchor,
                                          bool anchored, const std::string& anchorSignedAt,
                                          const std::optional<verdict::TimeWindow>& window, std::stop_token stop) {
    Search out;
    ledger::NumberBook& numbers = *deps_.numbers;
    const ledger::Owner self = group.front().owner;
    const auto others = deps_.open->others(path);
    // Each invoice is fetched once, however often the search asks for it.
    std::map<std::uint64_t, std::optional<JournalInvoice>> fetched;
    const auto fetch = [&](std::uint64_t counter) -> Expected<const std::optional<JournalInvoice>*> {
        if (auto it = fetched.find(counter); it != fetched.end()) return &it->second;
        auto got = deps_.terminal->lookupJournalInvoice(anchor.prefix + std::to_string(counter));
        if (!got) return got.error();
        return &fetched.emplace(counter, std::move(*got)).first->second;
    };
    const auto failedWith = [&](const Error& e) {
        if (e.kind() == ErrorKind::Cancelled && stop.stop_requested()) out.stopped = true;
        else out.error = reasonText<ReasonId::JournalUnreadable>(e.text());
        return out;
    };
    // Sorts one invoice: this submission's own claim, an unclaimed match, a match another
    // version claimed without naming the file, or another till's invoice.
    const auto sort = [&](std::uint64_t counter, const JournalInvoice& inv) {
        const std::string& number = inv.response.invoiceNumber;
        const auto claim = numbers.claimOf(number, inv.response.sdcDateTime);
        const bool matches = ledger::sameInvoice(sentInvoice, inv.request);
        if (claim && *claim == self) {
            if (matches) out.own = inv;
            return;
        }
        if (claim && claim->known()) return;  // another submission holds it
        if (matches) {
            if (claim) out.olderClaims.push_back(number);
            else out.twins.emplace_back(verdict::Twin{counter, terminalMs(inv.response.sdcDateTime)}, inv);
            return;
        }
        if (claim) return;  // an older version's claim: one of this till's invoices
        for (const auto& [p, o] : others)
            if (ledger::sameInvoice(invoiceOf(o.record), inv.request)) return;  // another open submission's
        out.foreign.push_back(number);
    };

    // A counter that restarted after the anchor and has not reached it yet leaves the anchor
    // in place and puts the new invoices below it: the first counter then holds an invoice
    // signed after the anchor that this till has never seen (one it holds with that time is
    // the first of a count that restarted before, or came before a clock that was set back).
    if (anchored && anchor.counter > 1)
        if (const auto anchorMs = terminalMs(anchorSignedAt)) {
            auto first = fetch(1);
            if (!first) return failedWith(first.error());
            if (const auto& inv = **first)
                if (const auto firstMs = terminalMs(inv->response.sdcDateTime);
                    firstMs && *firstMs > *anchorMs &&
                    !numbers.claimOf(inv->response.invoiceNumber, inv->response.sdcDateTime)) {
                    out.error = reasonText<ReasonId::JournalReplaced>(anchor.prefix + std::to_string(anchor.counter));
                    return out;
                }
        }
    // With no number known, the numbering must be there at all: an empty journal and a
    // numbering named wrongly look alike.
    if (!anchored) {
        auto first = fetch(1);
        if (!first) return failedWith(first.error());
        if (!**first) {
            out.error = reasonText<ReasonId::NoInvoiceOfNumbering>(anchor.prefix);
            return out;
        }
    }

    // A journal with no more invoices after the anchor than one walk reads is read whole, by
    // its counter: no clock decides what is searched. Only a busy journal (another till
    // signing beside this one) is narrowed by the terminal's times.
    bool walk = true;
    if (window) {
        auto beyond = fetch(anchor.counter + kWalkLimit + 1);
        if (!beyond) return failedWith(beyond.error());
        walk = !**beyond;
    }
    out.byCounter = walk;
    if (!walk) {
        journal::Lookup lookup = [&](std::uint64_t counter) -> Expected<std::optional<journal::Probe>> {
            auto got = fetch(counter);
            if (!got) return got.error();
            if (!**got) return std::optional<journal::Probe>();
            auto t = terminalMs((**got)->response.sdcDateTime);
            if (!t) return Error(reasonText<ReasonId::NoSigningTime>((**got)->response.invoiceNumber));
            return std::optional<journal::Probe>(journal::Probe{*t});
        };
        journal::WindowQuery query;
        query.after = anchor.counter;
        query.anchored = anchored;
        if (anchored) query.afterSignedAtMs = *terminalMs(anchorSignedAt);
        query.fromMs = window->fromMs;
        query.toMs = window->toMs;
        auto found = journal::findWindow(query, lookup, [&] { return stop.stop_requested(); });
        if (!found) {
            // The anchor is no longer the invoice it was: a counter that restarted, or a
            // journal that was replaced, holds other invoices under the numbers searched.
            if (found.error().kind() == ErrorKind::Gone) {
                out.error = reasonText<ReasonId::JournalReplaced>(anchor.prefix + std::to_string(anchor.counter));
                return out;
            }
            // Times that go back (the terminal's clock was set back) cannot be bisected, and
            // the journal is too long to be read whole.
            return failedWith(found.error());
        } else {
            // From the window's first invoice on to the journal's end: the counter, not the
            // clock, says where the journal ends. Invoices between the anchor and the send that
            // a clock set back before the send put later than the window never hide the ones
            // after them; only those inside the window on the terminal's clock are sorted.
            // A time that goes back on the way shows a clock set back meanwhile: then the
            // window on the terminal's clock may have missed an invoice, and nothing is proved.
            std::optional<std::int64_t> previous;
            for (std::uint64_t c = found->first, looked = 0;; ++c, ++looked) {
                if (looked >= static_cast<std::uint64_t>(kWalkLimit)) {
                    out.error = reasonText<ReasonId::JournalTooLong>(kWalkLimit, anchor.prefix + std::to_string(c - 1));
                    return out;
                }
                auto got = fetch(c);
                if (!got) return failedWith(got.error());
                if (!**got) break;
                const auto t = terminalMs((**got)->response.sdcDateTime);
                if (!t) {
                    out.error = reasonText<ReasonId::NoSigningTime>((**got)->response.invoiceNumber);
                    return out;
                }
                if (previous && *t < *previous)
                    return failedWith(Error(fmt::format("the terminal's clock went back between invoices {} and {} "
                                                        "(signed at {}, then at {}): the journal cannot be searched "
                                                        "by time",
                                                        c - 1, c, journal::utcText(*previous), journal::utcText(*t))));
                previous = t;
                if (*t >= window->fromMs && *t <= window->toMs) sort(c, ***got);
            }
            // Invoices between the anchor and the window that no submission of this till can
            // account for were signed by another till.
            if (!found->empty()) {
                std::uint64_t ours = numbers.claimedBetween(anchor.prefix, anchor.counter, found->first);
                const ledger::SubmissionRecord& mine = group.front().record;
                for (const auto& [p, o] : others) {
                    // Sent before this one: by the tick count when both kept it, which no clock
                    // step reorders (across a reboot it errs towards fewer, which only makes
                    // the terminal look shared sooner).
                    const bool before = o.record.sentTicksMs && mine.sentTicksMs
                                            ? *o.record.sentTicksMs < *mine.sentTicksMs
                                            : o.record.sentAtMs < mine.sentAtMs;
                    if (o.record.identity() == mine.identity() && before) ++ours;
                }
                out.foreignBefore = found->first - anchor.counter - 1 > ours;
            }
        }
    }
    if (!walk) return out;

    // The anchor must still be the invoice it was (its recorded time), else the numbers after
    // it are another count's: a counter that restarted and passed it, or a replaced journal.
    if (anchored)
        if (const auto anchorMs = terminalMs(anchorSignedAt)) {
            auto at = fetch(anchor.counter);
            if (!at) return failedWith(at.error());
            if (!**at || terminalMs((**at)->response.sdcDateTime) != anchorMs) {
                out.error = reasonText<ReasonId::JournalReplaced>(anchor.prefix + std::to_string(anchor.counter));
                return out;
            }
        }
    // Every invoice after the anchor, up to the journal's end, within a fixed number of lookups.
    for (std::uint64_t c = anchor.counter + 1, looked = 0;; ++c, ++looked) {
        if (stop.stop_requested()) {
            out.stopped = true;
            return out;
        }
        if (looked >= static_cast<std::uint64_t>(kWalkLimit)) {
            out.error = reasonText<ReasonId::JournalTooLong>(kWalkLimit, anchor.prefix + std::to_string(anchor.counter));
            return out;
        }
        auto got = fetch(c);
        if (!got) return failedWith(got.error());
        if (!**got) break;  // the end of the journal
        sort(c, ***got);
    }
    return out;
}

}  // namespace kvx
