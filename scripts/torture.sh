#!/usr/bin/env bash
# Long kill test: 300 INP files, 20 SIGKILLs of the agent at random moments. Prints the
# seed and the figures (lost, filed twice, signed twice). KVX_TORTURE_SEED=<n> repeats a run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build" --target kvxagent torture_tests -j"$(nproc)"
KVX_TORTURE_LONG=1 "$build/tests/torture/torture_tests" --gtest_filter='KillTest.*' "$@"
