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
#
# Each run also writes what it printed (the table, the reconcile run, the exit status) with
# the commit and the machine's load to a results file of its own, named by the start's UTC
# time: bench/results/<YYYY-MM-DD-HHMMSS>.md for a full run, written once and never edited
# (docs/performance.md links the newest); <build dir>/bench-results/<...>-quick.md for a
# quick run, whose figures are compared with nothing and not kept.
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

epoch=$(date +%s)
stamp=$(date -u -d "@$epoch" +%Y-%m-%d-%H%M%S)
if [ ${#quick[@]} -eq 0 ]; then
  results_dir=bench/results
  results="$results_dir/$stamp.md"
  mode="full"
else
  results_dir="$build/bench-results"
  results="$results_dir/$stamp-quick.md"
  mode="quick"
fi
mkdir -p "$results_dir"
commit=$(git rev-parse --short HEAD 2>/dev/null || echo "unknown")
if [ "$commit" != "unknown" ] && ! git diff --quiet HEAD 2>/dev/null; then commit+=" with local changes"; fi
{
  echo "# Bench run of $(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S') UTC"
  echo
  echo "Written by scripts/bench.sh; never edited."
  echo
  echo "- mode: $mode (scripts/bench.sh${quick[*]:+ ${quick[*]}}${*:+ $*})"
  echo "- commit: $commit"
  echo "- machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
} >"$results"
started=$SECONDS

# A missed goal (exit 2) still lets the reconcile run be measured; the worse status is kept.
status=0
python3 bench/perf.py "${quick[@]}" \
  --agent "$build/kvxagent" \
  --sim "$build/tools/terminal-sim/terminal-sim" \
  --translate-bench "$build/bench/translate_bench" \
  --floor-client "$build/bench/floor_client" \
  --journal-bench "$build/bench/journal_bench" "$@" | tee -a "$results" || status=${PIPESTATUS[0]}

reconciled=0
{ echo; echo "## Reconcile"; echo; echo '```'; } >>"$results"
"$build/bench/reconcile_bench" "${quick[@]}" --agent "$build/kvxagent" | tee -a "$results" \
  || reconciled=${PIPESTATUS[0]}
echo '```' >>"$results"

# A driver that broke (1) weighs more than a missed goal (2).
if [ "$status" -eq 1 ] || [ "$reconciled" -eq 1 ]; then
  rc=1
elif [ "$status" -ne 0 ]; then
  rc=$status
else
  rc=$reconciled
fi
{
  echo
  echo "Exit status $rc (bench/perf.py $status, reconcile_bench $reconciled), $((SECONDS - started)) s" \
    "after the build; load average $(cut -d' ' -f1-3 /proc/loadavg) at the end."
} >>"$results"
echo "[bench] results written to $results" >&2
exit "$rc"
