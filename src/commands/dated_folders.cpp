/*
 * Finds the dated folders within a range of days and the receipt files inside them. Command
 * arguments become a DayRange, datedFolders picks the folder names that fall in it, and receiptsIn
 * lists the receipts of one folder. Dates travel as text and turn into calendar values only to be
 * checked or shifted. A folder that cannot be listed gives an empty result, the same as one with
 * no match.
 */
#include "commands/dated_folders.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/textfmt.h"
#include "platform/fs.h"

namespace kvx::records {

namespace {

// Reads digits at fixed positions without checking them, so the text must already have the form
// YYYY-MM-DD. A day such as 2025-02-30 still gives a value, one whose ok() is false.
std::chrono::year_month_day dayOf(std::string_view text) {
    const auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    return std::chrono::year_month_day{std::chrono::year{num(0, 4)},
                                       std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                       std::chrono::day{static_cast<unsigned>(num(8, 2))}};
}

}  // namespace

// The form is tested first because dayOf indexes the text unchecked.
bool validDate(std::string_view text) { return isDateText(text) && dayOf(text).ok(); }

std::string addDays(std::string_view date, int days) {
    // Going through a day count carries over months and years: 2025-02-28 plus 1 gives 2025-03-01.
    // Negative days go back.
    const std::chrono::year_month_day d{std::chrono::sys_days(dayOf(date)) + std::chrono::days(days)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

Expected<DayRange> rangeFromArguments(const std::vector<std::string>& dates, const std::string& today,
                                      const DayRange& fallback) {
    if (dates.empty()) return fallback;
    if (dates.size() > 2) return Error("at most two dates, FROM and TO");
    for (const auto& d : dates)
        if (!validDate(d)) return Error(fmt::format("not a date of the form YYYY-MM-DD: {}", d));
    DayRange r{dates[0], dates.size() == 2 ? dates[1] : today};
    // Comparing as text is comparing by date, since the fields are zero-padded and run from year
    // to day. With FROM alone, TO is today, so a future FROM is refused here.
    if (r.from > r.to) return Error(fmt::format("FROM {} is after TO {}", r.from, r.to));
    return r;
}

std::vector<std::string> datedFolders(const std::string& root, const DayRange& range) {
    std::vector<std::string> out;
    auto names = platform::listDir(root.empty() ? "." : root, "*");
    if (!names) return out;
    for (auto& n : *names)
        if (isDateText(n) && range.contains(n)) out.push_back(std::move(n));
    // Name order is date order, so the oldest folder comes first.
    std::sort(out.begin(), out.end());
    return out;
}

// The length test keeps out a bare ".inp"; FDIS.INP is left out in any letter case.
bool isReceiptName(std::string_view name) {
    return name.size() > 4 && ascii::equalsIgnoringCase(name.substr(name.size() - 4), ".inp") &&
           !ascii::equalsIgnoringCase(name, "FDIS.INP");
}

// Unlike datedFolders, this does not sort: the names keep the order of the listing.
std::vector<std::string> receiptsIn(const std::string& dir) {
    std::vector<std::string> out;
    auto names = platform::listDir(dir, "*");
    if (!names) return out;
    for (auto& n : *names)
        if (isReceiptName(n)) out.push_back(std::move(n));
    return out;
}

// Drops one numeric suffix before the extension: "a~2.inp" gives "a.inp", and "a~1~2.inp" gives
// "a~1.inp". Names like "a~.inp" or "a~x.inp" come back unchanged.
std::string baseReceiptName(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    const std::string_view stem = name.substr(0, dot == std::string_view::npos ? name.size() : dot);
    const std::size_t tilde = stem.rfind('~');
    if (tilde == std::string_view::npos || tilde + 1 == stem.size()) return std::string(name);
    for (std::size_t i = tilde + 1; i < stem.size(); ++i)
        if (stem[i] < '0' || stem[i] > '9') return std::string(name);
    return std::string(stem.substr(0, tilde)) + std::string(name.substr(stem.size()));
}

}  // namespace kvx::records
