#!/usr/bin/env bash
# Performance run: builds the agent, the stand-in terminal and the translation benchmark in
# Release mode, then measures start-up, idle cost, latency, burst and translation against
# this machine's floors and prints one table (bench/perf.py).
#
#   scripts/bench.sh           full run (about 5 minutes: 60 s idle, 200 latency files, 1,000-file burst)
#   scripts/bench.sh --quick   every driver once at tiny sizes; fails only when a driver breaks
#   extra arguments go to bench/perf.py (e.g. --latency-files 50 --keep)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KVX_BENCH_BUILD_DIR:-build-bench}

quick=()
if [ "${1:-}" = "--quick" ]; then quick=(--quick); shift; fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKVX_BUILD_TESTS=OFF -DKVX_BUILD_TOOLS=ON -DKVX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target kvxagent terminal-sim translate_bench floor_client

exec python3 bench/perf.py "${quick[@]}" \
  --agent "$build/kvxagent" \
  --sim "$build/tools/terminal-sim/terminal-sim" \
  --translate-bench "$build/bench/translate_bench" \
  --floor-client "$build/bench/floor_client" "$@"
