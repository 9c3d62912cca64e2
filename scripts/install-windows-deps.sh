#!/usr/bin/env bash
# Installs the Debian packages that cross-building quarvel for Windows and testing it under
# Wine need: mingw-w64 (posix threads), GoogleTest's sources, the header-only libraries, Wine,
# a virtual X server with screenshot tools, and the icon tools. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build build-essential
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  googletest libcli11-dev nlohmann-json3-dev
  wine wine64
  xvfb x11-apps x11-utils
  imagemagick icoutils openssl
)

bash "$(dirname "$0")/apt-install.sh" install-windows-deps "${packages[@]}"
