#!/usr/bin/env bash
# Builds the Windows executables (scripts/build-windows.sh) and tests them under wine:
#   1. the unit test executables, and every event ID in kvxagent.exe's message table; the
#      reader of a service's settings over one installed by the install verb and one
#      changed afterwards (its table printed: where wine keeps no value, the row says so);
#   2. kvxagent.exe in the foreground against the stand-in terminal on 127.0.0.1, in a
#      site folder whose paths have spaces and Č/Š/Ž; config.ini saved in two writes and
#      by a rename; then Ctrl-C; the events it wrote to the event log (wine's trace of them);
#      then, with a folder in the place of its lock, the agent refuses to start (exit code 1,
#      one line, an error event, the inbox untouched);
#   3. the "test" and "status" commands and an unknown verb; a processing folder on a
#      network drive named in a warning by "test" (a mapped drive) and at a start (a UNC
#      path, where the lock cannot be taken either);
#   4. the service through wine's service manager: install, start (the agent's check of
#      its service's settings: the one wine keeps no value of, logged and as an event), a
#      file is archived, a console started beside it refuses (one agent per folder set),
#      stop while the terminal holds a file (STOP_PENDING with a rising checkpoint until
#      the file is filed), status.json says "stopped", uninstall, and the two errors of
#      the verbs;
#   5. the installer kvxagent-<version>.msi through wine's msiexec: the version resource
#      of kvxagent.exe (read back from the file) and the package's product version agree,
#      for this build and for a build of the next build number (KVX_VERSION, built beside
#      this one); installed with a prepared config.ini the service runs and files an INP
#      file; the package of the next version upgrades it (config.ini unchanged, the service
#      running again as the new version; the agent reports the settings wine's installer
#      leaves and quotes the image path); an
#      older package is refused; the package carries the recovery settings and the
#      pre-shutdown timeout of the install verb (its tables only: wine's installer does not
#      carry them out, nor does wine's service manager keep them); uninstalling removes the service, the executable and the
#      event-log source and keeps config.ini; installed without config.ini into a folder
#      of its own (INSTALLFOLDER) it leaves the agent's template there and a stopped service;
#   6. a short kill test: INP files stream into the inbox while kvxagent.exe in the
#      foreground is killed hard (SIGKILL of its wine process) at random moments and
#      started again; then every file must be filed exactly once, unchanged, with whole
#      side files (tests/torture/kill_check.py). KVX_WINDOWS_KILL_FILES, KVX_WINDOWS_KILLS
#      and KVX_WINDOWS_KILL_SEED change the run (40 files, 4 kills, a random seed);
#   7. crash points: kvxagent-fp.exe ended at points of a receipt's filing (record written,
#      answer held, answer saved, a side file written, the move), then kvxagent.exe files
#      the receipt once;
#   8. an outage with WaitForTerminal: receipts wait in their order while the terminal is
#      not ready (backlog.json shows them), none goes to the error folder, and all are
#      archived in order once it is back.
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

