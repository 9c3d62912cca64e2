#!/usr/bin/env bash
# A whole android-qv8 make on 1 GiB and 32 GiB virtual cards: quarvel-cli against the same
# card built by the standard tools (sfdisk for the table, mkfs.fat --offset for the file
# system, one dd conv=notrunc,fsync per image), in the same run. Prints the time ratio and
# peak memory. A benchmark, not a test.
#   bench/make_bench.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=${2:-$(mktemp -d)}
cli="$build/cli/quarvel-cli"
[ -x "$cli" ] || { echo "build quarvel-cli first (cmake --build $build)"; exit 1; }
bash "$root/scripts/make-demo-images.sh" "$work" >/dev/null
cd "$work"

standard_tools() { # CARD SIZE_BYTES SECTORS_PER_CLUSTER
  local card=$1 size=$2 cluster=$3
  local mib=$(( (size / (255 * 63 * 512)) * (255 * 63 * 512) >> 20 ))
  local sectors=$(( (mib - 100) * 2048 ))
  printf 'label: dos\nlabel-id: 0x0001869f\nstart=204863, size=%d, type=b\n' "$sectors" | sfdisk -q "$card"
  mkfs.fat -F 32 --offset 204863 -s "$cluster" -h 204863 "$card" $((sectors / 2)) >/dev/null
  local slot
  for slot in "E5260_nbl1_for_Espresso_board_140124.bin:1" "xyref5260-spl.bin:31" "boot.bin:63" \
              "tzsw.bin:719" "QV8_main_logo.bmp:1265" "boot_ui_logo.bin:7409"; do
    dd if="data/${slot%%:*}" of="$card" bs=512 seek="${slot##*:}" conv=notrunc,fsync status=none
  done
}

measure() { # prints "seconds peak_kib"
  /usr/bin/time -f "%e %M" -o time.out "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  cat time.out
}

export -f standard_tools
for gib in 1 32; do
  size=$((gib << 30))
  rm -f q.img s.img; truncate -s "$size" q.img s.img
  read -r qt qm < <(measure "$cli" make --card q.img --profile android-qv8 --boot data/boot.bin)
  rm -f q.img; truncate -s "$size" q.img
  read -r qn qnm < <(measure "$cli" make --card q.img --profile android-qv8 --boot data/boot.bin --no-verify)
  # The same cluster size as quarvel chose, so both build the same file system.
  cluster=$("$cli" inspect --card q.img --json | sed -n 's/.*"clusterBytes": \([0-9]*\).*/\1/p')
  read -r st sm < <(measure bash -c "standard_tools s.img $size $((cluster / 512))")
  printf '%2d GiB card: quarvel %.2f s (%d KiB peak), without read-back %.2f s; standard tools %.2f s (%d KiB peak)\n' \
    "$gib" "$qt" "$qm" "$qn" "$st" "$sm"
  awk -v q="$qt" -v s="$st" -v m="$qm" 'BEGIN { printf "           time ratio quarvel/standard tools: %.2f (target <= 0.5); quarvel peak memory %.1f MiB (target <= 16)\n", (s > 0 ? q / s : 0), m / 1024 }'
done
rm -f q.img s.img time.out
