/*
 * Keeps submission state on disk in two forms: side files beside an INP path, and the
 * line-per-entry file behind NumberBook. Free functions build the side file paths by adding a
 * suffix, write them atomically and read them back. NumberBook rebuilds its maps by replaying its
 * file in load, then answers from memory, while changes go through recordLocked to the maps and
 * through appendLocked to the file. Its public methods take the mutex and the helpers ending in
 * Locked expect it held. Replay order matters, because a later line can override what an earlier
 * one set.
 */
#include "intake/ledger.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/failpoint.h"
#include "json/read.h"
#include "json/write.h"
#include "platform/fs.h"

namespace kvx::ledger {

namespace {

// A member that is missing and one that is not a string both read as empty, so callers can't tell
// the two apart.
std::string textOf(const json::Value& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The "uid:" prefix keeps the two kinds of key apart: terminal "X1" without a UID gives "X1",
// while the UID "X1" gives "uid:X1".
std::string identityKey(const std::string& terminalId, const std::string& uid) {
    return uid.empty() ? terminalId : "uid:" + uid;
}

// The bytes are taken as unsigned char so that values above 127 are not sign-extended before the
// XOR, and the multiplication wraps modulo 2^64 as FNV requires. Empty input returns the start
// value, "cbf29ce484222325"; the single byte "a" gives "af63dc4c8601ec8c".
std::string contentDigest(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", h);
}

// A record of version 0 is written with the old members only, so whatever else the struct holds is
// dropped. Optional values are left out rather than written as zero, which lets readRecord return
// them as absent. If the document can't be turned into text, no file is touched.
Expected<void> writeRecord(const std::string& inpPath, const SubmissionRecord& record) {
    json::Value doc = json::Value::object();
    if (record.version > 0) doc["version"] = record.version;
    doc["terminalId"] = record.terminalId;
    if (record.version > 0) doc["terminalUid"] = record.terminalUid;
    doc["lastKnownInvoiceNumber"] = record.lastKnownNumber;
    if (record.version > 0) {
        doc["lastKnownSignedAt"] = record.lastKnownSignedAt;
        if (record.terminalSentAtMs) doc["terminalSentAtMs"] = *record.terminalSentAtMs;
        doc["timeoutSeconds"] = record.timeoutSeconds;
        if (record.marginSeconds) doc["marginSeconds"] = *record.marginSeconds;
        if (record.sentTicksMs) doc["sentTicksMs"] = *record.sentTicksMs;
        if (record.countEpoch > 0) doc["countEpoch"] = record.countEpoch;
        if (!record.inpDigest.empty()) doc["inpDigest"] = record.inpDigest;
    }
    doc["sentAt"] = record.sentAt;
    doc["sentAtMs"] = record.sentAtMs;
    doc["request"] = record.request;
    auto text = json::write(doc);
    if (!text) return text.error();
    return platform::writeFileAtomic(inpPath + std::string(kRecordSuffix), *text);
}

Expected<SubmissionRecord> readRecord(const std::string& inpPath) {
    const std::string path = inpPath + std::string(kRecordSuffix);
    auto text = platform::readFile(path);
    if (!text) return text.error();
    // The request is the one member that must be there. Other members that are missing or of the
    // wrong type fall back to empty, zero or nothing, which is how records of older versions still
    // load.
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object() || !doc->contains("request") || !(*doc)["request"].is_object())
        return Error(path + ": not a submission record");
    const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = doc->find(key);
        // A number with a fraction part, such as 5.0, is not an integer here and counts as absent.
        if (it != doc->end() && it->is_number_integer()) return it->get<std::int64_t>();
        return std::nullopt;
    };
    SubmissionRecord r;
    r.version = static_cast<int>(integer("version").value_or(0));
    r.terminalId = textOf(*doc, "terminalId");
    r.terminalUid = textOf(*doc, "terminalUid");
    r.lastKnownNumber = textOf(*doc, "lastKnownInvoiceNumber");
    r.lastKnownSignedAt = textOf(*doc, "lastKnownSignedAt");
    r.terminalSentAtMs = integer("terminalSentAtMs");
    r.timeoutSeconds = integer("timeoutSeconds").value_or(0);
    r.marginSeconds = integer("marginSeconds");
    r.sentTicksMs = integer("sentTicksMs");
    r.countEpoch = integer("countEpoch").value_or(0);
    r.inpDigest = textOf(*doc, "inpDigest");
    r.sentAt = textOf(*doc, "sentAt");
    r.sentAtMs = integer("sentAtMs").value_or(0);
    // Moved out last, since this empties the member inside the document that the lookups above
    // read from.
    r.request = std::move((*doc)["request"]);
    return r;
}

Expected<void> saveAnswer(const std::string& inpPath, std::string_view body) {
    return platform::writeFileAtomic(inpPath + std::string(kAnswerSuffix), body);
}

Expected<std::string> readAnswer(const std::string& inpPath) {
    return platform::readFile(inpPath + std::string(kAnswerSuffix));
}

void removeSideRecords(const std::string& inpPath) {
    // The answer goes last: a crash in between leaves a filed receipt's answer, never a
    // record that would send it to the journal check again.
    (void)platform::removeFile(inpPath + std::string(kRecordSuffix));
    // At this point the record is gone and the answer still stands, the state the order of removal
    // is chosen for.
    KVX_FAILPOINT("ledger.record-removed");
    (void)platform::removeFile(inpPath + std::string(kAnswerSuffix));
}

// Either file is enough: removeSideRecords can be interrupted after the record is gone and leave
// the answer alone.
bool hasSideRecords(const std::string& inpPath) {
    return platform::exists(inpPath + std::string(kRecordSuffix)) ||
           platform::exists(inpPath + std::string(kAnswerSuffix));
}

std::optional<std::string> ownerOf(const std::string& path) {
    // A path that consists of the suffix alone has no INP path in front of it and gives nothing.
    // For example, "in/a.inp.answer.json" gives "in/a.inp".
    for (std::string_view suffix : {kRecordSuffix, kAnswerSuffix})
        if (std::string_view(path).ends_with(suffix) && path.size() > suffix.size()) return path.substr(0, path.size() - suffix.size());
    return std::nullopt;
}

// Splits at the last dash, which stays with the prefix. "AB-" and "40" give nothing, one for want
// of digits and the other for want of a dash. Leading zeros are lost: "AB-007" and "AB-7" have
// equal parts, so compare the full strings where that matters.
std::optional<NumberParts> splitCounter(std::string_view number) {
    const auto dash = number.rfind('-');
    if (dash == std::string_view::npos || dash + 1 >= number.size()) return std::nullopt;
    const std::string_view digits = number.substr(dash + 1);
    // Eighteen digits are below 10^18 and fit in 64 bits, so the loop below can't overflow.
    if (digits.size() > 18) return std::nullopt;  // beyond what a counter can be
    NumberParts p;
    for (char c : digits) {
        if (!ascii::isDigit(c)) return std::nullopt;
        p.counter = p.counter * 10 + static_cast<std::uint64_t>(c - '0');
    }
    p.prefix = std::string(number.substr(0, dash + 1));
    return p;
}

std::string numberingOf(std::string_view number) {
    if (auto parts = splitCounter(number)) return parts->prefix;
    return std::string(number);
}

// The comparison is not symmetric, so the order of arguments matters. With {"a":1,"b":null} sent,
// the journal's {"a":1.0,"c":5} matches: 1 equals 1.0, the null "b" may be missing, and "c" is
// never looked at. Swapped, it fails on "c".
bool sameInvoice(const json::Value& sent, const json::Value& journal) {
    // Must come before the general comparison so that 10 and 10.0 are equal whichever way each
    // side stored them.
    if (sent.is_number() && journal.is_number()) return sent.get<double>() == journal.get<double>();
    if (sent.is_object()) {
        if (!journal.is_object()) return false;
        for (auto it = sent.begin(); it != sent.end(); ++it) {
            auto there = journal.find(it.key());
            if (there == journal.end()) {
                // Only a missing member matches a sent null. If the journal has the member with a
                // value, the recursive call compares null with it and fails.
                if (!it.value().is_null()) return false;
                continue;
            }
            if (!sameInvoice(it.value(), *there)) return false;
        }
        return true;
    }
    if (sent.is_array()) {
        // Arrays must agree in length and order, yet objects inside them may still carry extra
        // members in the journal.
        if (!journal.is_array() || journal.size() != sent.size()) return false;
        for (std::size_t i = 0; i < sent.size(); ++i)
            if (!sameInvoice(sent[i], journal[i])) return false;
        return true;
    }
    return sent == journal;
}

// Replays the file from top to bottom, using the same recordLocked as live claims, so the line
// order decides the result. A missing file is a success. When the error for bad lines is returned,
// the entries that did parse stay in memory.
Expected<void> NumberBook::load(const std::string& path) {
    std::lock_guard lk(mu_);
    // Set before the file is read, so later appends go to this path even when loading fails.
    path_ = path;
    lines_ = 0;
    last_.clear();
    recent_.clear();
    owners_.clear();
    shared_.clear();
    // A rewrite cut off by a crash leaves its temporary file; the old file stands.
    const std::string dir = platform::dirName(path), name = platform::baseName(path);
    if (auto temps = platform::listDir(dir.empty() ? "." : dir, "." + name + ".tmp-*"))
        for (const auto& n : *temps)
            if (platform::isWriteTempOf(n, name)) (void)platform::removeFile(platform::joinPath(dir, n));
    auto text = platform::readFile(path);
    if (!text) {
        if (text.error().kind() == ErrorKind::NotFound) return {};
        return text.error();
    }
    std::size_t bad = 0;
    for (std::size_t at = 0; at < text->size();) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        const std::string_view line(text->data() + at, end - at);
        // A last line without a newline ends at size(), which puts the position one past the end
        // and stops the loop.
        at = end + 1;
        if (line.empty()) continue;
        // Counts unreadable lines too, because they take up room in the file until the next
        // rewrite.
        ++lines_;
        auto entry = json::parse(line);
        if (entry && entry->is_array() && entry->size() == 2 && (*entry)[0].is_string() && (*entry)[1].is_string()) {
            // A line of an older version: the terminal by its ID, the claim's owner unknown.
            recordLocked(Claim{(*entry)[0].get<std::string>(), (*entry)[1].get<std::string>(), "", Owner{}});
            continue;
        }
        if (entry && entry->is_object() && textOf(*entry, "t").size() > 0) {
            const std::string identity = textOf(*entry, "t");
            // The kinds of line are told apart by their members: "shared" is tested first, then
            // "restart", and what remains must be a claim with a number in "n".
            if (auto s = entry->find("shared"); s != entry->end() && s->is_boolean()) {
                if (s->get<bool>()) shared_.insert(identity);
                continue;
            }
            // Where the count went on after a restart: the last known number from there on.
            if (const std::string restart = textOf(*entry, "restart"); !restart.empty()) {
                // Assigned without a comparison, unlike a claim, which can't lower the counter
                // within one numbering. After a claim of "A-90", a restart line with "A-3" leaves
                // "A-3" as the last known number.
                last_[identity] = KnownNumber{restart, textOf(*entry, "at")};
                // Taking the maximum makes it harmless to read the same restart twice, and a line
                // without an epoch leaves the stored one alone.
                if (auto e = entry->find("epoch"); e != entry->end() && e->is_number_integer())
                    epochs_[identity] = std::max(epochs_[identity], e->get<std::int64_t>());
                continue;
            }
            Claim c{identity, textOf(*entry, "n"), textOf(*entry, "at"), Owner{textOf(*entry, "f"), 0}};
            if (auto s = entry->find("s"); s != entry->end() && s->is_number_integer())
                c.owner.sentAtMs = s->get<std::int64_t>();
            // The flag must survive the reload, or replaying a held claim would raise the last
            // known number after all.
            if (auto h = entry->find("hold"); h != entry->end() && h->is_boolean()) c.held = h->get<bool>();
            if (!c.number.empty()) {
                recordLocked(c);
                continue;
            }
        }
        ++bad;
    }
    // Only a last line cut short by a crash is to be expected.
    if (bad > 1 || (bad == 1 && !text->empty() && text->back() == '\n'))
        return Error(path + ": " + std::to_string(bad) + " lines are no invoice numbers of the agent");
    return {};
}

