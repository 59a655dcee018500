#!/usr/bin/env bash
# Configures and builds into build/ (or $ZARUN_BUILD_DIR): the targets named
# as arguments, or everything (tests and benchmarks included) without any.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ZARUN_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$BUILD_DIR" --target "$@"
else
  cmake --build "$BUILD_DIR"
fi
