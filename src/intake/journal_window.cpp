#include "intake/journal_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "common/ascii.h"

namespace kvx::journal {

namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// A fixed-width run of digits at `at`; nothing when any of them is not a digit.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t width) {
    if (at + width > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (!ascii::isDigit(s[i])) return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

Expected<std::int64_t> parseTerminalTime(std::string_view s) {
    auto bad = [&](std::string_view why) {
        return Error(fmt::format("unreadable signing time \"{}\": {}", s, why));
    };
    // 2025-03-07T14:05:09 is 19 characters at fixed places.
    const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
        return bad("expected the form 2025-03-07T14:05:09.042+01:00");
    namespace c = std::chrono;
    const c::year_month_day date{c::year{*year}, c::month{static_cast<unsigned>(*month)},
                                 c::day{static_cast<unsigned>(*day)}};
    if (!date.ok()) return bad("no such date");
    if (*hour > 23 || *minute > 59 || *second > 60) return bad("no such time of day");

    std::size_t at = 19;
    std::int64_t millis = 0;
    if (at < s.size() && s[at] == '.') {
        const std::size_t start = ++at;
        for (; at < s.size() && ascii::isDigit(s[at]); ++at)
            if (at - start < 3) millis = millis * 10 + (s[at] - '0');
        if (at == start) return bad("a fraction of a second without digits");
        for (std::size_t n = at - start; n < 3; ++n) millis *= 10;
    }
    if (*second == 60) millis = 999;  // the leap second stays inside its minute

    const std::string_view zone = s.substr(at);
    std::int64_t offsetMinutes = 0;
    if (zone.empty()) return bad("no offset from UTC");
    if (zone != "Z" && zone != "z") {
        const bool colon = zone.size() == 6;
        const auto oh = digits(zone, 1, 2), om = digits(zone, colon ? 4 : 3, 2);
        if ((zone.size() != 5 && !colon) || (zone[0] != '+' && zone[0] != '-') || !oh || !om ||
            (colon && zone[3] != ':'))
            return bad("expected an offset Z, +hh:mm, -hh:mm or +hhmm");
        if (*oh > 23 || *om > 59) return bad("no such offset");
        offsetMinutes = (zone[0] == '-' ? -1 : 1) * (*oh * 60 + *om);
    }

    const std::int64_t days = c::sys_days(date).time_since_epoch().count();
    const std::int64_t secondOfDay = *hour * 3600 + *minute * 60 + std::min(*second, 59);
    return (days * 86400 + secondOfDay - offsetMinutes * 60) * 1000 + millis;
}

std::string utcText(std::int64_t ms) {
    // Outside the years 0000-9999 no terminal signs; such a number is shown as it is.
    if (ms < -62167219200000 || ms > 253402300799999) return fmt::format("{} ms after 1970", ms);
    namespace c = std::chrono;
    const c::sys_time<c::milliseconds> t{c::milliseconds{ms}};
    const auto day = c::floor<c::days>(t);
    const c::year_month_day date{day};
    const c::hh_mm_ss<c::milliseconds> time{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

namespace {

// Where an invoice lies against the window.
enum class Place { Before, Inside, After, Missing };

// The lookups of one search: each counter is asked once, and every answer is checked
// against the others, since a bisection over times that are not in order finds nonsense.
class Search {
public:
    Search(const WindowQuery& q, const Lookup& lookup, const std::function<bool()>& stop)
        : q_(q), lookup_(lookup), stop_(stop) {}

    // Looks up `counter` (once) and places it.
    Expected<Place> place(std::uint64_t counter) {
        auto found = fetch(counter);
        if (!found) return found.error();
        if (!*found) return Place::Missing;
        const std::int64_t t = **found;
        return t < q_.fromMs ? Place::Before : t > q_.toMs ? Place::After : Place::Inside;
    }

    // The signing time of `counter`, or nothing when the journal does not hold it (known
    // without a lookup above a counter the journal was found not to hold).
    Expected<std::optional<std::int64_t>> fetch(std::uint64_t counter) {
        if (auto it = times_.find(counter); it != times_.end()) return std::optional(it->second);
        if (missingFrom_ && counter >= *missingFrom_) return std::optional<std::int64_t>();
        if (stop_ && stop_()) return Error("the journal search was stopped", ErrorKind::Cancelled);
        auto found = lookup_(counter);
        ++lookups_;
        if (!found) return found.error();
        if (!*found) {
            // Asked once each: a counter above this one that the journal holds was looked up
            // before it, and contradicts it.
            if (auto above = times_.upper_bound(counter); above != times_.end())
                return Error(fmt::format("the terminal's journal holds invoice {} but not invoice {} before it",
                                         above->first, counter),
                             ErrorKind::Inconsistent);
            missingFrom_ = counter;
            return std::optional<std::int64_t>();
        }
        const std::int64_t t = (*found)->signedAtMs;
        auto above = times_.upper_bound(counter);
        if (above != times_.end() && above->second < t) return wentBack(counter, t, above->first, above->second);
        if (above != times_.begin()) {
            auto below = std::prev(above);
            if (below->second > t) return wentBack(below->first, below->second, counter, t);
        }
        times_.emplace(counter, t);
        return std::optional(t);
    }

    std::uint64_t lookups() const { return lookups_; }

private:
    static Error wentBack(std::uint64_t early, std::int64_t earlyMs, std::uint64_t late, std::int64_t lateMs) {
        return Error(fmt::format("the terminal's clock went back between invoices {} and {} (signed at {}, then at "
                                 "{}): the journal cannot be searched by time",
                                 early, late, utcText(earlyMs), utcText(lateMs)),
                     ErrorKind::Inconsistent);
    }

    const WindowQuery& q_;
    const Lookup& lookup_;
    const std::function<bool()>& stop_;
    std::map<std::uint64_t, std::int64_t> times_;  // the invoices seen, by counter
    std::optional<std::uint64_t> missingFrom_;     // the lowest counter the journal lacks
    std::uint64_t lookups_ = 0;
};

}  // namespace

Expected<Window> findWindow(const WindowQuery& q, const Lookup& lookup, const std::function<bool()>& stopRequested) {
    if (!lookup) return Error("the journal search has no way to look up invoices");
    if (q.fromMs > q.toMs)
        return Error(fmt::format("the search window ends ({}) before it starts ({})", utcText(q.toMs),
                                 utcText(q.fromMs)));
    Search search(q, lookup, stopRequested);

    if (q.anchored) {
        auto recorded = search.fetch(q.after);
        if (!recorded) return recorded.error();
        if (!*recorded)
            return Error(fmt::format("the terminal's journal no longer holds invoice {}, the newest one known before "
                                     "the send (its numbering restarted or the journal was replaced)",
                                     q.after),
                         ErrorKind::Gone);
        if (**recorded != q.afterSignedAtMs)
            return Error(fmt::format("invoice {} in the terminal's journal was signed at {}, not at {} as recorded before "
                                     "the send (its numbering restarted or the journal was replaced)",
                                     q.after, utcText(**recorded), utcText(q.afterSignedAtMs)),
                         ErrorKind::Gone);
    }

    // Doubling: `lo` is known to be before the window (`after` counts as before, whatever
    // its time), `hi` is the first counter looked up that is not, unless `pastTop`: every
    // counter up to 2^64-1 is before it.
    std::uint64_t lo = q.after, hi = 0;
    bool pastTop = false;
    Place hiPlace = Place::Missing;
    for (std::uint64_t step = 1;;) {
        if (lo == kTop) {
            pastTop = true;
            hiPlace = Place::Missing;
            break;
        }
        hi = q.after > kTop - step ? kTop : q.after + step;
        auto p = search.place(hi);
        if (!p) return p.error();
        hiPlace = *p;
        if (hiPlace != Place::Before) break;
        lo = hi;
        step = step > (kTop - 1) / 2 ? kTop : 2 * step + 1;
    }

    // Bisection of the counters between lo and hi for the first one not before the window
    // (none when pastTop: lo is then the highest counter).
    while (!pastTop && hi - lo > 1) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        auto p = search.place(mid);
        if (!p) return p.error();
        if (*p == Place::Before) {
            lo = mid;
        } else {
            hi = mid;
            hiPlace = *p;
        }
    }

    Window w;
    w.first = pastTop ? kTop : hi;
    // From the first invoice inside on to the first that is not; the journal cannot go on
    // past the highest counter.
    Place end = hiPlace;
    for (std::uint64_t c = w.first; end == Place::Inside; ++c) {
        ++w.count;
        if (c == kTop) {
            end = Place::Missing;
            break;
        }
        auto p = search.place(c + 1);
        if (!p) return p.error();
        end = *p;
    }
    w.journalEndsInside = end == Place::Missing;
    w.lookups = search.lookups();
    return w;
}

}  // namespace kvx::journal
