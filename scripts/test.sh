#!/usr/bin/env bash
# Builds quarvel and runs every test: once as built for use, once with the address and
# undefined-behaviour sanitizers. Installs what is needed first. Loop-device tests run when
# this runs as root and are skipped with a message otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j2
# The fault sweep's figures, for the log.
"$root/build/tests/test_reliability" --gtest_filter='FaultSweep.*' | grep '^fault sweep:'

cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=ON \
  -DQUARVEL_BUILD_DIALOG=OFF -DQUARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-sanitize"
ctest --test-dir "$root/build-sanitize" --output-on-failure -j2

# The parsers of what cards and the system's device tables hold, fuzzed for a bounded time.
bash "$root/scripts/fuzz.sh" 60

# The Windows build: cross-built with mingw-w64, tested under Wine on a virtual X server; its
# cards are compared byte for byte with the ones the Linux quarvel-cli above makes.
QUARVEL_LINUX_CLI="$root/build/cli/quarvel-cli" bash "$root/scripts/test-windows.sh"
