#!/bin/sh
# Saves a picture of the dialog as it opens, for the README: runs the built `quarvel`
# offscreen with --screenshot, which grabs the window once it is shown and ends.
# Usage: scripts/screenshot-dialog.sh [BUILD_DIR] [OUTPUT_PNG]
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
output="${2:-$root/docs/dialog.png}"
binary="$build/app/quarvel"
if [ ! -x "$binary" ]; then
  echo "screenshot-dialog.sh: no $binary; build the dialog first (QUARVEL_BUILD_DIALOG=ON)" >&2
  exit 1
fi
mkdir -p "$(dirname "$output")"
case "$output" in /*) ;; *) output="$PWD/$output" ;; esac
# Started from the repository root, as an operator would start it beside its data folder.
cd "$root"
QT_QPA_PLATFORM=offscreen "$binary" --screenshot "$output"
echo "wrote $output"
