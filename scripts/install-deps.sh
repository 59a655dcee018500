#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tool need
# (listed in scripts/packages.txt). With --if-missing, does nothing when all
# of them are installed already.
set -euo pipefail
cd "$(dirname "$0")"
mapfile -t PACKAGES < <(grep -v '^\s*#' packages.txt | grep -v '^\s*$')
if [ "${1:-}" = "--if-missing" ] && dpkg -s "${PACKAGES[@]}" >/dev/null 2>&1; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${PACKAGES[@]}" >/dev/null
