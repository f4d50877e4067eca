#!/usr/bin/env bash
# Fails when a source file reaches above its layer. The floors, from the ground up, and what
# each folder of src/ may include of the project's own headers:
#   common/    common/                                  (the ground floor)
#   platform/  common/ platform/                        (every OS call)
#   json/      common/ json/
#   status/    common/ platform/ json/ status/          (the log writer, the status record)
#   config/    common/ platform/ status/ config/
#   terminal/  ... config/ json/ terminal/              (the terminal client, knows no files)
#   inp/       ... terminal/ inp/                       (the translation)
#   intake/    ... inp/ intake/                         (the file flow)
#   commands/  ... terminal/ intake/ commands/          (the operator's commands)
#   agent/     everything                               (the wiring)
# Tests of a folder may also use the stand-in terminal (terminal-sim/). Nothing below agent/
# includes agent/agent.h, and no Agent member is defined outside agent/. The build runs this
# (the check_layers target), so a wrong include fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

failures=0

# project_includes FILE: the project headers a file includes ("folder/name.h").
project_includes() { sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$1"; }

breaks() {
  echo "layering: $1 $2"
  failures=$((failures + 1))
}

declare -A allowed=(
  [common]="common"
  [platform]="common platform"
  [json]="common json"
  [status]="common platform json status"
  [config]="common platform status config"
  [terminal]="common platform json status config terminal"
  [inp]="common platform json status config terminal inp"
  [intake]="common platform json status config terminal inp intake"
  [commands]="common platform json status config terminal inp intake commands"
  [agent]="common platform json status config terminal inp intake commands agent"
)

for layer in "${!allowed[@]}"; do
  [ -d "src/$layer" ] || continue
  while IFS= read -r f; do
    ok=" ${allowed[$layer]} "
    case "$f" in *_test.cpp | */testing.h | *_test_support.h) ok="$ok terminal-sim " ;; esac
    while IFS= read -r inc; do
      folder="${inc%%/*}"
      [[ "$ok" == *" $folder "* ]] || breaks "$f" "includes $inc ($layer/ stands on:${allowed[$layer]/#/ })"
    done < <(project_includes "$f")
  done < <(find "src/$layer" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
done

while IFS= read -r f; do
  grep -qE '(^|[^[:alnum:]_])Agent::~?[[:alnum:]_]+[[:space:]]*\(' "$f" && breaks "$f" "defines an Agent member outside src/agent/"
done < <(find src tools -path src/agent -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) -print 2>/dev/null | sort)

if ((failures > 0)); then
  echo "layering check: $failures problem(s)"
  exit 1
fi
echo "layering check passed"
