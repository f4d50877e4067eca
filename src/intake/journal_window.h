// Finding the invoices a terminal signed in a stretch of its own time, after an invoice
// the agent knows, without reading its journal one invoice at a time: a busy terminal
// (another till signing beside the agent) can hold thousands of invoices after the last
// one the agent saw, and the journal answers one number per request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace kvx::journal {

/// Reads a terminal's signing time ("2025-03-07T14:05:09.042+01:00") as milliseconds since
/// 1970 UTC. The form: date "T" time, an optional fraction of any length (cut to whole
/// milliseconds, never rounded up into the next second) and an offset "Z", "+hh:mm",
/// "-hh:mm" or "+hhmm"/"-hhmm". "t" and "z" are read as "T" and "Z". A leap second (":60")
/// reads as the last millisecond of its minute, which keeps the order of the times around
/// it. Anything else fails, with the text and what is wrong in the error.
Expected<std::int64_t> parseTerminalTime(std::string_view sdcDateTime);

/// The same instant as UTC text ("2025-03-07T13:05:09.042Z"), for messages.
std::string utcText(std::int64_t ms);

/// What the search needs of an invoice.
struct Probe {
    std::int64_t signedAtMs = 0;  // its signing time on the terminal's clock
};

/// Looks up the invoice with this counter: nothing when the terminal does not know it (the
/// journal ends before it); an error when the journal cannot be read. The search asks each
/// counter once, so a lookup that keeps what it fetched (the whole invoice) serves the
/// caller's walk of the window without asking the terminal again.
using Lookup = std::function<Expected<std::optional<Probe>>(std::uint64_t counter)>;

/// What to look for.
struct WindowQuery {
    std::uint64_t after = 0;           // counter of the newest invoice known before the send
    std::int64_t afterSignedAtMs = 0;  // its signing time, as recorded then
    /// False when no invoice was known before the send: the search starts before the
    /// numbering's first counter (`after` 0), and there is no invoice to check it against.
    bool anchored = true;
    std::int64_t fromMs = 0;           // the window on the terminal's clock, both ends included
    std::int64_t toMs = 0;
};

/// The invoices after `after` signed inside the window: counters first .. first+count-1.
struct Window {
    std::uint64_t first = 0;  // when empty: where the window would start (saturated at 2^64-1)
    std::uint64_t count = 0;
    bool journalEndsInside = false;  // no invoice after the window was seen: the journal's
                                     // newest invoice is inside the window or before it
    std::uint64_t lookups = 0;       // distinct counters looked up, `after` included

    bool empty() const { return count == 0; }
    std::uint64_t last() const { return first + count - 1; }  // when not empty
};

/// Finds the window: checks that the journal still holds `after` with its recorded time,
/// then looks up after+1, after+3, after+7, ... (doubling) until an invoice is signed at
/// or after fromMs or the journal ends, bisects the counters between the last two looked up
/// for the window's first invoice, and reads on from it to the first invoice past the
/// window (or the journal's end). Only the terminal's times are compared, never a local
/// clock. The journal's times must not go back as its counter grows.
///
/// Every invoice of the window is looked up by the search itself, and so is whatever tells
/// where the window and the journal end: a caller whose lookup keeps the invoices walks the
/// window from them and needs no further request. With N invoices after `after` and W in
/// the window, the distinct counters looked up (`after` and the window included) are at
/// most 2*floor(log2(N+1)) + W + 2. That is within 2*ceil(log2 N) + W + 2 for every N but
/// N = 1 with W = 0, which may take 4 (the least possible there is 3).
///
/// Errors: a lookup's error as it came; kind Gone when the journal does not hold `after`
/// or holds it with another signing time (a restarted numbering or a replaced journal);
/// kind Cancelled when `stopRequested` (checked before each lookup, may be empty) says
/// so; kind Other for a window that ends before it starts; kind Inconsistent for a journal
/// whose lookups contradict each other: a later invoice signed before an earlier one (the
/// terminal's clock was set back; no window found across it could be trusted) or an
/// invoice held while one before it is not. A clock set back between invoices that no
/// lookup touches cannot be seen; the window returned is still bounded by looked-up
/// invoices on both sides.
Expected<Window> findWindow(const WindowQuery& query, const Lookup& lookup,
                            const std::function<bool()>& stopRequested);

}  // namespace kvx::journal
