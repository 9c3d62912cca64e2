#!/usr/bin/env bash
# Writes demo boot images of our own making (synthetic bytes, nothing from any board maker)
# under DIR/data/ with the default file names and a boot image (DIR/data/boot.bin, beside the
# Bui image it brings), and a WinCE pair under DIR/wince/.
# Usage: scripts/make-demo-images.sh DIR
set -euo pipefail
dir=${1:?usage: make-demo-images.sh DIR}
mkdir -p "$dir/data" "$dir/wince"

# Deterministic pseudo-random bytes: the same demo every time.
bytes() { # bytes SIZE SEED > file
  local size=$1 seed=$2
  head -c "$size" /dev/zero | openssl enc -aes-128-ctr -nosalt -pass "pass:quarvel-demo-$seed" -pbkdf2 2>/dev/null
}

bytes 8192      bl1  > "$dir/data/E5260_nbl1_for_Espresso_board_140124.bin"
bytes 16384     bl2  > "$dir/data/xyref5260-spl.bin"
bytes 180224    tzsw > "$dir/data/tzsw.bin"
bytes 1048576   bui  > "$dir/data/boot_ui_logo.bin"
bytes 512       2nd  > "$dir/data/2ndboot.bin"
bytes 512       uhdr > "$dir/data/uboot_header.bin"
bytes 4194304   boot > "$dir/data/boot.bin"
bytes 2097152   nb0  > "$dir/wince/eboot.nb0"
bytes 1048576   mnb0 > "$dir/wince/meboot.nb0"

# The logo: a 24-bit BMP of 160 x 60 pixels, a blue card with a gold chip.
w=160 h=60 row=$((w * 3)) size=$((54 + row * h))
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
{
  printf 'BM'; le32 $size; le32 0; le32 54
  le32 40; le32 $w; le32 $h; printf '\x01\x00\x18\x00'; le32 0; le32 $((row * h)); le32 2835; le32 2835; le32 0; le32 0
  for ((y = 0; y < h; y++)); do
    line=""
    for ((x = 0; x < w; x++)); do
      if ((x > 20 && x < 50 && y > 15 && y < 45)); then line+='\x30\xc0\xe0'; else line+='\xa0\x50\x20'; fi
    done
    printf "$line"
  done
} > "$dir/data/QV8_main_logo.bmp"
echo "demo images written under $dir"
