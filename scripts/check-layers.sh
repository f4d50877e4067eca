#!/usr/bin/env bash
# Fails when a source file reaches above its layer:
#   - src/common/ is the ground floor: it includes nothing of the project's but common/;
#   - src/platform/ stands on common/ alone, and so does src/json/;
#   - in the product (src/, tools/), agent/agent.h is included only by files that define
#     Agent members (the operations live in the folder of their subsystem) and by the entry
#     point that creates the one Agent; tests and the fuzz and bench drivers use it freely.
set -euo pipefail
cd "$(dirname "$0")/.."

failures=0

# project_includes FILE: the project headers a file includes ("folder/name.h").
project_includes() { sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$1"; }

breaks() {
  echo "layering: $1 $2"
  failures=$((failures + 1))
}

while IFS= read -r f; do
  bad=$(project_includes "$f" | grep -v '^common/' || true)
  [[ -z "$bad" ]] || breaks "$f" "includes $(echo $bad) (common/ includes nothing above it)"
done < <(find src/common -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

while IFS= read -r f; do
  bad=$(project_includes "$f" | grep -v -E '^(common|platform)/' || true)
  [[ -z "$bad" ]] || breaks "$f" "includes $(echo $bad) (platform/ stands on common/ alone)"
done < <(find src/platform -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

while IFS= read -r f; do
  bad=$(project_includes "$f" | grep -v -E '^(common|json)/' || true)
  [[ -z "$bad" ]] || breaks "$f" "includes $(echo $bad) (json/ stands on common/ alone)"
done < <(find src/json -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

while IFS= read -r f; do
  case "$f" in
    *_test.cpp | src/agent/testing.h | src/agent/entry.cpp) continue ;;  # tests and the creator
  esac
  project_includes "$f" | grep -qx 'agent/agent.h' || continue
  grep -qE '(^|[^[:alnum:]_])Agent::~?[[:alnum:]_]+[[:space:]]*\(' "$f" ||
    breaks "$f" "includes agent/agent.h but defines no Agent member"
done < <(find src tools -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)

if ((failures > 0)); then
  echo "layering check: $failures problem(s)"
  exit 1
fi
echo "layering check passed"