KnownNumber NumberBook::lastKnown(const std::string& identity) const {
    std::lock_guard lk(mu_);
    auto it = last_.find(identity);
    return it == last_.end() ? KnownNumber{} : it->second;
}

namespace {

/// Two claims of one number are of two invoices when both signing times are known and differ.
bool otherInvoice(const std::string& a, const std::string& b) { return !a.empty() && !b.empty() && a != b; }

}  // namespace

std::optional<Owner> NumberBook::claimOf(const std::string& number, const std::string& signedAt) const {
    std::lock_guard lk(mu_);
    auto it = owners_.find(number);
    // An empty time on either side matches whatever the other holds. A claim signed at T1 is found
    // when asked with T1 or with no time, but not with T2.
    if (it == owners_.end() || otherInvoice(it->second.signedAt, signedAt)) return std::nullopt;
    return it->second.owner;
}

void NumberBook::note(const std::string& identity, const std::string& number, const std::string& signedAt,
                      const Owner& owner) {
    std::lock_guard lk(mu_);
    recordLocked(Claim{identity, number, signedAt, owner});
}

// Touches the file only. The maps don't learn of the claim here, so note or tryNote has to come
// first.
Expected<void> NumberBook::persist(const std::string& identity, const std::string& number,
                                   const std::string& signedAt, const Owner& owner) {
    std::lock_guard lk(mu_);
    return appendLocked(claimLine(Claim{identity, number, signedAt, owner}));
}

