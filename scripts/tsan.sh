#!/usr/bin/env bash
# Builds the threaded parts under ThreadSanitizer and runs their tests: the
# shared parameter sets and log sink, the semaphores, the camera layer, the
# simulated camera, the engine's interface and context, the pipelines with
# their workers, the detection stages and their parallel loops (template
# matching, dense and sparse stereo), the shared modules, the action modules'
# workers, the rectification and the tool's threads: every area whose code or
# tests start threads (the region movers, the prediction validators and the
# fixture writers start none). Build folder: build-tsan (or
# $ZARUN_TSAN_BUILD_DIR); parallel jobs for the build and the tests:
# $ZARUN_TSAN_JOBS (default: every core). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ZARUN_TSAN_BUILD_DIR:-build-tsan}
JOBS=${ZARUN_TSAN_JOBS:-$(nproc)}
AREAS=(data_abstraction platform platform_capture video_capture zarun_api zarun_pipeline zarun_object_detection
       zarun_stereo zarun_shared_modules zarun_tracking zarun_scales quillet)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARUN_SANITIZE=thread \
  -DZARUN_BUILD_BENCHMARKS=OFF >/dev/null
targets=()
for area in "${AREAS[@]}"; do targets+=("test_$area"); done
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]}"
# The hand models some cases measure are data, not threaded code under test:
# training them under the sanitizer would outlast the fixture's time limit, so
# the plain build's generators (build/ or $ZARUN_BUILD_DIR) make them where the
# cases look for them, and the fixture that would train them is left out.
PLAIN_DIR=${ZARUN_BUILD_DIR:-build}
[ -f "$PLAIN_DIR/CMakeCache.txt" ] || cmake -S . -B "$PLAIN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$PLAIN_DIR" -j "$JOBS" --target make_calibration make_hog_models
MODELS="$BUILD_DIR/tests/hog_models"
if [ ! -f "$MODELS/.complete" ] || [ "$PLAIN_DIR/tools/make_hog_models" -nt "$MODELS/.complete" ] ||
   [ "$PLAIN_DIR/tools/make_calibration" -nt "$MODELS/.complete" ]; then
  "$PLAIN_DIR/tools/make_calibration" "$MODELS/zarun/" "$MODELS/calib/"
  "$PLAIN_DIR/tools/make_hog_models" "$MODELS/zarun/" "$MODELS/calib/"
  touch "$MODELS/.complete"
fi
regex="^($(IFS='|'; echo "${AREAS[*]}"))\\."
# The project's own parallel work, and OpenCV's loops in the test binaries,
# run on threads the sanitizer sees (platform/threading); what the libraries
# do inside is suppressed by module in tests/tsan.supp.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" -R "$regex" -FA 'hog_calibration|hog_models' "$@"
