// The claim sequence: which file arrived first, kept through a kill, a stop and a trip back
// to the inbox, so that what a start finds left over goes in its arrival order. Its markers
// cost no sync of their own: each is made before the move that claims its file, and the
// claim batch's sync of the processing directory (on Windows the move itself, written
// through) makes both durable. A marker that is missing, left over or wrong changes only
// the order of a file, never whether it is processed.
#include <algorithm>

#include "common/failpoint.h"
#include "intake/claim_order.h"
#include "intake/flow.h"
#include "intake/naming.h"
#include "platform/fs.h"

namespace kvx {

namespace {

std::string markerPath(const std::string& dir, const std::string& name, std::uint64_t seq, claims::Where where) {
    return platform::joinPath(dir, claims::markerName(name, seq, where));
}

}  // namespace

std::uint64_t FileFlow::claimSeqFor(const std::string& name) {
    std::lock_guard lk(orderMu_);
    if (auto it = returned_.find(name); it != returned_.end()) return it->second;
    return nextClaimSeq_++;
}

std::optional<std::uint64_t> FileFlow::claimSeqOf(const std::string& path) const {
    std::lock_guard lk(orderMu_);
    auto it = claimSeq_.find(platform::baseName(path));
    if (it == claimSeq_.end()) return std::nullopt;
    return it->second;
}

Expected<void> FileFlow::claimInto(const std::string& sourcePath, const std::string& target, std::uint64_t seq) {
    const std::string dir = platform::dirName(target), name = platform::baseName(target);
    const std::string from = platform::baseName(sourcePath);
    std::optional<std::uint64_t> had;
    {
        std::lock_guard lk(orderMu_);
        if (auto it = claimSeq_.find(name); it != claimSeq_.end()) had = it->second;
    }
    // Made before the move: the sync that makes the move durable makes it durable too. A
    // marker that cannot be made costs the file its place after a crash, nothing else.
    const bool marked = had != seq && platform::createEmptyFile(markerPath(dir, name, seq, claims::Where::Processing));
    KVX_FAILPOINT("intake.claim-marked");
    auto moved = platform::renameNoReplace(sourcePath, target, platform::MoveSync::Later);
    if (!moved) {
        if (marked) (void)platform::removeFile(markerPath(dir, name, seq, claims::Where::Processing));
        return moved;
    }
    bool wasBack = false;
    {
        std::lock_guard lk(orderMu_);
        if (auto it = returned_.find(from); it != returned_.end() && it->second == seq) {
            returned_.erase(it);
            wasBack = true;
        }
        claimSeq_[name] = seq;
    }
    // A marker of an earlier file of that name, which left without being filed (taken out).
    if (had && *had != seq) (void)platform::removeFile(markerPath(dir, name, *had, claims::Where::Processing));
    // Its number travels with it from here; the marker that kept it in the inbox goes. A
    // crash before this leaves that one naming no file in the inbox: removed at the next start.
    if (wasBack) (void)platform::removeFile(markerPath(dir, from, seq, claims::Where::Inbox));
    return {};
}

void FileFlow::forgetClaim(const std::string& path, std::optional<std::uint64_t> seq) {
    if (!seq) return;
    const std::string name = platform::baseName(path);
    {
        // A file claimed under the name since this one left keeps its own number.
        std::lock_guard lk(orderMu_);
        if (auto it = claimSeq_.find(name); it != claimSeq_.end() && it->second == *seq) claimSeq_.erase(it);
    }
    // Unsynced: should a power cut bring it back, it names no file and goes at the next start.
    (void)platform::removeFile(markerPath(platform::dirName(path), name, *seq, claims::Where::Processing));
}

void FileFlow::readClaimMarkers(const Config& cfg) {
    const std::string& dir = cfg.ProcessingDir;
    auto names = platform::listDir(dir.empty() ? "." : dir, ".*");
    if (!names) return;
    // Every marker of a file, lowest number first.
    std::map<std::pair<claims::Where, std::string>, std::vector<std::uint64_t>> byFile;
    std::uint64_t highest = 0;
    for (const auto& n : *names)
        if (auto m = claims::parseMarker(n)) {
            byFile[{m->where, m->name}].push_back(m->seq);
            highest = std::max(highest, m->seq);
        }
    std::lock_guard lk(orderMu_);
    // New claims come after every number found, those of left-over markers too.
    if (highest >= nextClaimSeq_) nextClaimSeq_ = highest + 1;
    for (auto& [file, seqs] : byFile) {
        const auto& [where, name] = file;
        std::sort(seqs.begin(), seqs.end());
        const std::string& folder = where == claims::Where::Processing ? cfg.ProcessingDir : cfg.WatchDir;
        // The latest claim of a name is the one of the file there now; a marker of a file that
        // is gone (filed, or taken out) is left over.
        const bool there = isInpPath(name) && platform::exists(platform::joinPath(folder, name));
        const std::size_t stale = there ? seqs.size() - 1 : seqs.size();
        for (std::size_t i = 0; i < stale; ++i) (void)platform::removeFile(markerPath(dir, name, seqs[i], where));
        if (there) (where == claims::Where::Processing ? claimSeq_ : returned_)[name] = seqs.back();
    }
}

Expected<std::string> FileFlow::returnToInbox(const Config& cfg, const std::string& path) {
    const std::string name = platform::baseName(path);
    const auto seq = claimSeqOf(path);
    auto moved = placeUnderFreeName(cfg.WatchDir, name, {}, [&](const std::string& target) -> Expected<void> {
        // The marker of the inbox first, as for a claim: the move's syncs cover it.
        const std::string marker =
            seq ? markerPath(cfg.ProcessingDir, platform::baseName(target), *seq, claims::Where::Inbox) : std::string();
        const bool marked = seq && platform::createEmptyFile(marker);
        auto r = platform::renameNoReplace(path, target);
        if (!r && marked) (void)platform::removeFile(marker);
        return r;
    });
    if (moved && seq) {
        {
            std::lock_guard lk(orderMu_);
            claimSeq_.erase(name);
            returned_[platform::baseName(*moved)] = *seq;
        }
        (void)platform::removeFile(markerPath(cfg.ProcessingDir, name, *seq, claims::Where::Processing));
    }
    return moved;
}

std::vector<std::string> FileFlow::inArrivalOrder(std::vector<std::string> listing) const {
    std::vector<std::pair<std::uint64_t, std::size_t>> back;  // (claim number, place in the listing)
    {
        std::lock_guard lk(orderMu_);
        if (returned_.empty()) return listing;
        for (std::size_t i = 0; i < listing.size(); ++i)
            if (auto it = returned_.find(platform::baseName(listing[i])); it != returned_.end())
                back.emplace_back(it->second, i);
    }
    if (back.empty()) return listing;
    std::sort(back.begin(), back.end());
    std::vector<bool> first(listing.size(), false);
    std::vector<std::string> out;
    out.reserve(listing.size());
    for (const auto& [seq, i] : back) {
        first[i] = true;
        out.push_back(listing[i]);
    }
    for (std::size_t i = 0; i < listing.size(); ++i)
        if (!first[i]) out.push_back(std::move(listing[i]));
    return out;
}

}  // namespace kvx