// Recording and appending happen under one lock, so no other change to the book comes between
// them. If the append fails, the claim still stands in memory.
Expected<void> NumberBook::claim(const std::string& identity, const std::string& number, const std::string& signedAt,
                                 const Owner& owner) {
    std::lock_guard lk(mu_);
    Claim c{identity, number, signedAt, owner};
    recordLocked(c);
    return appendLocked(claimLine(c));
}

Expected<void> NumberBook::hold(const std::string& identity, const std::string& number, const std::string& signedAt,
                                const Owner& owner) {
    std::lock_guard lk(mu_);
    Claim c{identity, number, signedAt, owner, true};
    recordLocked(c);
    return appendLocked(claimLine(c));
}

// The check and the record share one lock, so two threads can't both take a number. Owners are
// equal only if file and send time both match: the same file sent at another time is refused, and
// so is a claimant when the stored owner is unknown. A true result is in memory only until persist
// is called.
bool NumberBook::tryNote(const std::string& identity, const std::string& number, const std::string& signedAt,
                         const Owner& owner) {
    std::lock_guard lk(mu_);
    if (auto it = owners_.find(number);
        it != owners_.end() && !otherInvoice(it->second.signedAt, signedAt) && !(it->second.owner == owner))
        return false;
    recordLocked(Claim{identity, number, signedAt, owner});
    return true;
}

