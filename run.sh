#!/usr/bin/env bash
# Sets up the default data (calibration, scene, colour models, HOG models,
# templates) and runs the tool on the simulated stereo camera. Arguments go to
# the tool (default: 5 seconds per tile).
set -euo pipefail
cd "$(dirname "$0")"
BUILD_DIR=${ZARUN_BUILD_DIR:-build}
if [ "${ZARUN_SKIP_DEPS:-0}" != 1 ]; then
  bash scripts/install-deps.sh --if-missing
fi
# Only the tool and the generators it runs; ./test.sh builds the rest.
GENERATORS=(make_calibration make_color_model make_parameters make_scene make_templates make_hog_models)
bash scripts/build.sh quillet "${GENERATORS[@]}"
DATA="$BUILD_DIR/data"
export ZARUN_DATA="$PWD/$DATA/zarun_data/"
export CALIB_DATA="$PWD/$DATA/calib_data/"
mkdir -p "$ZARUN_DATA" "$CALIB_DATA"
# Enciphered data needs a key: use the one given, else a local one made once.
if [ -z "${ZARUN_CIPHER_KEY:-}" ] && [ -z "${ZARUN_CIPHER_KEY_FILE:-}" ]; then
  export ZARUN_CIPHER_KEY_FILE="$PWD/$DATA/cipher.key"
  if [ ! -s "$ZARUN_CIPHER_KEY_FILE" ]; then
    (umask 077 && { openssl rand -hex 16; openssl rand -hex 16; } > "$ZARUN_CIPHER_KEY_FILE")
  fi
fi
for gen in "${GENERATORS[@]}"; do
  "$BUILD_DIR/tools/$gen" "$ZARUN_DATA" "$CALIB_DATA"
done
# The simulated camera films the scene that make_scene wrote.
if [ -z "${ZARUN_SIM_SCENE:-}" ] && [ -f "${CALIB_DATA}scene.yml" ]; then
  export ZARUN_SIM_SCENE="${CALIB_DATA}scene.yml"
fi
if [ -x "$BUILD_DIR/samples/quillet/quillet" ]; then
  exec "$BUILD_DIR/samples/quillet/quillet" "${@:-5}"
fi
echo "Default data written to $ZARUN_DATA and $CALIB_DATA; the tool is not built yet."
