#!/usr/bin/env bash
# Fails when a source file reaches above its layer:
#   - src/common/ is the ground floor: it includes nothing of the project's but common/;
#   - src/platform/ stands on common/ alone;
#   - in the product (src/, tools/), agent/agent.h is included only by files that define
#     Agent members (the operations live in the folder of their subsystem) and by the entry
#     point that creates the one Agent; tests and the fuzz and bench drivers use it freely.
# Files that break a rule today for a known reason are listed below with that reason; an
# entry that no longer breaks its rule fails the check too, so the list only shrinks.
set -euo pipefail
cd "$(dirname "$0")/.."

# path|rule|reason
exceptions=(
  "src/common/textfmt.h|common|formats time stamps with the platform clock's TimePoint; moves with the house clean-up"
)

declare -A excused=()
for e in "${exceptions[@]}"; do
  IFS='|' read -r path rule _ <<<"$e"
  excused["$path|$rule"]=1
done
declare -A used=()
failures=0

# project_includes FILE: the project headers a file includes ("folder/name.h").
project_includes() { sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$1"; }

breaks() {
  local path="$1" rule="$2" what="$3"
  if [[ -n "${excused["$path|$rule"]:-}" ]]; then
    used["$path|$rule"]=1
    return
  fi
  echo "layering: $path $what"
  failures=$((failures + 1))
}

while IFS= read -r f; do
  bad=$(project_includes "$f" | grep -v '^common/' || true)
  [[ -z "$bad" ]] || breaks "$f" common "includes $(echo $bad) (common/ includes nothing above it)"
done < <(find src/common -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

while IFS= read -r f; do
  bad=$(project_includes "$f" | grep -v -E '^(common|platform)/' || true)
  [[ -z "$bad" ]] || breaks "$f" platform "includes $(echo $bad) (platform/ stands on common/ alone)"
done < <(find src/platform -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

while IFS= read -r f; do
  case "$f" in
    *_test.cpp | src/agent/testing.h | src/agent/entry.cpp) continue ;;  # tests and the creator
  esac
  project_includes "$f" | grep -qx 'agent/agent.h' || continue
  grep -qE '(^|[^[:alnum:]_])Agent::~?[[:alnum:]_]+[[:space:]]*\(' "$f" ||
    breaks "$f" agent "includes agent/agent.h but defines no Agent member"
done < <(find src tools -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)

for e in "${exceptions[@]}"; do
  IFS='|' read -r path rule _ <<<"$e"
  if [[ -z "${used["$path|$rule"]:-}" ]]; then
    echo "layering: $path no longer breaks the $rule rule; remove it from the exceptions"
    failures=$((failures + 1))
  fi
done

if ((failures > 0)); then
  echo "layering check: $failures problem(s)"
  exit 1
fi
echo "layering check passed (${#exceptions[@]} listed exception(s))"