// Both bounds are excluded: with 41, 43 and 44 claimed, the range from 40 to 44 gives 2. It sees
// only the claims still held in memory, and scans them all under the lock.
std::uint64_t NumberBook::claimedBetween(const std::string& prefix, std::uint64_t after, std::uint64_t before) const {
    std::lock_guard lk(mu_);
    std::uint64_t n = 0;
    for (const auto& [number, holder] : owners_)
        if (auto p = splitCounter(number); p && p->prefix == prefix && p->counter > after && p->counter < before) ++n;
    return n;
}

// Sets the last known number directly, since recordLocked would refuse a lower counter of the same
// numbering. The first restart of a terminal writes epoch 1; the raised epoch stays in memory even
// if the append fails.
Expected<void> NumberBook::restarted(const std::string& identity, const std::string& number,
                                     const std::string& signedAt) {
    std::lock_guard lk(mu_);
    last_[identity] = KnownNumber{number, signedAt};
    return appendLocked(restartLine(identity, number, signedAt, ++epochs_[identity]));
}

std::int64_t NumberBook::countEpoch(const std::string& identity) const {
    std::lock_guard lk(mu_);
    auto it = epochs_.find(identity);
    return it == epochs_.end() ? 0 : it->second;
}

bool NumberBook::shared(const std::string& identity) const {
    std::lock_guard lk(mu_);
    return shared_.count(identity) > 0;
}

Expected<void> NumberBook::markShared(const std::string& identity) {
    std::lock_guard lk(mu_);
    // A terminal already marked adds no second line to the file.
    if (!shared_.insert(identity).second) return {};
    return appendLocked(sharedLine(identity));
}

