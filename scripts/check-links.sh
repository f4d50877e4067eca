#!/usr/bin/env bash
# Fails when a relative link or an anchor of README.md or docs/*.md leads nowhere (a file
# that does not exist, or no heading with that anchor). Runs in stage 1 of scripts/test.sh
# and as the CTest test docs_links.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/check-links.py "$PWD"
