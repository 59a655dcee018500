#!/usr/bin/env bash
# Refreshes tests/test_costs.txt, the test times a clean build's first CTest
# run orders its tests by (longest first), from the times CTest recorded in a
# build folder after a whole run: tests of at least MIN seconds (default 5).
# usage: scripts/update-test-costs.sh [build folder] [MIN]
set -euo pipefail
cd "$(dirname "$0")/.."
data=${1:-build}/Testing/Temporary/CTestCostData.txt
min=${2:-5}
[ -f "$data" ] || { echo "no $data: run the whole suite first" >&2; exit 1; }
{
  echo "# Seconds and test name (CTest's average), tests of at least $min s;"
  echo "# written by scripts/update-test-costs.sh."
  sed '/^---/,$d' "$data" | awk -v min="$min" 'NF == 3 && $3 >= min { printf "%.1f %s\n", $3, $1 }' | LC_ALL=C sort -k2
} > tests/test_costs.txt
echo "tests/test_costs.txt: $(grep -vc '^#' tests/test_costs.txt) tests"
