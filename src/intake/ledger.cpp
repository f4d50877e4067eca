#include "intake/ledger.h"

#include <algorithm>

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
    last_.clear();
    recent_.clear();
    recentSet_.clear();
    // A rewrite cut off by a crash leaves its temporary file; the old state stands.
    const std::string dir = platform::dirName(path), name = platform::baseName(path);
    if (auto temps = platform::listDir(dir.empty() ? "." : dir, "." + name + ".tmp-*"))
        for (const auto& n : *temps)
            if (platform::isWriteTempOf(n, name)) (void)platform::removeFile(platform::joinPath(dir, n));
    auto text = platform::readFile(path);
    if (!text) {
        if (text.error().kind() == ErrorKind::NotFound) return {};
        return text.error();
    }
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return Error(path + ": not a state file of the agent");
    if (auto it = doc->find("lastInvoiceNumbers"); it != doc->end() && it->is_object())
        for (auto e = it->begin(); e != it->end(); ++e)
            if (e.value().is_string()) last_[e.key()] = e.value().get<std::string>();
    if (auto it = doc->find("claimedInvoiceNumbers"); it != doc->end() && it->is_array())
        for (const auto& n : *it)
            if (n.is_string() && recentSet_.insert(n.get<std::string>()).second) recent_.push_back(n.get<std::string>());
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

Expected<void> NumberBook::claim(const std::string& terminalId, const std::string& number) {
    std::lock_guard lk(mu_);
    if (recentSet_.insert(number).second) {
        recent_.push_back(number);
        while (recent_.size() > kRecent) {
            recentSet_.erase(recent_.front());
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
    return saveLocked();
}

Expected<void> NumberBook::saveLocked() const {
    if (path_.empty()) return {};
    json::Value doc = json::Value::object();
    doc["lastInvoiceNumbers"] = json::Value::object();
    for (const auto& [id, n] : last_) doc["lastInvoiceNumbers"][id] = n;
    doc["claimedInvoiceNumbers"] = json::Value::array();
    for (const auto& n : recent_) doc["claimedInvoiceNumbers"].push_back(n);
    auto text = json::write(doc);
    if (!text) return text.error();
    return platform::writeFileAtomic(path_, *text);
}

}  // namespace kvx::ledger
