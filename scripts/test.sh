#!/usr/bin/env bash
# Builds everything and runs every test. On a fresh machine it installs the packages first.
# Stages, in order:
#   1. the Linux build and its unit, end-to-end and kill tests (build/);
#   2. the benchmark drivers once in their quick mode (nothing is timed against a goal);
#   3. the same tests built with AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/);
#   4. the same tests built with ThreadSanitizer (build-tsan/);
#   5. each libFuzzer target for 60 seconds (build-fuzz/);
#   6. the Windows build under wine: unit tests, the agent in the foreground, the commands,
#      the service cycle, the installer and a short kill test (build-windows/).
# KVX_STAGES picks stages by number (for example KVX_STAGES="1 6"); all run by default.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
stages=" ${KVX_STAGES:-1 2 3 4 5 6} "
started=$SECONDS
want() { [[ "$stages" == *" $1 "* ]]; }
stage() { echo; echo "==== $* (at $((SECONDS - started)) s)"; }

# build_and_test DIR CMAKE-ARGS...: configures, builds and runs every test of one tree.
build_and_test() {
  local dir="$1"
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

if want 1; then
  stage "1. build and tests"
  build_and_test build
fi

if want 2; then
  stage "2. benchmark drivers, quick mode"
  bash scripts/bench.sh --quick
fi

if want 3; then
  stage "3. tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_test build-asan -DKVX_SANITIZE=address,undefined
fi

if want 4; then
  stage "4. tests under ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan-suppressions.txt" \
    build_and_test build-tsan -DKVX_SANITIZE=thread
fi

if want 5; then
  stage "5. fuzzing, 60 seconds per target"
  bash scripts/fuzz.sh 60
fi

if want 6; then
  stage "6. Windows build under wine"
  # The Windows checks talk to the Linux build's stand-in terminal.
  if [ ! -x build/tools/terminal-sim/terminal-sim ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$jobs" --target terminal-sim
  fi
  bash scripts/test-windows.sh
fi

stage "all stages passed"