// Works in two independent steps: first who holds the number, then the terminal's last known
// number. A repeated claim skips the insertion but still goes through the second step.
void NumberBook::recordLocked(const Claim& c) {
    auto it = owners_.find(c.number);
    if (it != owners_.end() && !otherInvoice(it->second.signedAt, c.signedAt)) {
        // The same claim read or written again; a known owner replaces an unknown one.
        if (!it->second.owner.known()) it->second.owner = c.owner;
        if (it->second.signedAt.empty()) it->second.signedAt = c.signedAt;
    } else {
        // A new invoice, or a new invoice under the number of an old one (a restarted
        // counter): the old one's claim is of no further use.
        owners_[c.number] = Holder{c.owner, c.signedAt};
        recent_.push_back(c);
        while (recent_.size() > kRecent) {
            const Claim& gone = recent_.front();
            // The signing time is compared because a number can be in the queue twice. If "A-5"
            // was claimed at T1 and again at T2, dropping the T1 entry must leave the T2 holder in
            // place.
            if (auto g = owners_.find(gone.number); g != owners_.end() && g->second.signedAt == gone.signedAt)
                owners_.erase(g);
            recent_.pop_front();
        }
    }
    // The highest number: a later counter of the same numbering, or any number of a new one
    // (a terminal whose element was replaced starts a numbering of its own).
    if (c.held) return;
    KnownNumber& last = last_[c.identity];
    const auto now = splitCounter(c.number);
    const auto before = splitCounter(last.number);
    // With "A-40" known, "A-41" and "B-1" replace it, while "A-38" does not. A number without a
    // counter can't be ranked, so it replaces whatever was there.
    if (last.number.empty() || !now || !before || now->prefix != before->prefix || now->counter > before->counter)
        last = KnownNumber{c.number, c.signedAt};
    else if (last.number == c.number && last.signedAt.empty())
        last.signedAt = c.signedAt;
}

// The file is split at newlines on load, so an entry must stay on one line and end with one. An
// unknown owner is left out, and reads back as unknown.
std::string NumberBook::claimLine(const Claim& c) {
    json::Value j = json::Value::object();
    j["t"] = c.identity;
    j["n"] = c.number;
    if (!c.signedAt.empty()) j["at"] = c.signedAt;
    if (c.owner.known()) {
        j["f"] = c.owner.file;
        j["s"] = c.owner.sentAtMs;
    }
    if (c.held) j["hold"] = true;
    return j.dump() + "\n";
}

std::string NumberBook::restartLine(const std::string& identity, const std::string& number,
                                    const std::string& signedAt, std::int64_t epoch) {
    json::Value j = json::Value::object();
    j["t"] = identity;
    j["restart"] = number;
    if (!signedAt.empty()) j["at"] = signedAt;
    // Terminals that never restarted also get such a line in a rewrite; leaving the epoch out
    // keeps them at zero.
    if (epoch > 0) j["epoch"] = epoch;
    return j.dump() + "\n";
}

std::string NumberBook::sharedLine(const std::string& identity) {
    json::Value j = json::Value::object();
    j["t"] = identity;
    j["shared"] = true;
    return j.dump() + "\n";
}

// Callers that change the maps must do so before this call, because a rewrite is built from them.
// Without a path, before load, the book lives in memory only and this succeeds.
Expected<void> NumberBook::appendLocked(const std::string& line) {
    if (path_.empty()) return {};
    // The rewrite starts at 8000 lines and keeps at most 2000 claims besides the lines per
    // terminal, so thousands of plain appends pass between two rewrites.
    if (lines_ >= 4 * kRecent) {
        // Rewritten with what is still needed: the recent claims, each terminal's highest
        // number and the shared terminals; the new line goes in with them.
        std::string text;
        // Written oldest first, so a reload fills the queue in the same order and drops the same
        // claims first.
        for (const auto& c : recent_) text += claimLine(c);
        // Each terminal's last known number goes last, as a line that sets it whatever the
        // claims before it hold (after a restarted counter it is below some of them).
        for (const auto& [id, known] : last_) {
            auto e = epochs_.find(id);
            text += restartLine(id, known.number, known.signedAt, e == epochs_.end() ? 0 : e->second);
        }
        for (const auto& id : shared_) text += sharedLine(id);
        // The entry may already be among the lines above, since the maps were updated first.
        // Reading it twice does no harm: claims merge, and a restart sets the same number and
        // epoch again.
        text += line;
        // On failure the line count stays above the limit, so the next append tries the rewrite
        // again.
        if (auto w = platform::writeFileAtomic(path_, text); !w) return w.error();
        lines_ = recent_.size() + last_.size() + shared_.size() + 1;
        return {};
    }
    if (auto w = platform::appendSynced(path_, line); !w) return w.error();
    ++lines_;
    return {};
}

}  // namespace kvx::ledger
