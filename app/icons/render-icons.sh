#!/bin/sh
# Renders quarvel.svg into the PNG icons that the build embeds and installs. Run it after
# changing the SVG and commit the PNGs with it (needs rsvg-convert, Debian: librsvg2-bin).
set -eu
cd "$(dirname "$0")"
for size in 16 32 48; do
  rsvg-convert --width "$size" --height "$size" --output "quarvel-$size.png" quarvel.svg
done
