#!/usr/bin/env bash
# Builds everything and runs every test. On a fresh machine it installs the packages first.
# Stages, in order:
#   1. the Linux build and its unit, end-to-end, kill and fault tests (build/), the
#      layering check, the check of the documentation's links and of the Prometheus rules;
#   2. the benchmark drivers once in their quick mode, on the build of stage 1 (nothing is
#      timed against a goal);
#   3. every test built with AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/);
#   4. the tests that run threads, built with ThreadSanitizer (build-tsan/);
#   5. each libFuzzer target for 30 seconds, two at a time (build-fuzz/): a smoke run;
#      the long runs are scripts/fuzz.sh 600;
#   6. the Windows build under wine: unit tests, the agent in the foreground, the commands,
#      the service cycle, the installer and a short kill test (build-windows/).
#
#   scripts/test.sh           everything CI runs, with the package set-up first
#   scripts/test.sh --quick   stage 1 only, without the package set-up: the everyday loop
# KVX_STAGES picks stages by number (for example KVX_STAGES="1 6"); all run by default.
# KVX_TEST_JOBS sets how many tests run at once (default: three per core, as most of them
# wait on a child process, a terminal answer or a file rather than compute).
# KVX_STRESS=1 keeps one core busy with a spinning process while the stages run, to show
# that no test passes or fails with the machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
if [ "${1:-}" = "--quick" ]; then quick=true; shift; fi
if $quick; then
  stages=" 1 "
else
  stages=" ${KVX_STAGES:-1 2 3 4 5 6} "
fi

started=$SECONDS
timings=()
current=""
current_start=0
finish_stage() {
  if [ -n "$current" ]; then timings+=("$(printf '%-66s %5d s' "$current" $((SECONDS - current_start)))"); fi
  current=""
}
stage() {
  finish_stage
  current="$*"
  current_start=$SECONDS
  echo
  echo "==== $* (at $((SECONDS - started)) s)"
}
stress_pid=""
summary() {
  local rc=$?
  if [ -n "$stress_pid" ]; then kill "$stress_pid" 2>/dev/null || true; fi
  finish_stage
  echo
  echo "==== stage times"
  for t in "${timings[@]}"; do echo "  $t"; done
  printf '  %-66s %5d s\n' "total" $((SECONDS - started))
  if [ $rc -ne 0 ]; then echo "==== FAILED (exit $rc)"; fi
}
trap summary EXIT

if [ "${KVX_STRESS:-}" = "1" ]; then
  # A shell loop that never sleeps: one core's worth of load that competes with the tests.
  bash -c 'while :; do :; done' &
  stress_pid=$!
  echo "==== KVX_STRESS=1: one core kept busy by process $stress_pid"
fi

jobs=$(nproc)
test_jobs=${KVX_TEST_JOBS:-$((jobs * 3))}
want() { [[ "$stages" == *" $1 "* ]]; }

if ! $quick; then
  stage "0. packages"
  bash scripts/setup.sh
fi

# configure DIR CMAKE-ARGS...: one build tree, configured once. A fresh tree gets the tests'
# measured durations (tests/ctest-costs.txt, from the sanitizer stages), so that CTest starts
# the longest tests first instead of leaving them for the end of the run.
configure() {
  local dir="$1"
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  if [ ! -f "$dir/Testing/Temporary/CTestCostData.txt" ]; then
    mkdir -p "$dir/Testing/Temporary"
    cp tests/ctest-costs.txt "$dir/Testing/Temporary/CTestCostData.txt"
  fi
}

if want 1; then
  stage "1. build, unit, end-to-end, kill and fault tests"
  bash scripts/check-layers.sh
  bash scripts/check-links.sh
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j"$jobs"
  ctest --test-dir build --output-on-failure -j"$test_jobs"
fi

if want 2; then
  stage "2. benchmark drivers, quick mode"
  bash scripts/bench.sh --quick --reuse-build build
fi

