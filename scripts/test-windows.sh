#!/usr/bin/env bash
# Builds the Windows executables (scripts/build-windows.sh) and tests them under wine:
#   1. the unit test executables;
#   2. kvxagent.exe in the foreground against the stand-in terminal on 127.0.0.1, in a
#      site folder whose paths have spaces and Č/Š/Ž, then Ctrl-C;
#   3. the "test" and "status" commands and an unknown verb;
#   4. the service through wine's service manager: install, start, a file is archived,
#      stop, status.json says "stopped", uninstall, and the two errors of the verbs.
# The stand-in terminal is the Linux build's (build/tools/terminal-sim/terminal-sim, or
# KVX_TERMINAL_SIM). Wine runs in a private prefix under the build directory.
# Usage: scripts/test-windows.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-windows}"
sim="${KVX_TERMINAL_SIM:-$root/build/tools/terminal-sim/terminal-sim}"

if [ ! -x "$sim" ]; then
  echo "test-windows: the stand-in terminal $sim is missing; build the Linux tree first" >&2
  exit 1
fi

bash "$root/scripts/build-windows.sh" "$build"

# A fresh prefix each run: wine keeps services in its registry, and a run that was cut
# off must not leave one behind for the next.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers
export LC_ALL=C.UTF-8                      # file names are UTF-8 on both sides
export TZ=Europe/Belgrade                  # a zone with summer time, for the clock tests
logs="$build/test-windows-logs"
rm -rf "$WINEPREFIX" "$logs"
mkdir -p "$logs"

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
# check NAME COMMAND...: runs the command and counts its outcome.
check() {
  local name="$1"
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

sim_pid=""
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then kill -KILL "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then kill "$sim_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# Wine's processes (wineserver, services.exe) inherit the descriptors of the process that
# started them, so wine's output always goes to files, never into a pipe that a reader
# would then wait on forever.
echo "test-windows: preparing the wine prefix"
timeout 300 wineboot -i >"$logs/wineboot.txt" 2>&1
# Let the server that wineboot started finish, then keep one running for the whole run:
# services live only as long as the wineserver, and a service manager that is shutting
# down while the next process starts loses what it is told.
timeout 120 wineserver -w || true
wineserver -p >"$logs/wineserver.txt" 2>&1 &

# wait_for SECONDS COMMAND...: polls the command every 0.2 s until it succeeds.
wait_for() {
  local limit=$(($1 * 5))
  shift
  for ((i = 0; i < limit; i++)); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  "$@"
}
contains() { [ -f "$1" ] && grep -qF -- "$2" "$1"; }

# ---- 1. unit tests ----
for name in platform config status terminal inp intake agent commands; do
  exe="$build/src/$name/${name}_tests.exe"
  [ -f "$exe" ] || continue
  if (cd "$build" && timeout 300 wine "$exe" --gtest_color=no) >"$logs/$name-tests.txt" 2>&1; then
    pass "${name}_tests ($(grep -E '^\[  PASSED  \]' "$logs/$name-tests.txt" | tail -1 | sed 's/.*\] //'))"
  else
    fail "${name}_tests"
    grep -E '^\[  FAILED  \]|Failure$' "$logs/$name-tests.txt" | head -20 || tail -20 "$logs/$name-tests.txt"
  fi
done

# ---- the stand-in terminal ----
token="win-e2e-token-0123456789abcdef"
pin="4321"
"$sim" --host 127.0.0.1 --port 0 --port-file "$logs/sim-port" --token "$token" --pin "$pin" \
  >"$logs/terminal-sim.txt" 2>&1 &
sim_pid=$!
wait_for 30 test -s "$logs/sim-port"
port="$(cat "$logs/sim-port")"

# ---- the site: C:\Tellmar Test Čšž\ with the executable, config.ini and the folders ----
site_win='C:\Tellmar Test Čšž'
site="$WINEPREFIX/drive_c/Tellmar Test Čšž"
mkdir -p "$site"
cp "$build/kvxagent.exe" "$site/"
inbox="$site/Ulaz Š"
archive="$site/Arhiva Ž"
errors="$site/Greške"
cat >"$site/config.ini" <<EOF
[Paths]
WatchDir=$site_win\\Ulaz Š
ArchiveDir=$site_win\\Arhiva Ž
ErrorDir=$site_win\\Greške
ProcessingDir=$site_win\\Obrada Č

[API]
Endpoint=http://127.0.0.1:$port/api/invoices
BearerToken=$token
PINCode=$pin
Timeout=10
RetryAttempts=2
RetryDelay=1

[Logging]
FilePath=$site_win\\Logs Č\\agent.log
Console=no

[Service]
PollInterval=1
EOF
log="$site/Logs Č/agent.log"
status="$site/status.json"

receipt=$'S;Hljeb;1.20;2;;;2;;3870000000017\nS;Mlijeko;2.35;1;;;2;;3870000000024;10\nT;0\n'
# archived NAME: the file and its answer are in a dated archive folder.
archived() {
  local found
  found="$(find "$archive" -name "$1.response.json" 2>/dev/null | head -1)"
  [ -n "$found" ] && [ -f "${found%.response.json}" ]
}
empty_dir() { [ -d "$1" ] && [ -z "$(ls -A "$1")" ]; }

# agent ARGS...: runs kvxagent.exe in the site folder; output in $logs/cmd-<first arg>.txt.
agent() {
  local tag="${1:-run}"
  (cd "$site" && timeout 120 wine kvxagent.exe "$@") >"$logs/cmd-$tag.txt" 2>&1
}

# ---- 2. the agent in the foreground ----
(cd "$site" && exec wine kvxagent.exe) >"$logs/foreground-stdout.txt" 2>"$logs/foreground-stderr.txt" </dev/null &
agent_pid=$!
check "foreground agent reaches running" wait_for 60 contains "$status" '"status": "running"'
printf '%s' "$receipt" >"$inbox/Račun Čšž 1.INP"
check "foreground: a file with spaces and Č/Š/Ž in its name is archived" wait_for 60 archived "Račun Čšž 1.INP"
check "foreground: the inbox is empty afterwards" empty_dir "$inbox"
check "foreground: the log names the file" wait_for 10 contains "$log" "Successfully processed and archived: Račun Čšž 1.INP"
# Wine turns SIGINT into the console's Ctrl-C event. A stop that hangs is cut off after a
# minute and counts as a failure.
kill -INT "$agent_pid"
(sleep 60 && kill -KILL "$agent_pid" 2>/dev/null) &
watchdog=$!
rc=0
wait "$agent_pid" || rc=$?
kill "$watchdog" 2>/dev/null || true
agent_pid=""
check "foreground: Ctrl-C ends the agent with exit code 0 (got $rc)" test "$rc" -eq 0
check "foreground: status.json shows stopped" contains "$status" '"status": "stopped"'

# ---- 3. operator commands and an unknown verb ----
rc=0; agent test || rc=$?
check "test: exit code 0 (got $rc)" test "$rc" -eq 0
check "test: the heading is printed" contains "$logs/cmd-test.txt" "=== Tellmar Connection Test ==="
check "test: the test invoice is fiscalised" contains "$logs/cmd-test.txt" "Sending test request... SUCCESS"
check "test: paths with Č/Š/Ž arrive as UTF-8" contains "$logs/cmd-test.txt" "Config file: $site_win\config.ini"
rc=0; agent status || rc=$?
check "status: exit code 0 (got $rc)" test "$rc" -eq 0
check "status: succeeds, with its check mark as UTF-8" contains "$logs/cmd-status.txt" "✅ SUCCESS"
check "status: pos_status.json is saved beside the executable" test -s "$site/pos_status.json"
rc=0; agent help || rc=$?
check "unknown verb: exit code 1 (got $rc)" test "$rc" -eq 1
check "unknown verb: logged as a failed action" \
  contains "$log" "Failed to help Tellmar - Automatic Fiscal Invoice Processing: Unknown action help"

# ---- 4. the service ----
eventlog_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Tellmar'
has_eventlog_source() { wine reg query "$eventlog_key" >"$logs/reg-query.txt" 2>&1; }
no_eventlog_source() { ! has_eventlog_source; }
rm -f "$status"
rc=0; agent install || rc=$?
check "install: exit code 0 (got $rc)" test "$rc" -eq 0
check "install: the event-log source is registered" has_eventlog_source
rc=0; agent install || rc=$?
check "install again: exit code 1 (got $rc)" test "$rc" -eq 1
check "install again: service already exists" \
  contains "$log" "Failed to install Tellmar - Automatic Fiscal Invoice Processing: service Tellmar already exists"
rc=0; agent start || rc=$?
check "start: exit code 0 (got $rc)" test "$rc" -eq 0
check "service reaches running" wait_for 60 contains "$status" '"status": "running"'
printf '%s' "$receipt" >"$inbox/Šifra 2.INP"
check "service: a dropped file is archived" wait_for 60 archived "Šifra 2.INP"
rc=0; agent stop || rc=$?
check "stop: exit code 0 (got $rc)" test "$rc" -eq 0
check "stop: status.json shows stopped" contains "$status" '"status": "stopped"'
rc=0; agent uninstall || rc=$?
check "uninstall: exit code 0 (got $rc)" test "$rc" -eq 0
check "uninstall: the event-log source is removed" no_eventlog_source
rc=0; agent uninstall || rc=$?
check "uninstall again: exit code 1 (got $rc)" test "$rc" -eq 1
check "uninstall again: service is not installed" \
  contains "$log" "Failed to uninstall Tellmar - Automatic Fiscal Invoice Processing: service Tellmar is not installed"

echo "test-windows: logs in $logs"
echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
