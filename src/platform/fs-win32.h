// What the Windows file layer builds for its own calls and its tests look into. Included
// by fs-win32.cpp and its tests only.
#pragma once

#include <cstdint>
#include <vector>

#include "common/expected.h"

namespace kvx::platform::win32 {

/// The security descriptor restrictToAdministrators applies, self-relative: a protected
/// access list allowing full control to local system (S-1-5-18) and the administrators
/// (S-1-5-32-544), and nothing else.
Expected<std::vector<std::uint8_t>> administratorsOnlyDescriptor();

}  // namespace kvx::platform::win32
