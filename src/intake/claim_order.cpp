/*
 * Packs a receipt's name, claim number and place into one file name and reads them back, so the
 * name alone carries all three.
 */
#include "intake/claim_order.h"

#include <fmt/format.h>

namespace kvx::claims {

namespace {

constexpr std::string_view kClaimed = ".claimed-";
constexpr std::string_view kInInbox = ".in-inbox-";
constexpr std::size_t kDigits = 16;

}  // namespace

std::string markerName(std::string_view name, std::uint64_t seq, Where where) {
    return fmt::format(".{}{}{:016x}", name, where == Where::Processing ? kClaimed : kInInbox, seq);
}

std::optional<Marker> parseMarker(std::string_view n) {
    // Shorter names must go first: the subtraction below would wrap round and substr throw.
    if (n.size() < 1 + kDigits || n.front() != '.') return std::nullopt;
    const std::string_view digits = n.substr(n.size() - kDigits);
    std::uint64_t seq = 0;
    for (const char c : digits) {
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return std::nullopt;
        seq = seq << 4 | static_cast<std::uint64_t>(v);
    }
    std::string_view rest = n.substr(1, n.size() - 1 - kDigits);
    // Matching at the end lets a receipt's own name hold dots or a tag. The strict size test
    // refuses an empty name, as in "..claimed-" plus 16 digits.
    for (const auto& [tag, where] : {std::pair{kClaimed, Where::Processing}, std::pair{kInInbox, Where::Inbox}})
        if (rest.size() > tag.size() && rest.ends_with(tag))
            return Marker{std::string(rest.substr(0, rest.size() - tag.size())), seq, where};
    return std::nullopt;
}

}  // namespace kvx::claims
