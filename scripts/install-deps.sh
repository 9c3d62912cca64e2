#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and benchmarking quarvel needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest
  libcli11-dev nlohmann-json3-dev
  qt6-base-dev qt6-qpa-plugins libgl-dev
  clang libclang-rt-14-dev
  dosfstools mtools fdisk util-linux e2fsprogs openssl
  time
)

bash "$(dirname "$0")/apt-install.sh" install-deps "${packages[@]}"
