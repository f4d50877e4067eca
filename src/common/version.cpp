// The program's version, from the build (kvx_build_version.h, written by CMakeLists.txt from
// version.h or the KVX_VERSION option). Alone in its file, and kept out of the unity
// batches, so that another version recompiles this file only.
#include "common/version.h"

#include "kvx_build_version.h"

namespace kvx {

const char* const kVersion = KVX_BUILD_VERSION;

}  // namespace kvx
