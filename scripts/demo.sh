#!/usr/bin/env bash
# The agent's main job, end to end: builds everything, starts the stand-in fiscal
# terminal, runs the agent in the foreground on a demo site and drops the sample
# receipts into its inbox. Each receipt is fiscalised and filed into the dated archive.
#
#   scripts/demo.sh            run the demo and stop when every sample is filed
#   scripts/demo.sh --keep     leave the agent running (Ctrl-C stops it)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

keep=0
[ "${1:-}" = "--keep" ] && keep=1

if ! command -v cmake >/dev/null || ! dpkg -s libcurl4-openssl-dev libcpp-httplib-dev >/dev/null 2>&1; then
  bash scripts/setup.sh
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kvxagent terminal-sim

site="$root/demo-site"
rm -rf "$site"
mkdir -p "$site"
cp build/kvxagent "$site/"

token="demo-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
build/tools/terminal-sim/terminal-sim --port 0 --port-file "$site/terminal.port" \
  --token "$token" --log "$site/terminal.log" &
sim=$!
agent=
cleanup() {
  [ -n "$agent" ] && kill -INT "$agent" 2>/dev/null && wait "$agent" 2>/dev/null || true
  kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$site/terminal.port" ] && break; sleep 0.1; done
port=$(cat "$site/terminal.port")

cat > "$site/config.ini" <<INI
; Demo site of the fiscalisation agent
[Paths]
WatchDir=$site/Inbox
ArchiveDir=$site/Archive
ErrorDir=$site/Error
ProcessingDir=$site/Processing

[API]
Endpoint=http://127.0.0.1:$port/api/invoices
BearerToken=$token
RequestID=demo
Timeout=10

[Logging]
FilePath=$site/Logs/agent.log

[Service]
PollInterval=5

[Receipt]
SaveText=yes
SaveImage=yes
ImageFormat=Png
INI

echo "== stand-in terminal on 127.0.0.1:$port; agent site in $site"
(cd "$site" && ./kvxagent) &
agent=$!
for _ in $(seq 100); do grep -q '"running"' "$site/status.json" 2>/dev/null && break; sleep 0.1; done

echo "== dropping the sample receipts into the inbox"
cp samples/*.INP "$site/Inbox/"
want=$(ls samples/*.INP | wc -l)

if [ "$keep" = 1 ]; then
  echo "== the agent keeps running; press Ctrl-C to stop it"
  wait "$agent"
  exit 0
fi

for _ in $(seq 300); do
  done_count=$(find "$site/Archive" "$site/Error" -name '*.INP' 2>/dev/null | wc -l)
  [ "$done_count" -ge "$want" ] && break
  sleep 0.1
done

kill -INT "$agent"; wait "$agent" || true; agent=
echo
echo "== filed:"
(cd "$site" && find Archive Error -type f | sort)
first=$(find "$site/Archive" -name '*.receipt.txt' | sort | head -n1)
if [ -n "$first" ]; then
  echo
  echo "== receipt text of $(basename "$first" .receipt.txt):"
  cat "$first"
fi
echo
echo "== status.json:"
cat "$site/status.json"; echo
