// The journal search by the terminal's signing times: terminal time text, the window it
// finds over made-up journals (small, large, busy, near the top of the counter range,
// broken), and how many invoices it costs to find it.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <set>

#include "intake/journal_window.h"

namespace kvx::journal {
namespace {

TEST(TerminalTime, ReadsTheTerminalsForms) {
    struct Case {
        const char* text;
        std::int64_t ms;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"2025-03-07T14:05:09.042+01:00", 1741352709042},
             {"2025-03-07T13:05:09.042Z", 1741352709042},
             {"2025-03-07t13:05:09.042z", 1741352709042},
             {"2025-03-07T14:05:09.042+0100", 1741352709042},
             {"2025-03-07T08:35:09-05:30", 1741356309000},
             {"2025-03-07T08:35:09-0530", 1741356309000},
             {"2025-03-07T00:30:00+14:00", 1741257000000},
             {"2025-03-06T23:59:59.999-23:59", 1741391939999},
             {"2025-03-07T13:05:09.0Z", 1741352709000},
             {"2025-03-07T13:05:09.4Z", 1741352709400},
             {"2025-03-07T13:05:09.04Z", 1741352709040},
             {"2025-03-07T13:05:09.999999999Z", 1741352709999},  // cut, not rounded into the next second
             {"2025-03-07T13:05:09.0429+00:00", 1741352709042},
             {"2025-03-07T13:05:09-00:00", 1741352709000},
             {"2024-02-29T23:59:59.999Z", 1709251199999},
             {"2000-01-01T00:00:00Z", 946684800000},
             {"1970-01-01T00:00:00Z", 0},
             {"1970-01-01T01:00:00+01:00", 0},
             {"1969-12-31T23:59:59.999Z", -1},
             {"0001-01-01T00:00:00Z", -62135596800000},
             {"9999-12-31T23:59:59.999Z", 253402300799999},
             {"2016-12-31T23:59:60Z", 1483228799999},  // a leap second stays in its minute
             {"2016-12-31T23:59:60.5Z", 1483228799999},
         }) {
        auto t = parseTerminalTime(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().text();
        EXPECT_EQ(*t, c.ms) << c.text;
    }
}

TEST(TerminalTime, RefusesOtherText) {
    struct Case {
        const char* text;
        const char* why;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"", "expected the form"},
             {"2025-03-07", "expected the form"},
             {"2025-03-07 13:05:09Z", "expected the form"},
             {"2025-3-07T13:05:09Z", "expected the form"},
             {"2025/03/07T13:05:09Z", "expected the form"},
             {"2025-03-07T13:05Z", "expected the form"},
             {"2025-03-07T13:05:9Z", "expected the form"},
             {"+2025-03-07T13:05:09Z", "expected the form"},
             {"2025-03-07T13:05:09", "no offset"},
             {"2025-03-07T13:05:09.Z", "without digits"},
             {"2025-03-07T13:05:09,042Z", "expected an offset"},
             {"2025-03-07T13:05:09.042", "no offset"},
             {"2025-03-07T13:05:09+01", "expected an offset"},
             {"2025-03-07T13:05:09+1:00", "expected an offset"},
             {"2025-03-07T13:05:09+01:0", "expected an offset"},
             {"2025-03-07T13:05:09+01-00", "expected an offset"},
             {"2025-03-07T13:05:09 +01:00", "expected an offset"},
             {"2025-03-07T13:05:09Z ", "expected an offset"},
             {"2025-03-07T13:05:09ZZ", "expected an offset"},
             {"2025-03-07T13:05:09UTC", "expected an offset"},
             {"2025-03-07T13:05:09+24:00", "no such offset"},
             {"2025-03-07T13:05:09+01:60", "no such offset"},
             {"2025-02-29T13:05:09Z", "no such date"},
             {"2025-13-07T13:05:09Z", "no such date"},
             {"2025-00-07T13:05:09Z", "no such date"},
             {"2025-04-31T13:05:09Z", "no such date"},
             {"2025-03-00T13:05:09Z", "no such date"},
             {"2025-03-07T24:00:00Z", "no such time of day"},
             {"2025-03-07T13:60:09Z", "no such time of day"},
             {"2025-03-07T13:05:61Z", "no such time of day"},
         }) {
        auto t = parseTerminalTime(c.text);
        ASSERT_FALSE(t) << c.text;
        EXPECT_NE(t.error().text().find(c.why), std::string::npos) << c.text << ": " << t.error().text();
        EXPECT_NE(t.error().text().find("\"" + std::string(c.text) + "\""), std::string::npos) << t.error().text();
        EXPECT_EQ(t.error().kind(), ErrorKind::Other);
    }
}

