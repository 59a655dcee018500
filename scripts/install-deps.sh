#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tool need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build ccache pkg-config \
  libopencv-dev libopencv-contrib-dev libjpeg62-turbo-dev libtinyxml2-dev \
  libboost-dev libdlib-dev libssl-dev openssl libtbb-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  opencv-doc xvfb xauth >/dev/null