# Sanitizer trees are built without optimisation (a third of the compile time of -O2, and
# the most precise reports) and with line tables only, which is all a report needs.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# Sanitizer reports go to files (one per process), so that the report of a child process
# (the agent binary that an end-to-end test drives) is seen even when its test only sees
# the exit code. report_dir BUILD: an empty folder for them; show_reports DIR: prints them
# and fails the stage.
report_dir() {
  local dir="$PWD/$1/sanitizer-reports"
  rm -rf "$dir" && mkdir -p "$dir" && echo "$dir"
}
show_reports() {
  local f
  for f in "$1"/*; do
    [ -e "$f" ] || continue
    echo "==== sanitizer report $(basename "$f")"
    cat "$f"
  done
  return 1
}

if want 3; then
  stage "3. tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  configure build-asan "${sanitizer_flags[@]}" -DKVX_SANITIZE=address,undefined
  cmake --build build-asan -j"$jobs"
  reports=$(report_dir build-asan)
  # Of the filing table's crash-point rows, the power-cut half runs here: a restart after a
  # kill finds every completed write, as the kill and restart tests that run here do too;
  # after a power cut it finds files missing or cut short, the input that memory errors hide
  # behind. Stage 1 runs both halves. The repair's table runs whole (a few seconds): its
  # halves finish a repair by two ways, the agent's start and the next repair. The
  # explorer's runs (Explorer*) run in stage 1 only: they put libfaketime into the agent
  # with LD_PRELOAD, and it and the sanitizers' runtime both interpose the clock and thread
  # functions, which the sanitizers refuse. The check of the Prometheus rules
  # (monitoring_rules) runs no C++ code and runs in stage 1 only.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan" \
    ctest --test-dir build-asan --output-on-failure -j"$test_jobs" -E '^Points/CrashWhileFiling\..*Killed( |$)|^Explorer|^monitoring_rules$' \
    || show_reports "$reports"
fi

if want 4; then
  stage "4. tests that run threads, under ThreadSanitizer"
  # ThreadSanitizer finds races between threads, so only the tests that start threads run
  # under it: the platform layer (watcher, HTTP client, files under concurrent use), the
  # log and status writers, the agent's lifecycle and pipeline, the terminal operations
  # against the in-process terminal, and the agent binary driven end to end (its pipeline,
  # stop and kill paths). The translation, configuration,
  # JSON and record tests run one thread on plain values and cannot race; they run in
  # stages 1 and 3. So do the groups of end-to-end tests whose subject is what one thread
  # decides from files, settings and terminal answers, over the same threads as the tests
  # that stay (the pipeline, stops, kills, outages, a flapping terminal, recovery): the
  # fault matrix's rows (Matrix: one odd answer, INP file, setting or folder each), the
  # verdict on a journal (Verdict), the folder and side-file cases (Folders), the operator
  # commands over the filed receipts (RecordsSite), the order in which a start takes what it
  # finds (Order; Runs/OrderAfter, over the stop and kill paths, stays) and the crash-point rows,
  # each a process ended at one point and started again (CrashWhileFiling). Under ThreadSanitizer they took
  # 70 % of the stage's test time and add no interleaving the others lack.
  tsan_targets=(platform_tests status_tests agent_tests agent_flow_tests intake_tests intake_flow_tests
                terminal_client_tests records_tests kvxagent terminal-sim e2e_tests fault_tests torture_tests)
  # The tests of the executables not built here (those of one test per test case end in
  # _NOT_BUILT; the others carry their executable's name), the checks of the files in the
  # tree and of the crash-test agent, and the groups above.
  tsan_skip='_NOT_BUILT$|^(common|json|config|terminal|inp|commands|terminal_sim|durability)_tests$'
  tsan_skip+='|^docs_links$|^monitoring_rules$|_failpoints$|^failpoint_agent_has_every_point$'
  tsan_skip+='|^Matrix/|^Verdict\.|^Folders\.|^RecordsSite\.|^Order\.|^Points/CrashWhileFiling\.'
  # The explorer (stage 1 only; see stage 3).
  tsan_skip+='|^Explorer'
  configure build-tsan "${sanitizer_flags[@]}" -DKVX_SANITIZE=thread
  cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
  reports=$(report_dir build-tsan)
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan-suppressions.txt:log_path=$reports/tsan" \
    ctest --test-dir build-tsan --output-on-failure -j"$test_jobs" -E "$tsan_skip" || show_reports "$reports"
fi

if want 5; then
  stage "5. fuzzing, 30 seconds per target"
  KVX_FUZZ_JOBS=$jobs bash scripts/fuzz.sh 30
fi

if want 6; then
  stage "6. Windows build under wine"
  # The Windows checks talk to the Linux build's stand-in terminal.
  if [ ! -x build/tools/terminal-sim/terminal-sim ]; then
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j"$jobs" --target terminal-sim
  fi
  bash scripts/test-windows.sh
fi

finish_stage
echo
echo "==== all stages passed (at $((SECONDS - started)) s)"
