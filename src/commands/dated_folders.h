// What the operator commands over the filed receipts share: dates as "YYYY-MM-DD", the
// dated folders of a root within a range of days, and which names are receipts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace kvx::records {

/// True for "YYYY-MM-DD" naming a day of the calendar (2026-02-29 is none).
bool validDate(std::string_view text);

/// The day `days` after (before, when negative) a valid date.
std::string addDays(std::string_view date, int days);

/// A range of days, both ends included; an empty end is open.
struct DayRange {
    std::string from;
    std::string to;
    bool contains(std::string_view day) const {
        return (from.empty() || day >= from) && (to.empty() || day <= to);
    }
};

/// The range the arguments "[FROM [TO]]" name: FROM alone is FROM to `today`; none gives
/// `fallback`. Fails for a date that is no day of the calendar or FROM after TO.
Expected<DayRange> rangeFromArguments(const std::vector<std::string>& dates, const std::string& today,
                                      const DayRange& fallback);

/// The names of the dated folders ("YYYY-MM-DD") of `root` within the range, oldest first;
/// none when the root cannot be read.
std::vector<std::string> datedFolders(const std::string& root, const DayRange& range);

/// True for the name of a receipt: ending in ".inp" in any letter case, FDIS.INP excepted.
bool isReceiptName(std::string_view name);

/// The INP names in a folder, in byte order; side files and other names left out.
std::vector<std::string> receiptsIn(const std::string& dir);

/// The name without a "~n" that a filing under a taken name added ("R1~2.INP" -> "R1.INP").
std::string baseReceiptName(std::string_view name);

}  // namespace kvx::records