TEST(TerminalTime, WritesUtcText) {
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    for (const Case& c : std::initializer_list<Case>{
             {1741352709042, "2025-03-07T13:05:09.042Z"},
             {0, "1970-01-01T00:00:00.000Z"},
             {-1, "1969-12-31T23:59:59.999Z"},
             {1709251199999, "2024-02-29T23:59:59.999Z"},
         }) {
        EXPECT_EQ(utcText(c.ms), c.text);
        auto back = parseTerminalTime(c.text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, c.ms);
    }
    // No terminal signs outside the years 0000-9999: such a number shows as it is.
    EXPECT_EQ(utcText(253402300800000), "253402300800000 ms after 1970");
    EXPECT_EQ(utcText(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808 ms after 1970");
}

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kT0 = 1741352709042;  // when the newest invoice known before the send was signed

// Invoice k after the known one signed k seconds after it.
constexpr std::int64_t at(std::uint64_t k) { return kT0 + 1000 * static_cast<std::int64_t>(k); }

// Signing times by how far an invoice lies after the known one (0: the known one itself).
using Times = std::int64_t (*)(std::uint64_t k);
constexpr Times kOneASecond = [](std::uint64_t k) { return at(k); };
// Three invoices in each millisecond, a second apart (a busy terminal's batches).
constexpr Times kThreesAlike = [](std::uint64_t k) { return at((k + 2) / 3); };
// Every invoice after the known one signed in the same millisecond.
constexpr Times kAllAtOnce = [](std::uint64_t k) { return k == 0 ? kT0 : at(1); };
// Every invoice signed in the known one's millisecond.
constexpr Times kSameAsKnown = [](std::uint64_t) { return kT0; };

// A made-up journal: the known invoice `after` and `held` invoices after it, and its faults.
struct Shape {
    std::uint64_t after = 40;
    std::uint64_t held = 0;
    Times time = kOneASecond;
    bool afterGone = false;                 // the journal does not hold `after` (it restarted)
    std::optional<std::uint64_t> hole{};    // the journal lacks this one though it holds later ones
    std::optional<std::uint64_t> failAt{};  // reading this one fails
};

// The journal of a shape, answering lookups as it is asked and noting what was asked.
struct FakeJournal {
    Shape shape;
    std::set<std::uint64_t> asked{};
    std::uint64_t calls = 0;

    Expected<std::optional<Probe>> operator()(std::uint64_t counter) {
        ++calls;
        asked.insert(counter);
        const Shape& s = shape;
        if (counter < s.after) {
            ADD_FAILURE() << "looked up invoice " << counter << ", before the known one " << s.after;
            return std::optional<Probe>();
        }
        const std::uint64_t k = counter - s.after;
        if (s.failAt && k == *s.failAt) return Error("the terminal did not answer (HTTP 503)", ErrorKind::Uncertain);
        if (k > s.held || (s.afterGone && k == 0) || (s.hole && k == *s.hole)) return std::optional<Probe>();
        return std::optional(Probe{s.time(k)});
    }

    Lookup lookup() {
        return [this](std::uint64_t counter) { return (*this)(counter); };
    }
};

// What the search may cost, counting what the caller's walk of the window would add.
std::uint64_t bound(std::uint64_t n, std::uint64_t w) { return 2 * (std::bit_width(n + 1) - 1) + w + 2; }
std::uint64_t roundBound(std::uint64_t n, std::uint64_t w) {  // with ceil(log2 N), for N != 1
    return 2 * (n <= 1 ? 0 : std::bit_width(n - 1)) + w + 2;
}

// The distinct counters looked up by the search and by the caller's walk of the window
// (first .. last; where the journal ends is in the result).
std::uint64_t totalCost(const FakeJournal& j, const Window& w) {
    std::set<std::uint64_t> all = j.asked;
    for (std::uint64_t i = 0; i < w.count; ++i) all.insert(w.first + i);
    return all.size();
}

// The cost promises, for a search over a journal of `n` invoices after the known one.
void expectCost(const FakeJournal& j, const Window& w, std::uint64_t n, const std::string& where) {
    const std::uint64_t total = totalCost(j, w);
    EXPECT_EQ(total, j.asked.size()) << where << ": the walk of the window needs more lookups";
    EXPECT_EQ(j.calls, j.asked.size()) << where << ": a counter was looked up twice";
    EXPECT_EQ(w.lookups, j.calls) << where;
    EXPECT_LE(total, bound(n, w.count)) << where;
    if (n != 1) {
        EXPECT_LE(total, roundBound(n, w.count)) << where;
    }
}

TEST(JournalWindow, FindsTheInvoicesSignedInTheWindow) {
    struct Case {
        const char* name;
        std::uint64_t after;
        std::uint64_t held;
        Times time;
        std::int64_t fromMs, toMs;
        std::uint64_t first;  // after the known one: 1 is its next invoice
        std::uint64_t count;
        bool endsInside;
        std::uint64_t atMost = 0;  // lookups, when the row promises fewer than the bound
    };
    for (const Case& c : std::initializer_list<Case>{
             {"nothing after the known one", 40, 0, kOneASecond, at(1), at(5), 1, 0, true},
             {"nothing after the known one, whose time is in the window", 40, 0, kOneASecond, kT0, at(5), 1, 0, true},
             {"one, inside", 40, 1, kOneASecond, at(1), at(1), 1, 1, true},
             {"one, after the window", 40, 1, kOneASecond, kT0 + 1, at(1) - 1, 1, 0, false},
             {"one, before the window", 40, 1, kOneASecond, at(2), at(3), 2, 0, true},
             {"two, both inside", 40, 2, kOneASecond, at(1), at(2), 1, 2, true},
             {"two, the second inside", 40, 2, kOneASecond, at(2), at(9), 2, 1, true},
             {"two, the first inside", 40, 2, kOneASecond, at(1) - 5, at(1) + 5, 1, 1, false},
             {"two, between them", 40, 2, kOneASecond, at(1) + 1, at(2) - 1, 2, 0, false},
             {"from counter 0", 0, 2, kOneASecond, at(2), at(2), 2, 1, true},
             {"1000, early", 40, 1000, kOneASecond, at(1), at(3), 1, 3, false},
             {"1000, early, opening before the known one", 40, 1000, kOneASecond, kT0 - 5000, at(2), 1, 2, false},
             {"1000, in the middle", 40, 1000, kOneASecond, at(500), at(509), 500, 10, false},
             {"1000, in the middle, ends between invoices", 40, 1000, kOneASecond, at(500) - 300, at(509) + 300, 500,
              10, false},
             {"1000, late", 40, 1000, kOneASecond, at(995), at(1000) + 60000, 995, 6, true},
             {"1000, the last one", 40, 1000, kOneASecond, at(1000), at(1000), 1000, 1, true},
             {"1000, the last two, ending on it", 40, 1000, kOneASecond, at(999), at(1000), 999, 2, true},
             {"1000, all of them", 40, 1000, kOneASecond, kT0, at(1000), 1, 1000, true},
             {"1000, none in a window between two", 40, 1000, kOneASecond, at(500) + 1, at(501) - 1, 501, 0, false},
             {"1000, none in a window past the end", 40, 1000, kOneASecond, at(1001), at(2000), 1001, 0, true},
             {"1000, none in a window just past the end", 40, 1000, kOneASecond, at(1000) + 1, at(1000) + 1, 1001, 0,
              true},
             {"1000, threes in a millisecond, in the middle", 40, 1000, kThreesAlike, at(100), at(100), 298, 3, false},
             {"1000, threes in a millisecond, late", 40, 1000, kThreesAlike, at(333), at(340), 997, 4, true},
             {"1000, threes in a millisecond, between", 40, 1000, kThreesAlike, at(100) + 1, at(101) - 1, 301, 0,
              false},
             {"1000, all in one millisecond", 40, 1000, kAllAtOnce, at(1), at(1), 1, 1000, true},
             {"1000, all in one millisecond, window after it", 40, 1000, kAllAtOnce, at(1) + 1, at(9), 1001, 0, true},
             {"1000, all in the known one's millisecond", 40, 1000, kSameAsKnown, kT0, kT0, 1, 1000, true},
             {"100000, early", 40, 100000, kOneASecond, at(1), at(2), 1, 2, false, 40},
             {"100000, in the middle", 40, 100000, kOneASecond, at(61234), at(61236), 61234, 3, false, 40},
             {"100000, late", 40, 100000, kOneASecond, at(99999), at(100000) + 5, 99999, 2, true, 40},
             {"100000, none, past the end", 40, 100000, kOneASecond, at(100001), at(100009), 100001, 0, true, 40},
             {"100000, none, between two", 40, 100000, kOneASecond, at(77777) + 1, at(77778) - 1, 77778, 0, false,
              40},
             {"100000, threes in a millisecond", 40, 100000, kThreesAlike, at(20000), at(20001), 59998, 6, false, 40},
             {"journal up to the top counter, late", kTop - 5, 5, kOneASecond, at(4), at(9), 4, 2, true},
             {"journal up to the top counter, early", kTop - 5, 5, kOneASecond, at(1), at(1), 1, 1, false},
             {"journal up to the top counter, all", kTop - 5, 5, kOneASecond, at(1), at(5), 1, 5, true},
             // Every counter is taken: where the window would start saturates at the top.
             {"journal up to the top counter, past it", kTop - 5, 5, kOneASecond, at(6), at(9), 5, 0, true},
             {"known one is the top counter", kTop, 0, kOneASecond, at(1), at(9), 0, 0, true},
             {"near the top, journal ends before it", kTop - 1000, 10, kOneASecond, at(20), at(30), 11, 0, true},
         }) {
        FakeJournal j{{.after = c.after, .held = c.held, .time = c.time}};
        auto w = findWindow({.after = c.after, .afterSignedAtMs = c.time(0), .fromMs = c.fromMs, .toMs = c.toMs},
                            j.lookup(), {});
        ASSERT_TRUE(w) << c.name << ": " << w.error().text();
        EXPECT_EQ(w->first, c.after + c.first) << c.name;
        EXPECT_EQ(w->count, c.count) << c.name;
        EXPECT_EQ(w->empty(), c.count == 0) << c.name;
        if (c.count > 0) {
            EXPECT_EQ(w->last(), c.after + c.first + c.count - 1) << c.name;
        }
        EXPECT_EQ(w->journalEndsInside, c.endsInside) << c.name;
        expectCost(j, *w, c.held, c.name);
        if (c.atMost > 0) {
            EXPECT_LE(totalCost(j, *w), c.atMost) << c.name;
        }
    }
}

// Every window over every small journal (and one at each power of two), against a plain
// reading of the whole journal: the window, where the journal ends, and the cost.
TEST(JournalWindow, AgreesWithReadingTheWholeJournal) {
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t n = 0; n <= 20; ++n) sizes.push_back(n);
    for (std::uint64_t n : {31, 32, 33, 63, 64, 65, 127, 128, 129}) sizes.push_back(n);
    for (std::uint64_t after : {std::uint64_t{40}, kTop - 129}) {
        for (Times time : {kOneASecond, kThreesAlike}) {
            for (std::uint64_t n : sizes) {
                // Window ends on each signing time, one millisecond after it, and past the ends.
                std::vector<std::int64_t> edges{kT0 - 1};
                for (std::uint64_t k = 0; k <= n + 1; ++k)
                    for (std::int64_t d : {0, 1}) edges.push_back(time(k) + d);
                std::sort(edges.begin(), edges.end());
                edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
                // The biggest journals get a window per edge pair along a stride, to stay quick.
                const std::size_t stride = n > 20 ? 1 + n / 16 : 1;
                for (std::size_t a = 0; a < edges.size(); a += stride) {
                    for (std::size_t b = a; b < edges.size(); b += stride) {
                        const std::int64_t from = edges[a], to = edges[b];
                        std::uint64_t first = n + 1, last = 0;
                        for (std::uint64_t k = n; k >= 1; --k)
                            if (time(k) >= from) first = k;
                        for (std::uint64_t k = 1; k <= n; ++k)
                            if (time(k) <= to) last = k;
                        const std::uint64_t count = last >= first ? last - first + 1 : 0;
                        const bool endsInside = n == 0 || time(n) <= to;

                        FakeJournal j{{.after = after, .held = n, .time = time}};
                        auto w = findWindow({.after = after, .afterSignedAtMs = time(0), .fromMs = from, .toMs = to},
                                            j.lookup(), {});
                        const std::string where = "after " + std::to_string(after) + ", " + std::to_string(n) +
                                                  " invoices, window " + std::to_string(from - kT0) + ".." +
                                                  std::to_string(to - kT0);
                        ASSERT_TRUE(w) << where << ": " << w.error().text();
                        EXPECT_EQ(w->first, first > kTop - after ? kTop : after + first) << where;
                        ASSERT_EQ(w->count, count) << where;
                        EXPECT_EQ(w->journalEndsInside, endsInside) << where;
                        expectCost(j, *w, n, where);
                    }
                }
            }
        }
    }
}

// The one size where the round bound cannot hold: after the single invoice, the window
// needs the known one, that invoice and the one after it, at the least.
TEST(JournalWindow, OneInvoiceAfterTheKnownOneCostsAtMostFour) {
    struct Case {
        std::int64_t fromMs, toMs;
        std::uint64_t lookups;
    };
    for (const Case& c : std::initializer_list<Case>{
             {kT0 + 1, at(1) - 1, 2},  // the invoice is past the window
             {at(1), at(1), 3},        // inside
             {at(1) + 1, at(5), 4},    // the window is past it
         }) {
        FakeJournal j{{.held = 1}};
        auto w = findWindow({.after = 40, .afterSignedAtMs = kT0, .fromMs = c.fromMs, .toMs = c.toMs}, j.lookup(),
                            {});
        ASSERT_TRUE(w) << w.error().text();
        EXPECT_EQ(w->lookups, c.lookups) << c.fromMs - kT0;
        EXPECT_EQ(totalCost(j, *w), c.lookups);
    }
}

TEST(JournalWindow, FailsWhenTheJournalCannotBeTrusted) {
    struct Case {
        const char* name;
        Shape journal;
        std::int64_t afterSignedAtMs;
        std::int64_t fromMs, toMs;
        ErrorKind kind;
        std::string text;
    };
    const Times backAt300 = [](std::uint64_t k) { return k < 300 ? at(k) : at(k - 300); };
    const Times backAt5 = [](std::uint64_t k) { return k < 5 ? at(k) : at(k) - 1500; };
    const Times beforeKnown = [](std::uint64_t k) { return k == 0 ? kT0 : kT0 - 1 + 1000 * (static_cast<std::int64_t>(k) - 1); };
    for (const Case& c : std::initializer_list<Case>{
             {"the known invoice is gone", {.held = 1000, .afterGone = true}, kT0, at(10), at(20), ErrorKind::Gone,
              "the terminal's journal no longer holds invoice 40, the newest one known before the send (its numbering "
              "restarted or the journal was replaced)"},
             {"the known invoice was signed at another time", {.held = 1000}, kT0 + 7, at(10), at(20),
              ErrorKind::Gone,
              "invoice 40 in the terminal's journal was signed at 2025-03-07T13:05:09.042Z, not at "
              "2025-03-07T13:05:09.049Z as recorded before the send (its numbering restarted or the journal was "
              "replaced)"},
             {"a lookup fails midway", {.held = 1000, .failAt = 63}, kT0, at(900), at(910), ErrorKind::Uncertain,
              "the terminal did not answer (HTTP 503)"},
             {"the clock went back, seen while doubling", {.held = 1000, .time = backAt300}, kT0, at(900), at(910),
              ErrorKind::Inconsistent,
              "the terminal's clock went back between invoices 295 and 551 (signed at 2025-03-07T13:09:24.042Z, then "
              "at 2025-03-07T13:08:40.042Z): the journal cannot be searched by time"},
             {"the clock went back, seen in the window", {.held = 1000, .time = backAt5}, kT0, at(1), at(10),
              ErrorKind::Inconsistent, "the terminal's clock went back between invoices 44 and 45"},
             {"the first invoice was signed before the known one", {.held = 1000, .time = beforeKnown}, kT0, at(1),
              at(10), ErrorKind::Inconsistent, "the terminal's clock went back between invoices 40 and 41"},
             {"the journal lacks an invoice it holds later ones after", {.held = 20, .hole = 11}, kT0, at(12), at(13),
              ErrorKind::Inconsistent, "the terminal's journal holds invoice 55 but not invoice 51 before it"},
             {"the window ends before it starts", {.held = 1000}, kT0, at(20), at(10), ErrorKind::Other,
              "the search window ends (2025-03-07T13:05:19.042Z) before it starts (2025-03-07T13:05:29.042Z)"},
         }) {
        FakeJournal j{c.journal};
        auto w = findWindow({.after = 40, .afterSignedAtMs = c.afterSignedAtMs, .fromMs = c.fromMs, .toMs = c.toMs},
                            j.lookup(), {});
        ASSERT_FALSE(w) << c.name;
        EXPECT_EQ(w.error().kind(), c.kind) << c.name;
        EXPECT_EQ(w.error().text().substr(0, c.text.size()), c.text) << c.name << ": " << w.error().text();
        EXPECT_EQ(j.calls, j.asked.size()) << c.name;
    }
}

// With no invoice known before the send, the search starts before the numbering's first
// counter and never asks for counter 0, which no terminal holds.
TEST(JournalWindow, AnUnanchoredSearchStartsAtTheNumberingsFirstInvoice) {
    FakeJournal j{{.after = 0, .held = 1000, .afterGone = true}};
    auto w = findWindow({.after = 0, .anchored = false, .fromMs = at(500), .toMs = at(502)}, j.lookup(), {});
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(w->first, 500u);
    EXPECT_EQ(w->count, 3u);
    EXPECT_EQ(j.asked.count(0), 0u);
}

TEST(JournalWindow, StopsWhenAsked) {
    for (std::uint64_t stopAfter : {0, 1, 4, 12}) {
        FakeJournal j{{.held = 100000}};
        auto w = findWindow({.after = 40, .afterSignedAtMs = kT0, .fromMs = at(70000), .toMs = at(70010)}, j.lookup(),
                            [&] { return j.calls >= stopAfter; });
        ASSERT_FALSE(w) << stopAfter;
        EXPECT_EQ(w.error().kind(), ErrorKind::Cancelled);
        EXPECT_EQ(j.calls, stopAfter) << "no lookup after the stop";
    }
}

TEST(JournalWindow, NeedsAWayToLookUp) {
    auto w = findWindow({.after = 40, .afterSignedAtMs = kT0, .fromMs = at(1), .toMs = at(2)}, Lookup(), {});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::Other);
}

}  // namespace
}  // namespace kvx::journal
