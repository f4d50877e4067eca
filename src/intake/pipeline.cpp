/*
 * Carries files between the intake's stages through three queues that share one mutex and one
 * condition variable. Dispatched paths are numbered and taken in that order; ready files sit in a
 * map under the same number, so the earliest goes first; outcomes pass through a bounded queue and
 * are numbered again as they are taken. Waiters of different kinds share the condition variable,
 * so changes wake them all and each looks at its own condition again. Two free functions judge a
 * file on disk, without the queues.
 */
#include "intake/pipeline.h"

#include <fmt/format.h>

#include "common/reasons.h"
#include "common/stop_wait.h"
#include "intake/ledger.h"
#include "platform/fs.h"

namespace kvx {

bool pollFileReady(const std::string& path, std::int64_t& lastSize) {
    auto info = platform::stat(path);
    if (!info) return false;  // not there or not examinable: the last size stays
    // From a lastSize of -1 the first poll cannot succeed: a 500-byte file stores 500 and becomes
    // ready at a later poll that still finds 500. The open is tried last, so a file that is still
    // growing is not opened.
    if (info->size == lastSize && info->size > 0 && platform::canOpenReadWrite(path)) return true;
    lastSize = info->size;
    return false;
}

std::optional<std::string> notAReceipt(const std::string& path) {
    // The longest name written beside a file: the temporary name of its submission record.
    const std::string name = platform::baseName(path);
    if (!platform::nameFits(platform::writeTempName(std::string(name) + std::string(ledger::kRecordSuffix))))
        return reasonText<ReasonId::NameTooLong>(name.size(), platform::writeTempName(ledger::kRecordSuffix).size());
    auto kind = platform::entryKind(path);
    if (!kind) return std::nullopt;
    switch (*kind) {
    case platform::EntryKind::Link: return reasonText<ReasonId::NotRegularLink>();
    case platform::EntryKind::Directory: return reasonText<ReasonId::NotRegularDirectory>();
    case platform::EntryKind::Other: return reasonText<ReasonId::NotRegularOther>();
    case platform::EntryKind::Regular: break;
    }
    auto info = platform::stat(path);
    // Exactly 16 MiB still passes; one byte more is refused.
    if (info && info->size > kMaxInpBytes)
        return reasonText<ReasonId::FileTooLarge>(info->size, kMaxInpBytes / (1024 * 1024));
    return std::nullopt;
}

IntakePipeline::IntakePipeline(std::size_t window, std::size_t filingQueue)
    : window_(window), filingCap_(filingQueue) {}

void IntakePipeline::dispatch(std::string path) {
    {
        std::lock_guard lk(mu_);
        // The insert is also the duplicate test. It copies the path, which leaves the string free
        // to be moved below, and a refused path uses up no sequence number.
        if (closed_ || !queued_.insert(path).second) return;
        dispatched_.emplace_back(nextSeq_++, std::move(path));
    }
    cv_.notify_all();
}

std::optional<std::pair<std::uint64_t, std::string>> IntakePipeline::takeDispatched(std::size_t waiting) {
    std::lock_guard lk(mu_);
    // Files waiting for readiness are not held here, so the caller passes their count. With a
    // window of 2, one waiting and one ready file already fill it.
    if (dispatched_.empty() || waiting + ready_.size() >= window_) return std::nullopt;
    auto front = std::move(dispatched_.front());
    dispatched_.pop_front();
    queued_.erase(front.second);
    return front;
}

void IntakePipeline::waitDispatched(std::size_t waiting, std::chrono::steady_clock::time_point until,
                                    std::stop_token stop) {
    std::unique_lock lk(mu_);
    // Nothing is reserved by this wait: the caller must still expect takeDispatched to return
    // nothing.
    waitUntilOrStopped(cv_, lk, stop, until,
                       [&] { return !dispatched_.empty() && waiting + ready_.size() < window_; });
}

void IntakePipeline::pushReady(FileTicket ticket) {
    {
        std::lock_guard lk(mu_);
        const auto seq = ticket.seq;
        // Sequence numbers must be unique, since emplace leaves an existing entry in place.
        ready_.emplace(seq, std::move(ticket));
    }
    cv_.notify_all();
}

std::optional<FileTicket> IntakePipeline::takeReady(std::stop_token stop, const std::function<void()>& onTake) {
    std::unique_lock lk(mu_);
    waitOrStopped(cv_, lk, stop, [&] { return !ready_.empty(); });
    // Once stopping, ready files are left to the stop's drain: nothing new starts.
    if (stop.stop_requested() || ready_.empty()) return std::nullopt;
    auto node = ready_.extract(ready_.begin());
    // Runs with the mutex held, so the callback must not call back into the pipeline: the mutex is
    // not recursive.
    onTake();
    lk.unlock();
    cv_.notify_all();  // the window has room again
    return std::move(node.mapped());
}

std::vector<FileTicket> IntakePipeline::drainReady() {
    std::vector<FileTicket> out;
    {
        std::lock_guard lk(mu_);
        for (auto& [seq, t] : ready_) out.push_back(std::move(t));
        ready_.clear();
    }
    cv_.notify_all();
    return out;
}

std::size_t IntakePipeline::queuedCount() const {
    std::lock_guard lk(mu_);
    return dispatched_.size();
}

std::size_t IntakePipeline::readyCount() const {
    std::lock_guard lk(mu_);
    return ready_.size();
}

bool IntakePipeline::pushFiling(const std::string& path, FileOutcome& outcome) {
    std::unique_lock lk(mu_);
    // No stop token is watched here: only room in the queue or close() ends the wait, and wake()
    // alone does not.
    cv_.wait(lk, [&] { return closed_ || filing_.size() < filingCap_; });
    if (closed_) return false;
    filing_.emplace_back(path, std::move(outcome));
    lk.unlock();
    cv_.notify_all();
    return true;
}

std::optional<IntakePipeline::FilingJob> IntakePipeline::takeFiling() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !filing_.empty(); });
    // Tests the queue and not closed_, so outcomes queued before the close are still handed out.
    if (filing_.empty()) return std::nullopt;
    // Numbered under the same lock as the removal, so the numbers follow the order of taking.
    // nextFilingOrder draws on the same counter, so no number is given twice.
    FilingJob job{std::move(filing_.front().first), std::move(filing_.front().second), filingOrder_++};
    filing_.pop_front();
    lk.unlock();
    cv_.notify_all();  // room for a waiting producer
    return job;
}

std::uint64_t IntakePipeline::nextFilingOrder() {
    std::lock_guard lk(mu_);
    return filingOrder_++;
}

void IntakePipeline::wake() {
    { std::lock_guard lk(mu_); }  // a waiter between its look at the token and its wait is not missed
    cv_.notify_all();
}

void IntakePipeline::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

}  // namespace kvx
