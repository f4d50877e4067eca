#!/usr/bin/env bash
# Checks packaging/monitoring/ with Debian's promtool: the alerting and recording rules
# against their unit tests (every alert driven to firing), and the sample metrics file as
# the agent writes it. A CTest test (monitoring_rules).
set -euo pipefail
cd "$(dirname "$0")/../packaging/monitoring"
if ! command -v promtool >/dev/null; then
  echo "check-monitoring: promtool is missing (Debian's prometheus package: run scripts/setup.sh)" >&2
  exit 1
fi
promtool check rules kvxagent-rules.yml
promtool test rules kvxagent-rules.test.yml
echo "Checking testdata/kvxagent.prom"
promtool check metrics <testdata/kvxagent.prom
echo "  SUCCESS"
