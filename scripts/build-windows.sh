#!/usr/bin/env bash
# Cross-builds the Windows executable and its test executables with mingw-w64:
# build-windows/kvxagent.exe plus build-windows/**/*_tests.exe, all statically linked.
# Usage: scripts/build-windows.sh [build-dir] [cmake --build arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-windows}"
shift || true

# fmt and nlohmann-json are used in their header-only forms from the Debian packages. Only
# those two are put on the cross compiler's include path, never /usr/include itself, whose
# glibc headers would shadow mingw's.
headers="$build/header-only"
mkdir -p "$headers"
for lib in nlohmann fmt; do
  if [ ! -d "/usr/include/$lib" ]; then
    echo "build-windows: /usr/include/$lib is missing (run scripts/setup.sh)" >&2
    exit 1
  fi
  ln -sfn "/usr/include/$lib" "$headers/$lib"
done

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE="${KVX_WINDOWS_BUILD_TYPE:-Release}" \
  -DKVX_HEADER_ONLY_INCLUDE="$headers" \
  -DKVX_BUILD_TOOLS=OFF -DKVX_BUILD_BENCH=OFF
cmake --build "$build" -j"${KVX_JOBS:-$(nproc)}" "$@"
