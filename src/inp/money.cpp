#include "inp/money.h"

#include <cmath>

namespace kvx {

double roundToCents(double amount) {
    if (!std::isfinite(amount)) return amount;
    return std::floor(amount * 100 + 0.5) / 100;
}

}  // namespace kvx
