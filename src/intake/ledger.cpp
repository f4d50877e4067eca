#include "intake/ledger.h"

#include <algorithm>

#include "json/read.h"
#include "json/write.h"
#include "platform/fs.h"

namespace kvx::ledger {

namespace {

std::string textOf(const json::Value& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

Expected<void> writeRecord(const std::string& inpPath, const SubmissionRecord& record) {
    json::Value doc = json::Value::object();
    doc["terminalId"] = record.terminalId;
    doc["lastKnownInvoiceNumber"] = record.lastKnownNumber;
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
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object() || !doc->contains("request") || !(*doc)["request"].is_object())
        return Error(path + ": not a submission record");
    SubmissionRecord r;
    r.terminalId = textOf(*doc, "terminalId");
    r.lastKnownNumber = textOf(*doc, "lastKnownInvoiceNumber");
    r.sentAt = textOf(*doc, "sentAt");
    if (auto it = doc->find("sentAtMs"); it != doc->end() && it->is_number_integer()) r.sentAtMs = it->get<std::int64_t>();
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
    (void)platform::removeFile(inpPath + std::string(kAnswerSuffix));
}

bool hasSideRecords(const std::string& inpPath) {
    return platform::exists(inpPath + std::string(kRecordSuffix)) ||
           platform::exists(inpPath + std::string(kAnswerSuffix));
}

std::optional<std::string> ownerOf(const std::string& path) {
    for (std::string_view suffix : {kRecordSuffix, kAnswerSuffix})
        if (endsWith(path, suffix) && path.size() > suffix.size()) return path.substr(0, path.size() - suffix.size());
    return std::nullopt;
}

std::optional<NumberParts> splitCounter(std::string_view number) {
    const auto dash = number.rfind('-');
    if (dash == std::string_view::npos || dash + 1 >= number.size()) return std::nullopt;
    const std::string_view digits = number.substr(dash + 1);
    if (digits.size() > 18) return std::nullopt;  // beyond what a counter can be
    NumberParts p;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        p.counter = p.counter * 10 + static_cast<std::uint64_t>(c - '0');
    }
    p.prefix = std::string(number.substr(0, dash + 1));
    return p;
}

bool sameInvoice(const json::Value& sent, const json::Value& journal) {
    if (sent.is_number() && journal.is_number()) return sent.get<double>() == journal.get<double>();
    if (sent.is_object()) {
        if (!journal.is_object()) return false;
        for (auto it = sent.begin(); it != sent.end(); ++it) {
            auto there = journal.find(it.key());
            if (there == journal.end()) {
                if (!it.value().is_null()) return false;
                continue;
            }
            if (!sameInvoice(it.value(), *there)) return false;
        }
        return true;
    }
    if (sent.is_array()) {
        if (!journal.is_array() || journal.size() != sent.size()) return false;
        for (std::size_t i = 0; i < sent.size(); ++i)
            if (!sameInvoice(sent[i], journal[i])) return false;
        return true;
    }
    return sent == journal;
}

Expected<void> NumberBook::load(const std::string& path) {
    std::lock_guard lk(mu_);
    path_ = path;
    lines_ = 0;
    last_.clear();
    recent_.clear();
    recentSet_.clear();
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
        at = end + 1;
        if (line.empty()) continue;
        ++lines_;
        auto entry = json::parse(line);
        if (!entry || !entry->is_array() || entry->size() != 2 || !(*entry)[0].is_string() || !(*entry)[1].is_string()) {
            ++bad;
            continue;
        }
        recordLocked((*entry)[0].get<std::string>(), (*entry)[1].get<std::string>());
    }
    // Only a last line cut short by a crash is to be expected.
    if (bad > 1 || (bad == 1 && !text->empty() && text->back() == '\n'))
        return Error(path + ": " + std::to_string(bad) + " lines are no invoice numbers of the agent");
    return {};
}

std::string NumberBook::lastKnown(const std::string& terminalId) const {
    std::lock_guard lk(mu_);
    auto it = last_.find(terminalId);
    return it == last_.end() ? std::string() : it->second;
}

bool NumberBook::claimed(const std::string& number) const {
    std::lock_guard lk(mu_);
    return recentSet_.count(number) > 0;
}

void NumberBook::note(const std::string& terminalId, const std::string& number) {
    std::lock_guard lk(mu_);
    recordLocked(terminalId, number);
}

Expected<void> NumberBook::persist(const std::string& terminalId, const std::string& number) {
    std::lock_guard lk(mu_);
    return appendLocked(terminalId, number);
}

Expected<void> NumberBook::claim(const std::string& terminalId, const std::string& number) {
    std::lock_guard lk(mu_);
    recordLocked(terminalId, number);
    return appendLocked(terminalId, number);
}

bool NumberBook::tryClaim(const std::string& terminalId, const std::string& number, std::optional<Error>& saveError) {
    std::lock_guard lk(mu_);
    if (recentSet_.count(number)) return false;
    recordLocked(terminalId, number);
    if (auto saved = appendLocked(terminalId, number); !saved) saveError = saved.error();
    return true;
}

void NumberBook::recordLocked(const std::string& terminalId, const std::string& number) {
    if (recentSet_.insert(number).second) {
        recent_.emplace_back(terminalId, number);
        while (recent_.size() > kRecent) {
            recentSet_.erase(recent_.front().second);
            recent_.pop_front();
        }
    }
    // The highest number: a later counter of the same numbering, or any number of a new one
    // (a terminal whose element was replaced starts a numbering of its own).
    std::string& last = last_[terminalId];
    const auto now = splitCounter(number);
    const auto before = splitCounter(last);
    if (last.empty() || !now || !before || now->prefix != before->prefix || now->counter > before->counter)
        last = number;
}

Expected<void> NumberBook::appendLocked(const std::string& terminalId, const std::string& number) {
    if (path_.empty()) return {};
    const auto line = [](const std::string& id, const std::string& n) {
        return json::Value::array({id, n}).dump() + "\n";
    };
    if (lines_ >= 4 * kRecent) {
        // Rewritten with what is still needed: the recent claims, then each terminal's highest.
        std::string text;
        for (const auto& [id, n] : recent_) text += line(id, n);
        for (const auto& [id, n] : last_) text += line(id, n);
        if (auto w = platform::writeFileAtomic(path_, text); !w) return w.error();
        lines_ = recent_.size() + last_.size();
        return {};
    }
    if (auto w = platform::appendSynced(path_, line(terminalId, number)); !w) return w.error();
    ++lines_;
    return {};
}

}  // namespace kvx::ledger
