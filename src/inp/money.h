// The rounding of amounts to cents. Reading the numbers is common/numbers.h.
#pragma once

namespace kvx {

/// Rounds an amount to cents: floor(amount × 100 + 0.5) / 100 in double precision, so
/// halves round up and 1.005 (100.49999… cents as a double) gives 1.00. The cents stay a
/// double rather than a 32-bit integer: amounts beyond ±21,474,836.47 are kept, not
/// wrapped. Non-finite input comes back unchanged (the JSON writer refuses it later).
double roundToCents(double amount);

}  // namespace kvx
