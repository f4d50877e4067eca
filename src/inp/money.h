// The rounding of amounts to cents. Reading the numbers is common/numbers.h.
#pragma once

namespace kvx {

/// Rounds an amount to cents: floor(amount × 100 + 0.5) / 100 in double precision, so
/// halves round up and 1.005 (100.49999… cents as a double) gives 1.00. The cents stay a
/// double; whether they fit what an invoice may carry is fitsCents. Non-finite input comes
/// back unchanged.
double roundToCents(double amount);

/// Whether the amount, rounded to cents, is a whole number of cents in a signed 32-bit
/// integer: -21,474,836.48 to 21,474,836.47. Non-finite amounts do not fit.
bool fitsCents(double amount);

}  // namespace kvx
