#!/usr/bin/env bash
# Cross-builds quarvel for Windows with mingw-w64: quarvel.exe (the dialog) and
# quarvel-cli.exe, for 64-bit (x86_64) and 32-bit (i686) Windows, each one self-contained file.
# Installs what it needs first. The executables land in build-windows-<arch>/bin/.
# Usage: scripts/build-windows.sh [x86_64|i686 ...]   (both by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-windows-deps.sh"

arches=("$@")
[ "${#arches[@]}" -gt 0 ] || arches=(x86_64 i686)
for arch in "${arches[@]}"; do
  build="$root/build-windows-$arch"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$arch.cmake" \
    -DQUARVEL_BUILD_DIALOG=ON -DQUARVEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target quarvel quarvel-cli
  mkdir -p "$build/bin"
  cp "$build/app/win32/quarvel.exe" "$build/cli/quarvel-cli.exe" "$build/bin/"
  "$arch-w64-mingw32-strip" "$build/bin/quarvel.exe" "$build/bin/quarvel-cli.exe"
  echo "build-windows: $build/bin/quarvel.exe and $build/bin/quarvel-cli.exe"
done
