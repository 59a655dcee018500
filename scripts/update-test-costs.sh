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
  echo "# Test name and seconds (CTest's average), tests of at least $min s;"
  echo "# written by scripts/update-test-costs.sh."
  sed '/^---/,$d' "$data" | awk -v min="$min" 'NF == 3 && $3 >= min { printf "%s %.1f\n", $1, $3 }' | LC_ALL=C sort
} > tests/test_costs.txt
echo "tests/test_costs.txt: $(grep -vc '^#' tests/test_costs.txt) tests"
