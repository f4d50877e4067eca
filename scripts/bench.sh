#!/usr/bin/env bash
# Performance run: builds the agent, the stand-in terminal and the translation benchmark in
# Release mode, then measures start-up, idle cost, latency, burst, translation and the
# journal search against this machine's floors and prints one table (bench/perf.py).
#
#   scripts/bench.sh           full run (about 15 minutes: 60 s idle, 200 latency files, 1,000-file
#                              burst, 10,000-file backlog, a journal of 100,000 invoices searched)
#   scripts/bench.sh --quick   every driver once at tiny sizes; fails only when a driver breaks
#   scripts/bench.sh --quick --reuse-build DIR   the same on an existing build tree (CI)
#   extra arguments go to bench/perf.py (e.g. --latency-files 50 --keep)
# Then bench/reconcile_bench: a year of a busy till's archive (500,000 receipts; 5,000 in
# --quick) reconciled by the built agent, timed and measured for peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KVX_BENCH_BUILD_DIR:-build-bench}

quick=()
if [ "${1:-}" = "--quick" ]; then quick=(--quick); shift; fi
reuse=false
if [ "${1:-}" = "--reuse-build" ]; then
  # An existing tree keeps its build type and only gains the benchmark targets: for the
  # quick mode, whose figures are not compared with any goal.
  reuse=true
  build="$2"
  shift 2
fi

if $reuse; then
  cmake -S . -B "$build" -G Ninja -DKVX_BUILD_BENCH=ON >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKVX_BUILD_TESTS=OFF -DKVX_BUILD_TOOLS=ON -DKVX_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target kvxagent terminal-sim translate_bench floor_client reconcile_bench \
  journal_bench

# A missed goal (exit 2) still lets the reconcile run be measured; the worse status is kept.
status=0
python3 bench/perf.py "${quick[@]}" \
  --agent "$build/kvxagent" \
  --sim "$build/tools/terminal-sim/terminal-sim" \
  --translate-bench "$build/bench/translate_bench" \
  --floor-client "$build/bench/floor_client" \
  --journal-bench "$build/bench/journal_bench" "$@" || status=$?

reconciled=0
"$build/bench/reconcile_bench" "${quick[@]}" --agent "$build/kvxagent" || reconciled=$?
# A driver that broke (1) weighs more than a missed goal (2).
if [ "$status" -eq 1 ] || [ "$reconciled" -eq 1 ]; then exit 1; fi
if [ "$status" -ne 0 ]; then exit "$status"; fi
exit "$reconciled"