started=$SECONDS
bash "$root/scripts/build-windows.sh" "$build"
echo "test-windows: built in $((SECONDS - started)) s"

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
# section TITLE: where the run is, in seconds since the build began.
section() { echo "test-windows: $* (at $((SECONDS - started)) s)"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
# check NAME COMMAND...: runs the command and counts its outcome.
check() {
  local name="$1"
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

sim_pid=""
agent_pid=""
writer_pid=""
cleanup() {
  if [ -n "$writer_pid" ] && kill -0 "$writer_pid" 2>/dev/null; then kill "$writer_pid" 2>/dev/null || true; fi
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
# Drive N: is a network drive, as a mapped share is: wine takes a drive's kind from the
# registry when its server starts, so it is set before the server below.
mkdir -p "$WINEPREFIX/network-share"
ln -sfn "$WINEPREFIX/network-share" "$WINEPREFIX/dosdevices/n:"
timeout 60 wine reg add 'HKLM\Software\Wine\Drives' /v n: /t REG_SZ /d network /f >"$logs/reg-network-drive.txt" 2>&1
# Let the server that wineboot started finish, then keep one running for the whole run:
# services live only as long as the wineserver, and a service manager that is shutting
# down while the next process starts loses what it is told.
timeout 120 wineserver -w || true
wineserver -p >"$logs/wineserver.txt" 2>&1 &
# The service manager is started here, before anything else needs it, with wine's trace of
# the event log on: the services it starts (the agent in steps 4 and 5) inherit its
# environment and its standard error, so their events land in $logs/service-events.txt.
WINEDEBUG=-all,+eventlog timeout 60 wine sc query Tellmar >"$logs/services-start.txt" 2>"$logs/service-events.txt" || true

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
section "1. unit tests"
# The message-table test of platform_tests reads the built executable (as wine sees it).
export KVX_AGENT_EXE="Z:$(realpath -m "$build/kvxagent.exe" | tr / '\\')"
for exe in $(find "$build/src" -name '*_tests.exe' | sort); do
  name=$(basename "$exe" _tests.exe)
  if (cd "$build" && timeout 300 wine "$exe" --gtest_color=no) >"$logs/$name-tests.txt" 2>&1; then
    pass "${name}_tests ($(grep -E '^\[  PASSED  \]' "$logs/$name-tests.txt" | tail -1 | sed 's/.*\] //'))"
  else
    fail "${name}_tests"
    grep -E '^\[  FAILED  \]|Failure$' "$logs/$name-tests.txt" | head -20 || tail -20 "$logs/$name-tests.txt"
  fi
done

check "event log: every event ID resolves in kvxagent.exe's message table" \
  contains "$logs/platform-tests.txt" "[       OK ] EventMessages.EveryEventResolvesInTheAgentsMessageTable"
# The reader of the service's settings over a service installed by the install verb and one
# changed afterwards: its table, a row per setting, says where wine keeps no value.
check "service settings: read back after install and after a change, the quotes added" \
  contains "$logs/platform-tests.txt" "[       OK ] Win32ServiceSettings.ReadBackAfterInstallAndAfterAChange"
grep -E '^service setting' "$logs/platform-tests.txt" | sed 's/^/  /' || true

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
LateSigningMargin=1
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
# archived_in ROOT NAME: the file and its answer are in a dated folder under ROOT.
archived_in() {
  local found
  found="$(find "$1" -name "$2.response.json" 2>/dev/null | head -1)"
  [ -n "$found" ] && [ -f "${found%.response.json}" ]
}
# archived NAME: the file and its answer are in a dated archive folder.
archived() { archived_in "$archive" "$1"; }
empty_dir() { [ -d "$1" ] && [ -z "$(ls -A "$1")" ]; }

# agent ARGS...: runs kvxagent.exe in the site folder; output in $logs/cmd-<first arg>.txt.
agent() {
  local tag="${1:-run}"
  (cd "$site" && timeout 120 wine kvxagent.exe "$@") >"$logs/cmd-$tag.txt" 2>&1
}

# ---- 2. the agent in the foreground ----
section "2. the agent in the foreground"
# Wine's advapi32 traces the strings of ReportEventW on its eventlog channel, as
# "trace:" for information, "warn:" for warnings and "err:" for errors: the run's events
# are checked in that trace.
(cd "$site" && WINEDEBUG=-all,+eventlog exec wine kvxagent.exe) >"$logs/foreground-stdout.txt" \
  2>"$logs/foreground-stderr.txt" </dev/null &
agent_pid=$!
check "foreground agent reaches running" wait_for 60 contains "$status" '"status": "running"'
printf '%s' "$receipt" >"$inbox/Račun Čšž 1.INP"
check "foreground: a file with spaces and Č/Š/Ž in its name is archived" wait_for 60 archived "Račun Čšž 1.INP"
check "foreground: the inbox is empty afterwards" empty_dir "$inbox"
check "foreground: the log names the file" wait_for 10 contains "$log" "Successfully processed and archived: Račun Čšž 1.INP"
printf 'T;0\n' >"$inbox/Neispravan 1.INP"
errored() { [ -n "$(find "$errors" -name "$1" 2>/dev/null)" ]; }
check "foreground: a file without items is filed to the error directory" wait_for 60 errored "Neispravan 1.INP"

# config.ini saved in two writes 0.4 s apart, TestMode in the second: the first part ([Paths]
# and [API]) is a whole configuration by itself, yet each save is read once and whole (every
# reload passes the test-mode safeguard), with no failed reload and no event.
count_in() { if [ -f "$1" ]; then grep -cF -- "$2" "$1" || true; else echo 0; fi; }
reloads() { count_in "$log" "Configuration reloaded successfully"; }
reloads_reach() { [ "$(reloads)" -ge "$1" ]; }
warn_events() { grep -c '^[0-9a-f]*:warn:eventlog:ReportEventW' "$logs/foreground-stderr.txt" || true; }
config_text="$(cat "$site/config.ini")"
config_first="${config_text%%"[Logging]"*}"
config_rest="[Logging]${config_text#*"[Logging]"}"$'\n[Test]\nTestMode=yes\n'
reloads_before="$(reloads)"
warns_before="$(warn_events)"
for save in $(seq 1 10); do
  { printf '%s' "$config_first"; sleep 0.4; printf '%s' "$config_rest"; } >"$site/config.ini"
  wait_for 30 reloads_reach $((reloads_before + save)) || break
done
check "reload: ten saves in two writes give ten reloads (got $(($(reloads) - reloads_before)))" \
  test "$(reloads)" -eq $((reloads_before + 10))
check "reload: every reload passes the test-mode safeguard" \
  test "$(count_in "$logs/foreground-stderr.txt" "TestMode is enabled but InvoiceType is")" -eq 10
check "reload: no failed reload" test "$(count_in "$log" "Failed to reload configuration")" -eq 0
check "reload: no event" test "$(warn_events)" -eq "$warns_before"
# Saved by rename, as sed -i does: reloaded, and status.json shows the new load time.
config_loaded() { sed -n 's/.*"config_loaded": "\([^"]*\)".*/\1/p' "$status"; }
loaded_before="$(config_loaded)"
config_loaded_moved() { [ "$(config_loaded)" != "$loaded_before" ]; }
sed -i 's/^RetryDelay=1$/RetryDelay=2/' "$site/config.ini"
check "reload: a file renamed over config.ini is reloaded" wait_for 30 reloads_reach $((reloads_before + 11))
check "reload: config_loaded moves" wait_for 30 config_loaded_moved
printf '%s\n' "$config_text" >"$site/config.ini"  # the site's settings for the steps below
# interrupt_agent: Ctrl-C to the foreground agent; its exit code lands in $rc. Wine turns
# SIGINT into the console's Ctrl-C event. A stop that hangs is cut off after a minute and
# so does not end with 0.
interrupt_agent() {
  kill -INT "$agent_pid" 2>/dev/null || true
  (sleep 60 && kill -KILL "$agent_pid" 2>/dev/null) &
  local watchdog=$!
  rc=0
  wait "$agent_pid" || rc=$?
  kill "$watchdog" 2>/dev/null || true
  agent_pid=""
}
interrupt_agent
check "foreground: Ctrl-C ends the agent with exit code 0 (got $rc)" test "$rc" -eq 0
check "foreground: status.json shows stopped" contains "$status" '"status": "stopped"'
events="$logs/foreground-stderr.txt"
version="$(cat "$build/version.txt")"
# trace_has LINE...: each line is one string of a ReportEventW call, in wine's quoting.
trace_has() {
  local line
  for line in "$@"; do grep -qxF -- "$line" <(sed 's/^[0-9a-f]*://' "$events") || return 1; done
}
check "event log: the start, with the version and config.ini's path" \
  trace_has "trace:eventlog:ReportEventW L\"$version\"" \
  'trace:eventlog:ReportEventW L"C:\\Tellmar Test \010c\0161\017e\\config.ini"'
check "event log: the file filed to the error directory, with its reason (warning)" \
  trace_has 'warn:eventlog:ReportEventW L"Neispravan 1.INP"' \
  'warn:eventlog:ReportEventW L"Parse error: no items found in invoice"'
check "event log: the stop, with the version" \
  test "$(grep -cxF "trace:eventlog:ReportEventW L\"$version\"" <(sed 's/^[0-9a-f]*://' "$events"))" -eq 2

# One agent or none: with a folder in the place of its lock the agent does not start. It
# says why in the last line of its log and in an error event, and leaves the inbox alone.
lock_in_the_way="$site/Obrada Č/.kvxagent.lock"
rm -f "$lock_in_the_way"
mkdir -p "$lock_in_the_way"
printf '%s' "$receipt" >"$inbox/Račun 4.INP"
rc=0
(cd "$site" && WINEDEBUG=-all,+eventlog timeout 120 wine kvxagent.exe) >"$logs/lock-in-the-way-stdout.txt" \
  2>"$logs/lock-in-the-way-stderr.txt" </dev/null || rc=$?
check "lock: a folder in its place ends the start with exit code 1 (got $rc)" test "$rc" -eq 1
lock_refused() {
  [[ "$(tail -1 "$log")" == *"Failed to take the lock $site_win\\Obrada Č\\.kvxagent.lock: "*"; without it nothing keeps a second agent off these folders, so the agent does not start: "* ]]
}
check "lock: the log's last line names the lock, the error and what to do" lock_refused
check "lock: the refusal is an error event" \
  contains "$logs/lock-in-the-way-stderr.txt" 'err:eventlog:ReportEventW L"Failed to take the lock C:\\Tellmar Test '
check "lock: the receipt in the inbox is untouched" cmp -s "$inbox/Račun 4.INP" <(printf '%s' "$receipt")
check "lock: nothing else is in the processing folder" test "$(ls -A "$site/Obrada Č")" = .kvxagent.lock
check "lock: status.json still shows the stop before" contains "$status" '"status": "stopped"'
rmdir "$lock_in_the_way"
rm -f "$inbox/Račun 4.INP"

# ---- 3. operator commands and an unknown verb ----
section "3. operator commands and an unknown verb"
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
# A processing folder on a network drive is named in a warning by "test" and at every start.
# On the UNC path (a network share by its form, and one that wine cannot reach) the start
# then ends on the lock that cannot be taken there.
cp "$site/config.ini" "$logs/config-own-disk.ini"
set_processing_dir() {
  python3 - "$site/config.ini" "$1" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
text = re.sub(r"(?m)^ProcessingDir=.*$", lambda m: "ProcessingDir=" + sys.argv[2], text)
open(sys.argv[1], "w", encoding="utf-8").write(text)
EOF
}
network_warning="where its lock may not keep an agent on another machine off these folders: put the processing directory on this till's own disk"
set_processing_dir 'N:\Obrada'
rc=0; (cd "$site" && timeout 120 wine kvxagent.exe test) >"$logs/cmd-test-network-drive.txt" 2>&1 || rc=$?
check "test, processing folder on a network drive: exit code 0 (got $rc)" test "$rc" -eq 0
check "test, processing folder on a network drive: named in a warning" \
  contains "$logs/cmd-test-network-drive.txt" "   WARNING: ProcessingDir N:\\Obrada is on a network drive (drive N:), $network_warning"
set_processing_dir '\\tillserver\share\Obrada'
rc=0; (cd "$site" && timeout 120 wine kvxagent.exe) >"$logs/start-unc.txt" 2>&1 </dev/null || rc=$?
check "start, processing folder on a UNC path: exit code 1 without the lock (got $rc)" test "$rc" -eq 1
check "start, processing folder on a UNC path: the warning, then the refusal" \
  grep -qF -- "WARNING: ProcessingDir \\\\tillserver\\share\\Obrada is on a network drive (UNC path), $network_warning" <(tail -2 "$log" | head -1)
check "start, processing folder on a UNC path: the refusal names the lock" \
  grep -qF -- 'Failed to take the lock \\tillserver\share\Obrada\.kvxagent.lock: ' <(tail -1 "$log")
cp "$logs/config-own-disk.ini" "$site/config.ini"

# ---- 4. the service ----
section "4. the service"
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
# At its start as a service the agent compares the service's settings with what install sets:
# wine's service manager keeps the image path and the pre-shutdown time-out, but tells no
# recovery actions, so that one setting is reported (a log line and a warning event).
service_events="$logs/service-events.txt"
# traced_in FILE LINE...: each line is one string of a ReportEventW call, in wine's quoting.
traced_in() {
  local file="$1" line
  shift
  for line in "$@"; do grep -qxF -- "$line" <(sed 's/^[0-9a-f]*://' "$file") || return 1; done
}
recovery_wanted='restart after 60 s, restart after 60 s, restart after 60 s; reset after 86400 s'
recovery_command='sc.exe failure Tellmar reset= 86400 actions= restart/60000/restart/60000/restart/60000'
check "service check: the recovery actions wine keeps no value of are logged" contains "$log" \
  "WARNING: The service's setting \"recovery actions\" is not what the install command sets (found: not told by the service manager; install sets: $recovery_wanted); to set it, run in an administrator's console: $recovery_command"
check "service check: nothing else differs from what install sets" \
  test "$(count_in "$log" "is not what the install command sets")" -eq 1
check "service check: the warning event with the value found, the value install sets and the command" \
  traced_in "$service_events" 'warn:eventlog:ReportEventW L"recovery actions"' \
  'warn:eventlog:ReportEventW L"not told by the service manager"' \
  "warn:eventlog:ReportEventW L\"$recovery_wanted\"" "warn:eventlog:ReportEventW L\"$recovery_command\""
printf '%s' "$receipt" >"$inbox/Šifra 2.INP"
check "service: a dropped file is archived" wait_for 60 archived "Šifra 2.INP"
# One agent per folder set: a console started by hand beside the running service refuses.
rc=0; (cd "$site" && timeout 120 wine kvxagent.exe) >"$logs/cmd-console-beside-service.txt" 2>&1 </dev/null || rc=$?
check "console beside the service: exit code 1 (got $rc)" test "$rc" -eq 1
check "console beside the service: refused with the folder and the service's process" \
  grep -q "Another agent (process [0-9]*) is already working on the processing directory .*only one agent may run per folder set" "$log"
check "console beside the service: the service still files" wait_for 60 contains "$status" '"status": "running"'
# The stop while the terminal holds a file for 8 s: the agent waits for it, and the service
# reports STOP_PENDING again every second with a rising checkpoint meanwhile, so that the
# service manager does not take it for hung. Each sample is "STATE CHECKPOINT WAIT_HINT".
# sim_control METHOD WHAT [JSON]: a control request to the stand-in terminal; prints the answer.
sim_control() {
  python3 - "http://127.0.0.1:$port/_control/$2" "$1" "${3:-}" <<'EOF'
import sys, urllib.request
data = sys.argv[3].encode() if sys.argv[2] == "POST" else None
request = urllib.request.Request(sys.argv[1], data=data, method=sys.argv[2])
print(urllib.request.urlopen(request, timeout=10).read().decode())
EOF
}
invoice_in_flight() {
  sim_control GET requests | python3 -c 'import json, sys
sys.exit(not any(r["method"] == "POST" and r["path"].startswith("/api/invoices") for r in json.load(sys.stdin)))'
}
stop_samples="$logs/stop-pending.txt"
sample_stop() {
  wine sc query Tellmar >"$logs/sc-query.txt" 2>&1 || true
  tr -d '\r' <"$logs/sc-query.txt" |
    awk '$1 == "STATE" { s = $4 } $1 == "CHECKPOINT" { c = $3 } $1 == "WAIT_HINT" { h = $3 } END { print s, c, h }' >>"$stop_samples"
}
# stop_progress: at least three STOP_PENDING samples, whose checkpoints never fall and rise
# at least twice.
stop_progress() {
  local state cp hint prev=-1 pending=0 rises=0
  while read -r state cp hint; do
    [ "$state" = STOP_PENDING ] || continue
    pending=$((pending + 1))
    cp=$((cp))
    [ "$cp" -ge "$prev" ] || return 1
    if [ "$prev" -ge 0 ] && [ "$cp" -gt "$prev" ]; then rises=$((rises + 1)); fi
    prev=$cp
  done <"$stop_samples"
  [ "$pending" -ge 3 ] && [ "$rises" -ge 2 ]
}
sim_control POST forget >/dev/null
sim_control POST fault '{"endpoint":"/api/invoices","method":"POST","delayMs":8000,"count":1}' >/dev/null ||
  fail "stop: the stand-in terminal takes a fault"
printf '%s' "$receipt" >"$inbox/Spor 3.INP"
check "stop: the terminal holds a file" wait_for 60 invoice_in_flight
: >"$stop_samples"
(cd "$site" && timeout 120 wine kvxagent.exe stop) >"$logs/cmd-stop.txt" 2>&1 &
stop_pid=$!
for ((i = 0; i < 60; i++)); do
  sample_stop
  kill -0 "$stop_pid" 2>/dev/null || break
  sleep 0.3
done
rc=0; wait "$stop_pid" || rc=$?
check "stop: exit code 0 (got $rc)" test "$rc" -eq 0
check "stop: STOP_PENDING with a rising checkpoint meanwhile ($(grep -c STOP_PENDING "$stop_samples") samples)" stop_progress
check "stop: the file the terminal held is archived" archived "Spor 3.INP"
check "stop: status.json shows stopped" contains "$status" '"status": "stopped"'
rc=0; agent uninstall || rc=$?
check "uninstall: exit code 0 (got $rc)" test "$rc" -eq 0
check "uninstall: the event-log source is removed" no_eventlog_source
rc=0; agent uninstall || rc=$?
check "uninstall again: exit code 1 (got $rc)" test "$rc" -eq 1
check "uninstall again: service is not installed" \
  contains "$log" "Failed to uninstall Tellmar - Automatic Fiscal Invoice Processing: service Tellmar is not installed"

# ---- 5. the installer ----
section "5. the installer"
version="$(cat "$build/version.txt")"
next_version="${version%.*}.$((${version##*.} + 1))"
# The upgrade's package is a build of the next version (the one option KVX_VERSION: the
# program, its version resource and the package), in a build directory beside this one, so
# that its compiles come from ccache and only the version's file and the links are new.
next_build="$build-next"
msi="$build/kvxagent-$version.msi"
msi_next="$next_build/kvxagent-$next_version.msi"
display_name="Tellmar - Automatic Fiscal Invoice Processing"
pf="$WINEPREFIX/drive_c/Program Files/Tellmar"
service_key='HKLM\SYSTEM\CurrentControlSet\Services\Tellmar'
build_next_msi() {
  KVX_VERSION="$next_version" bash "$root/scripts/build-windows.sh" "$next_build" --target kvxagent \
    >"$logs/build-msi-$next_version.txt" 2>&1
}
check "installer: kvxagent-$version.msi is built" test -s "$msi"
next_started=$SECONDS
check "installer: kvxagent-$next_version.msi is built for the upgrade" build_next_msi
echo "test-windows: the next version's build took $((SECONDS - next_started)) s"
# versions_agree EXE MSI VERSION: the executable's version resource (read back from the file)
# has the version as its file and product version, in numbers and in text, with the product
# name and description of the service identity; the package's product version is the same.
versions_agree() {
  python3 "$root/tests/windows/version_resource.py" "$1" >"$logs/version-resource-$3.txt" || return 1
  msiinfo export "$2" Property | tr -d '\r' >"$logs/msi-property-$3.txt" || return 1
  local want
  want="$(printf '%s\n' "FILEVERSION $3.0" "PRODUCTVERSION $3.0" \
    "FileDescription=Monitors directory for K-PORT NX INP files and processes fiscal invoices via KVX API" \
    "FileVersion=$3" InternalName=kvxagent OriginalFilename=kvxagent.exe "ProductName=$display_name" \
    "ProductVersion=$3")"
  [ "$(cat "$logs/version-resource-$3.txt")" = "$want" ] &&
    grep -qxF "ProductVersion	$3" "$logs/msi-property-$3.txt"
}
check "version: kvxagent.exe's resource and kvxagent-$version.msi both say $version" \
  versions_agree "$build/kvxagent.exe" "$msi" "$version"
check "version: the next build's kvxagent.exe and kvxagent-$next_version.msi both say $next_version" \
  versions_agree "$next_build/kvxagent.exe" "$msi_next" "$next_version"
# msi_row TABLE ROW: the package's table has the row (its fields separated by tabs).
msi_row() { msiinfo export "$msi" "$1" 2>/dev/null | tr -d '\r' | grep -qxF -- "$2"; }
check "installer: the service restarts a minute after every failure, counted afresh after a day" \
  msi_row MsiServiceConfigFailureActions $'TellmarRecovery\tTellmar\t5\t86400\t\t\t1[~]1[~]1\t60000[~]60000[~]60000\tAgentExe'
check "installer: the service has a pre-shutdown timeout of 45 s" \
  msi_row MsiServiceConfig $'TellmarPreshutdown\tTellmar\t5\t7\t45000\tAgentExe'
check "installer: both are set between registering the service and starting it" \
  msi_row InstallExecuteSequence $'MsiConfigureServices\tVersionNT\t5850'
# restricts_config: the package runs icacls on config.ini as a deferred action without
# impersonation (so as local system), after InstallFiles, with its failure ignored, giving
# full control to local system and the administrators alone. Wine's icacls is a stub that
# changes nothing, so the action is checked in the package's tables.
restricts_config() {
  msiinfo export "$msi" CustomAction | tr -d '\r' >"$logs/msi-custom-actions.txt" || return 1
  msiinfo export "$msi" InstallExecuteSequence | tr -d '\r' >"$logs/msi-execute-sequence.txt" || return 1
  local type source target program step files
  IFS=$'\t' read -r _ type source target < <(awk -F'\t' '$1 == "RestrictConfig"' "$logs/msi-custom-actions.txt") || return 1
  program="$(awk -F'\t' -v p="$source" '$3 == p && $2 % 64 == 51 { print $4 }' "$logs/msi-custom-actions.txt")"
  step="$(awk -F'\t' '$1 == "RestrictConfig" { print $3 }' "$logs/msi-execute-sequence.txt")"
  files="$(awk -F'\t' '$1 == "InstallFiles" { print $3 }' "$logs/msi-execute-sequence.txt")"
  [ $((type % 64)) -eq 50 ] && [ $((type & 1024)) -ne 0 ] && [ $((type & 2048)) -ne 0 ] && [ $((type & 64)) -ne 0 ] &&
    [ "$program" = '[System64Folder]icacls.exe' ] &&
    [ "$target" = '"[INSTALLFOLDER]config.ini" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F' ] &&
    [ -n "$step" ] && [ -n "$files" ] && [ "$step" -gt "$files" ]
}
check "installer: config.ini gets the administrators-only access list (deferred, as local system, after InstallFiles)" restricts_config

# winpath PATH: the unix path as wine sees it on drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# run_msiexec ACTION PACKAGE TAG [PROPERTY=VALUE...]: msiexec without any UI, its log in
# $logs/msi-TAG.txt.
run_msiexec() {
  timeout 300 wine msiexec "$1" "$(winpath "$2")" /qn "/l*v" "$(winpath "$logs/msi-$3.txt")" "${@:4}" >"$logs/msiexec-$3.txt" 2>&1
}
# reg_has KEY NAME TYPE DATA: the registry value is there with that type and data.
reg_has() {
  wine reg query "$1" /v "$2" >"$logs/reg-value.txt" 2>&1 || return 1
  tr -d '\r' <"$logs/reg-value.txt" | awk -F'    ' -v n="$2" -v t="$3" -v d="$4" '$2 == n && $3 == t && $4 == d { ok = 1 } END { exit !ok }'
}
# service_state STATE: wine's service manager reports the service in that state.
service_state() {
  wine sc query Tellmar >"$logs/sc-query.txt" 2>&1 || return 1
  tr -d '\r' <"$logs/sc-query.txt" | grep -qE "STATE +: +[0-9]+ +$1\$"
}
no_service() { ! wine sc query Tellmar >"$logs/sc-query.txt" 2>&1 && ! wine reg query "$service_key" >"$logs/reg-query.txt" 2>&1; }
# installed_versions: the versions of the installed packages of the agent, one a line.
installed_versions() {
  wine reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' /s >"$logs/reg-uninstall.txt" 2>&1 || true
  tr -d '\r' <"$logs/reg-uninstall.txt" | awk -F'    ' -v want="$display_name" '
    /^HKEY/ { if (name == want) print version; name = ""; version = "" }
    $2 == "DisplayName" { name = $4 }
    $2 == "DisplayVersion" { version = $4 }
    END { if (name == want) print version }'
}
started_anew() { contains "$pf/status.json" '"status": "running"' && ! grep -qF -- "$1" "$pf/status.json"; }
start_time() { grep -F '"start_time"' "$pf/status.json" 2>/dev/null || true; }

# The administrator's config.ini, put in place before the installation.
msite_win='C:\Tellmar MSI'
msite="$WINEPREFIX/drive_c/Tellmar MSI"
mkdir -p "$pf" "$msite"
cat >"$pf/config.ini" <<EOF
[Paths]
WatchDir=$msite_win\\Ulaz
ArchiveDir=$msite_win\\Arhiva
ErrorDir=$msite_win\\Greške
ProcessingDir=$msite_win\\Obrada

[API]
Endpoint=http://127.0.0.1:$port/api/invoices
BearerToken=$token
PINCode=$pin
Timeout=10
RetryAttempts=2
RetryDelay=1

[Logging]
FilePath=$msite_win\\agent.log
Console=no

[Service]
PollInterval=1
EOF
cp "$pf/config.ini" "$logs/msi-config.ini"

rc=0; run_msiexec /i "$msi" install || rc=$?
check "installer: msiexec /i exit code 0 (got $rc)" test "$rc" -eq 0
check "installer: kvxagent.exe is in Program Files\\Tellmar" cmp -s "$pf/kvxagent.exe" "$build/kvxagent.exe"
check "installer: the service has the display name" reg_has "$service_key" DisplayName REG_SZ "$display_name"
check "installer: the service has the description" reg_has "$service_key" Description REG_SZ \
  "Monitors directory for K-PORT NX INP files and processes fiscal invoices via KVX API"
check "installer: the service starts automatically" reg_has "$service_key" Start REG_DWORD 0x2
check "installer: the service runs as local system" reg_has "$service_key" ObjectName REG_SZ LocalSystem
check "installer: the event-log source names the executable" \
  reg_has "$eventlog_key" EventMessageFile REG_EXPAND_SZ 'C:\Program Files\Tellmar\kvxagent.exe'
check "installer: the event-log source takes error, warning and information events" \
  reg_has "$eventlog_key" TypesSupported REG_DWORD 0x7
check "installer: the service runs" wait_for 60 service_state RUNNING
# Wine's installer registers the service with an unquoted image path, the default pre-shutdown
# time-out (180 s) and no recovery actions: the agent, started as the service, reports each
# and puts the quotes on the image path.
reg_data() {
  wine reg query "$1" /v "$2" >"$logs/reg-value.txt" 2>&1 || return 1
  tr -d '\r' <"$logs/reg-value.txt" | awk -F'    ' -v n="$2" -v d="$3" '$2 == n && $4 == d { ok = 1 } END { exit !ok }'
}
pf_exe='C:\Program Files\Tellmar\kvxagent.exe'
check "installer: the agent put the quotes on the package's image path" \
  wait_for 60 reg_data "$service_key" ImagePath "\"$pf_exe\""
check "installer: the agent logged the unquoted image path" wait_for 30 contains "$msite/agent.log" \
  "WARNING: The service's setting \"image path\" is not what the install command sets (found: $pf_exe; install sets: \"$pf_exe\"); to set it, run in an administrator's console: sc.exe config Tellmar binPath= \"\\\"$pf_exe\\\"\""
check "installer: and that it added the quotes" contains "$msite/agent.log" \
  "Added the missing quotes to the service's image path, which has a space in it: it is now \"$pf_exe\""
check "installer: the agent logged the pre-shutdown time-out" contains "$msite/agent.log" \
  "WARNING: The service's setting \"pre-shutdown time-out\" is not what the install command sets (found: 180 s; install sets: 45 s)"
check "installer: the warning events of the image path and the pre-shutdown time-out" \
  traced_in "$service_events" 'warn:eventlog:ReportEventW L"image path"' \
  "warn:eventlog:ReportEventW L\"${pf_exe//\\/\\\\}\"" 'warn:eventlog:ReportEventW L"pre-shutdown time-out"' \
  'warn:eventlog:ReportEventW L"180 s"' 'warn:eventlog:ReportEventW L"45 s"'
check "installer: status.json says running" wait_for 60 contains "$pf/status.json" '"status": "running"'
check "installer: config.ini is untouched" cmp -s "$pf/config.ini" "$logs/msi-config.ini"
check "installer: the agent runs as version $version" contains "$pf/status.json" "\"version\": \"$version\""
printf '%s' "$receipt" >"$msite/Ulaz/Račun MSI 1.INP"
check "installer: a dropped file is archived" wait_for 60 archived_in "$msite/Arhiva" "Račun MSI 1.INP"

before="$(start_time)"
rc=0; run_msiexec /i "$msi_next" upgrade || rc=$?
check "upgrade: msiexec /i exit code 0 (got $rc)" test "$rc" -eq 0
check "upgrade: only version $next_version is installed (got: $(installed_versions | tr '\n' ' '))" \
  test "$(installed_versions)" = "$next_version"
check "upgrade: config.ini is byte for byte the same" cmp -s "$pf/config.ini" "$logs/msi-config.ini"
check "upgrade: the service runs again" wait_for 60 service_state RUNNING
check "upgrade: the agent was started anew" wait_for 60 started_anew "$before"
check "upgrade: the agent runs as version $next_version" contains "$pf/status.json" "\"version\": \"$next_version\""
check "upgrade: the installed kvxagent.exe's resource says $next_version" \
  grep -qxF "FILEVERSION $next_version.0" <(python3 "$root/tests/windows/version_resource.py" "$pf/kvxagent.exe")
check "upgrade: the event-log source is registered" has_eventlog_source
printf '%s' "$receipt" >"$msite/Ulaz/Račun MSI 2.INP"
check "upgrade: a dropped file is archived" wait_for 60 archived_in "$msite/Arhiva" "Račun MSI 2.INP"

rc=0; run_msiexec /i "$msi" downgrade || rc=$?
check "downgrade: an older package is refused (exit code $rc)" test "$rc" -ne 0
check "downgrade: version $next_version stays installed" test "$(installed_versions)" = "$next_version"
check "downgrade: the service still runs" service_state RUNNING

rc=0; run_msiexec /x "$msi_next" uninstall || rc=$?
check "uninstall: msiexec /x exit code 0 (got $rc)" test "$rc" -eq 0
check "uninstall: the service is gone" wait_for 30 no_service
check "uninstall: kvxagent.exe is gone" test ! -e "$pf/kvxagent.exe"
check "uninstall: config.ini is kept byte for byte" cmp -s "$pf/config.ini" "$logs/msi-config.ini"
check "uninstall: the agent stopped and left status.json" contains "$pf/status.json" '"status": "stopped"'
check "uninstall: the filed receipts stay" archived_in "$msite/Arhiva" "Račun MSI 1.INP"
check "uninstall: the event-log source is removed" no_eventlog_source
check "uninstall: no package is installed" test -z "$(installed_versions)"

# A first installation without config.ini: the agent writes its template, the service
# stays stopped until the administrator has filled it in and starts it.
rm -f "$pf/config.ini" "$pf/status.json"
# Into a folder of its own (INSTALLFOLDER, as an unattended installation on many tills gives it).
nf='C:\Tellmar Fleet\'
pf_own="$WINEPREFIX/drive_c/Tellmar Fleet"
rc=0; run_msiexec /i "$msi" no-config "INSTALLFOLDER=$nf" || rc=$?
check "installer without config.ini: msiexec /i exit code 0 (got $rc)" test "$rc" -eq 0
check "installer without config.ini: kvxagent.exe is in INSTALLFOLDER" cmp -s "$pf_own/kvxagent.exe" "$build/kvxagent.exe"
check "installer without config.ini: the template is written there" contains "$pf_own/config.ini" "[Paths]"
check "installer without config.ini: the service is installed and stopped" service_state STOPPED
check "installer without config.ini: the agent never ran" test ! -e "$pf_own/status.json"
cp "$pf_own/config.ini" "$logs/msi-template.ini"
# Windows takes the folder of a removal from the installed component; wine's installer
# resolves it anew, so it is given again.
rc=0; run_msiexec /x "$msi" no-config-uninstall "INSTALLFOLDER=$nf" || rc=$?
check "installer without config.ini: msiexec /x exit code 0 (got $rc)" test "$rc" -eq 0
check "installer without config.ini: the service is gone" wait_for 30 no_service
check "installer without config.ini: kvxagent.exe is gone" test ! -e "$pf_own/kvxagent.exe"
check "installer without config.ini: the template stays" cmp -s "$pf_own/config.ini" "$logs/msi-template.ini"

# ---- 6. kill test ----
section "6. kill test"
kill_files="${KVX_WINDOWS_KILL_FILES:-40}"
kill_rounds="${KVX_WINDOWS_KILLS:-4}"
kill_seed="${KVX_WINDOWS_KILL_SEED:-$((RANDOM * 32768 + RANDOM))}"
echo "test-windows: kill test with $kill_files files and $kill_rounds kills, seed $kill_seed (KVX_WINDOWS_KILL_SEED=$kill_seed repeats it)"
ksite_win='C:\Tellmar Kill'
ksite="$WINEPREFIX/drive_c/Tellmar Kill"
sim_url="http://127.0.0.1:$port"
mkdir -p "$ksite/inbox"
cp "$build/kvxagent.exe" "$ksite/"
cat >"$ksite/config.ini" <<EOF
[Paths]
WatchDir=$ksite_win\\inbox
ArchiveDir=$ksite_win\\archive
ErrorDir=$ksite_win\\error
ProcessingDir=$ksite_win\\processing

[API]
Endpoint=$sim_url/api/invoices
BearerToken=$token
PINCode=$pin
Timeout=5
LateSigningMargin=1

[Logging]
FilePath=$ksite_win\\agent.log
Console=no

[Service]
PollInterval=1
EOF

# terminal_control WHAT [JSON]: a control request to the stand-in terminal.
terminal_control() {
  python3 - "$sim_url/_control/$1" "${2:-}" <<'EOF'
import sys, urllib.request
request = urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(), method="POST")
urllib.request.urlopen(request, timeout=10).read()
EOF
}
# sleep_ms N: sleeps N milliseconds.
sleep_ms() { sleep "$(($1 / 1000)).$(printf '%03d' $(($1 % 1000)))"; }
# start_kill_agent: starts kvxagent.exe in the foreground in the kill site and waits until
# it runs. The subshell becomes wine, and wine the Windows process, so $! is the unix
# process of kvxagent.exe itself.
start_kill_agent() {
  rm -f "$ksite/status.json"
  (cd "$ksite" && exec wine kvxagent.exe) >>"$logs/kill-stdout.txt" 2>>"$logs/kill-stderr.txt" </dev/null &
  agent_pid=$!
  wait_for 60 contains "$ksite/status.json" '"status": "running"'
}
is_agent_process() { [ "$(cat "/proc/$agent_pid/comm" 2>/dev/null)" = kvxagent.exe ]; }
kill_settled() {
  [ -z "$(find "$ksite/inbox" "$ksite/processing" -type f ! -name .kvxagent.lock 2>/dev/null)" ] &&
    [ "$(find "$ksite/archive" "$ksite/error" -type f -name 'K*.INP' 2>/dev/null | wc -l)" -ge "$kill_files" ]
}
kill_result() {
  local rc=0
  python3 "$root/tests/torture/kill_check.py" "$ksite" "$kill_files" "$sim_url" >"$logs/kill-check.txt" 2>&1 || rc=$?
  sed 's/^/  /' "$logs/kill-check.txt"
  return "$rc"
}

check "kill test: the agent runs" start_kill_agent
# The first file goes through alone: from then on the agent knows where the terminal's
# journal stands, which a submission cut off by a kill needs to be settled.
printf 'S;KillItem%05d;%d.%02d;1;;;2;;3870000000017\nT;0\n' 0 1 0 >"$ksite/inbox/K00000.INP"
first_archived() { [ -n "$(find "$ksite/archive" -type f -name 'K00000.INP' 2>/dev/null)" ]; }
check "kill test: the first file is archived" wait_for 60 first_archived
# The files are spread over about the time the kills take (a round is about 1 s of running
# and 2 to 3 s of wine starting the agent again), so that kills land while files arrive,
# wait to settle, are submitted and are filed.
mean_gap_ms=$((kill_rounds * 4000 / kill_files))
(
  RANDOM=$kill_seed
  for ((i = 1; i < kill_files; i++)); do
    printf 'S;KillItem%05d;%d.%02d;1;;;2;;3870000000017\nT;0\n' "$i" $((1 + i % 50)) $((i % 100)) \
      >"$ksite/inbox/$(printf 'K%05d.INP' "$i")"
    sleep_ms $((RANDOM % (2 * mean_gap_ms + 1)))
  done
) &
writer_pid=$!
RANDOM=$((kill_seed + 1))
kills=0
for ((k = 1; k <= kill_rounds; k++)); do
  # A fresh submission delay each round, so that kills often land mid-request.
  terminal_control clear || fail "kill test: the stand-in terminal takes control requests"
  terminal_control fault "{\"endpoint\":\"/api/invoices\",\"method\":\"POST\",\"delayMs\":$((RANDOM % 401))}" ||
    fail "kill test: the stand-in terminal takes a fault"
  sleep_ms $((300 + RANDOM % 1401))
  if ! is_agent_process; then
    fail "kill test: round $k finds the wine process of kvxagent.exe"
    break
  fi
  kill -KILL "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true  # without the shell's "Killed" notice
  kills=$((kills + 1))
  if ! start_kill_agent; then
    fail "kill test: the agent runs again after kill $k"
    break
  fi
done
wait "$writer_pid" || true
writer_pid=""
terminal_control clear || fail "kill test: the stand-in terminal takes control requests"
check "kill test: $kills of $kill_rounds kills, each followed by a new start" test "$kills" -eq "$kill_rounds"
check "kill test: the last run files every file" wait_for 120 kill_settled
interrupt_agent
check "kill test: Ctrl-C ends the last run with exit code 0 (got $rc)" test "$rc" -eq 0
check "kill test: every file filed and signed exactly once, unchanged, with whole side files" kill_result

# ---- 7. crash points ----
section "7. crash points"
# kvxagent-fp.exe (the crash-test build: the shipped kvxagent.exe has no such points) ends at
# a named point of a receipt's filing, as a kill would; kvxagent.exe started again on what is
# left must file the receipt once, with its answer, and leave nothing in processing.
cp "$build/kvxagent-fp.exe" "$ksite/"
# signed_once ITEM: the stand-in terminal signed exactly one invoice with that item.
signed_once() {
  python3 - "$sim_url/_control/invoices" "$1" <<'EOF'
import json, sys, urllib.request
invoices = json.load(urllib.request.urlopen(sys.argv[1], timeout=10))
sys.exit(sum(sys.argv[2] in json.dumps(i, ensure_ascii=False) for i in invoices) != 1)
EOF
}
crash_index=0
for point in intake.record-written intake.answer-held intake.answer-saved 'filing.side-written#1' filing.moved; do
  crash_index=$((crash_index + 1))
  name="$(printf 'C%05d.INP' "$crash_index")"
  item="$(printf 'CrashItem%05d' "$crash_index")"
  printf 'S;%s;2.00;1;;;2;;3870000000017\nT;0\n' "$item" >"$ksite/inbox/$name"
  rc=0
  (cd "$ksite" && KVX_FAILPOINT="$point" timeout 120 wine kvxagent-fp.exe) >>"$logs/crash-stdout.txt" \
    2>>"$logs/crash-stderr.txt" </dev/null || rc=$?
  check "crash at $point: kvxagent-fp.exe ends there (exit 86, got $rc)" test "$rc" -eq 86
  check "crash at $point: the agent runs again" start_kill_agent
  check "crash at $point: $name is archived" wait_for 60 archived_in "$ksite/archive" "$name"
  interrupt_agent
  check "crash at $point: Ctrl-C ends the run with exit code 0 (got $rc)" test "$rc" -eq 0
  check "crash at $point: signed once" signed_once "$item"
  check "crash at $point: nothing left in processing" \
    test -z "$(find "$ksite/processing" -type f ! -name .kvxagent.lock 2>/dev/null)"
done

# ---- 8. an outage with WaitForTerminal ----
section "8. an outage with WaitForTerminal"
# The terminal answers its status with 503 while receipts arrive: they wait in their order
# (backlog.json says how many and since when), nothing goes to the error folder, and once
# the terminal is back they are archived in the order they came.
sed -i "s/^PollInterval=1$/PollInterval=1\nWaitForTerminal=yes/" "$ksite/config.ini"
check "outage: the agent runs with WaitForTerminal" start_kill_agent
errors_before="$(find "$ksite/error" -type f -name '*.INP' 2>/dev/null | wc -l)"
sim_control POST forget >/dev/null
sim_control POST fault '{"endpoint":"/api/status","status":503,"body":"starting up","contentType":"text/plain"}' \
  >/dev/null || fail "outage: the stand-in terminal takes a fault"
outage_files=10
for ((i = 1; i <= outage_files; i++)); do
  printf 'S;OutageItem%05d;1.00;1;;;2;;3870000000017\nT;0\n' "$i" >"$ksite/inbox/$(printf 'W%05d.INP' "$i")"
done
backlog_waits() {
  python3 - "$ksite/backlog.json" "$outage_files" <<'EOF'
import json, sys
b = json.load(open(sys.argv[1], encoding="utf-8"))
sys.exit(not (b["receipts_waiting"] == int(sys.argv[2]) and b["waiting_for_terminal_since"] and b["oldest_arrival"]))
EOF
}
check "outage: backlog.json shows the receipts waiting and since when" wait_for 60 backlog_waits
check "outage: the wait is logged once" grep -q "POS terminal is not ready, .* receipts wait for it in their order" "$ksite/agent.log"
sim_control POST clear >/dev/null
outage_done() { [ "$(find "$ksite/archive" -type f -name 'W*.INP' | wc -l)" -ge "$outage_files" ]; }
check "outage: every receipt is archived once the terminal is back" wait_for 120 outage_done
check "outage: the end of the wait is logged" grep -q "POS terminal is ready again after" "$ksite/agent.log"
check "outage: nothing went to the error folder" \
  test "$(find "$ksite/error" -type f -name '*.INP' | wc -l)" -eq "$errors_before"
signed_in_order() {
  python3 - "$sim_url/_control/invoices" "$outage_files" <<'EOF'
import json, sys, urllib.request
items = [i["invoiceRequest"]["items"][0]["name"] for i in json.load(urllib.request.urlopen(sys.argv[1], timeout=10))
         if i["invoiceRequest"]["items"][0]["name"].startswith("OutageItem")]
sys.exit(items != ["OutageItem%05d" % n for n in range(1, int(sys.argv[2]) + 1)])
EOF
}
check "outage: signed in the order they came" signed_in_order
interrupt_agent
check "outage: Ctrl-C ends the run with exit code 0 (got $rc)" test "$rc" -eq 0

echo "test-windows: logs in $logs"
echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
