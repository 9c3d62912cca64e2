#!/bin/sh
# Builds quarvel.ico (resource 5 of quarvel.exe) from the 32-pixel PNG icon: one icon group
# with two 32 x 32 images, 16 colours (4 bits per pixel) and 256 colours (8 bits per pixel).
# Run it after changing app/icons/quarvel-32.png and commit the .ico with it
# (needs ImageMagick and icoutils, see scripts/install-windows-deps.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# ImageMagick itself, not a stand-in earlier on the PATH.
convert=$(command -v /usr/bin/convert || command -v convert)
source_png="$here/../icons/quarvel-32.png"
# Transparent pixels stay transparent through the icon's mask; the colours are reduced apart.
"$convert" "$source_png" -background none -flatten +dither -colors 15 PNG8:"$work/16.png"
"$convert" "$source_png" -background none -flatten +dither -colors 255 PNG8:"$work/256.png"
icotool --create --bit-depth=4 "$work/16.png" --bit-depth=8 "$work/256.png" \
  --output="$here/quarvel.ico"
icotool --list "$here/quarvel.ico"
