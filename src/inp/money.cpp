#include "inp/money.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kvx {

double roundToCents(double amount) {
    if (!std::isfinite(amount)) return amount;
    return std::floor(amount * 100 + 0.5) / 100;
}

bool fitsCents(double amount) {
    if (!std::isfinite(amount)) return false;
    // The same count of cents the rounding takes, compared before it is divided again.
    const double cents = std::floor(amount * 100 + 0.5);
    return cents >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
           cents <= static_cast<double>(std::numeric_limits<std::int32_t>::max());
}

}  // namespace kvx
