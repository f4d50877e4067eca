// The claim sequence: the order in which receipts were claimed out of the inbox, which is
// the order they arrived in. A claimed receipt carries its number in an empty marker file
// beside it in the processing directory, made before the move that claims it, so that the
// claim batch's one sync of the folders makes both durable; while a receipt that an earlier
// run had claimed is back in the inbox (moved there at a start), a marker of the other kind
// keeps its number until it is claimed again. The number orders the receipts that a run
// finds left over, instead of their names or the wall-clock times of their records; it is
// a hint only, so nothing is dropped, held or filed on its account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvx::claims {

/// Where the receipt that a marker names is.
enum class Where {
    Processing,  // claimed: in the processing directory, under the name the marker holds
    Inbox,       // sent back to the inbox by a start, under that name there
};

/// The name of the marker of the receipt `name` with the claim number `seq`:
/// ".<name>.claimed-<16 hex digits>" or ".<name>.in-inbox-<16 hex digits>". It never ends in
/// ".inp" (no listing takes it for a receipt) and is at most as long as the temporary name of
/// the receipt's submission record, so every receipt whose records fit has room for it.
std::string markerName(std::string_view name, std::uint64_t seq, Where where);

/// A marker's parts, read back from its name.
struct Marker {
    std::string name;  // the receipt's name
    std::uint64_t seq = 0;
    Where where = Where::Processing;
};
/// The parts of a marker's name; nothing for any other name.
std::optional<Marker> parseMarker(std::string_view markerName);

}  // namespace kvx::claims
