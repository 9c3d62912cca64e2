#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/) with clang in build-fuzz/ and runs each of them
# for SECONDS seconds (default 60), all at once, each from a scratch copy of its seed corpus
# (tests/fuzz/corpus/<target>/; the committed corpus never grows). Exits non-zero when any
# target finds a crash, a sanitizer report, a failed check, a timeout or a leak; the input
# that did it is kept under build-fuzz/fuzz-findings/<target>/ and shown in hex.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$root/build-fuzz"

case "$seconds" in
  '' | *[!0-9]*) echo "fuzz: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
for tool in clang++ cmake ninja; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing; run scripts/install-deps.sh" >&2; exit 2; }
done

# target:max_len. fuzz_fat32 takes a card's sector 0, boot sector and FSInfo sector of up to
# 4096 bytes each and one byte of options; the others need far less.
targets=(fuzz_mbr:1024 fuzz_fat32:12289 fuzz_sysfs:4096)

# A build directory configured earlier with another compiler is started afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DQUARVEL_BUILD_FUZZ=ON \
  -DQUARVEL_BUILD_DIALOG=OFF -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]%%:*}"

scratch=$(mktemp -d /tmp/quarvel-fuzz.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for entry in "${targets[@]}"; do
  target=${entry%%:*} maxLen=${entry#*:}
  rm -rf "$build/fuzz-findings/$target"
  mkdir -p "$scratch/$target" "$build/fuzz-findings/$target"
  cp -r "$root/tests/fuzz/corpus/$target/." "$scratch/$target/"
  "$build/tests/fuzz/$target" "$scratch/$target" -max_total_time="$seconds" -max_len="$maxLen" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-findings/$target/" >"$scratch/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]%%:*}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target.log")
    cov=$(grep -o 'cov: [0-9]*' "$scratch/$target.log" | tail -n1)
    echo "fuzz: $target: ${runs:-?} inputs in ${seconds}s, $cov, no findings"
  else
    failed=1
    echo "fuzz: $target FOUND A PROBLEM; its log:" >&2
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|INITED)' "$scratch/$target.log" | tail -n 80 >&2
    for finding in "$build/fuzz-findings/$target"/*; do
      [ -f "$finding" ] || continue
      echo "fuzz: input $finding:" >&2
      od -A x -t x1z -v "$finding" | head -n 64 >&2
    done
  fi
done
pids=()
exit "$failed"
