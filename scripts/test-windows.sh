#!/usr/bin/env bash
# The Windows build's tests, on Linux: cross-builds quarvel for Windows (x86_64 with its tests,
# i686 to show it builds), then under Wine on a virtual X server
#  - runs the core's fake-layer tests and the Windows storage layer's tests,
#  - makes a virtual card with quarvel-cli.exe for each profile and compares it byte for byte
#    with the card the Linux quarvel-cli makes from the same images and volume ID,
#  - starts quarvel.exe and takes a picture of its dialog (build-windows-x86_64/dialog.png;
#    with QUARVEL_UPDATE_SCREENSHOT=1 also docs/dialog-windows.png).
# Wine has no disks to offer: the requests on real volumes and physical drives need Windows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-windows-deps.sh"

build="$root/build-windows-x86_64"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
seconds() { date +%s; }
started=$(seconds)

# One virtual X server for everything Wine shows; ended on every way out.
display=":$((90 + RANDOM % 400))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
dialog_pid=
cleanup() {
  [ -z "$dialog_pid" ] || kill "$dialog_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true  # only this prefix's processes: ours
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY="$display"

# --- Builds ----------------------------------------------------------------------------------
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DQUARVEL_BUILD_DIALOG=ON -DQUARVEL_BUILD_TESTS=ON -DCMAKE_CROSSCOMPILING_EMULATOR=wine >/dev/null
cmake --build "$build"
bash "$root/scripts/build-windows.sh" i686 >/dev/null
echo "test-windows: i686 build done"
# The Linux quarvel-cli to compare cards with: QUARVEL_LINUX_CLI when the caller has built one.
linux_cli=${QUARVEL_LINUX_CLI:-}
if [ -z "$linux_cli" ] || [ ! -x "$linux_cli" ]; then
  linux="$root/build-windows-linux-reference"
  cmake -S "$root" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_BUILD_DIALOG=OFF \
    -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$linux" --target quarvel-cli
  linux_cli="$linux/cli/quarvel-cli"
fi
echo "test-windows: builds took $(( $(seconds) - started )) s"

# --- Wine's first start ----------------------------------------------------------------------
boot_started=$(seconds)
wineboot --init >/dev/null 2>&1
wineserver -w
echo "test-windows: wineboot took $(( $(seconds) - boot_started )) s"

# --- Unit tests ------------------------------------------------------------------------------
ctest --test-dir "$build" --output-on-failure

# --- The same card from both builds ----------------------------------------------------------
work=$(mktemp -d)
cleanup_all() { cleanup; rm -rf "$work"; }
trap cleanup_all EXIT
bash "$root/scripts/make-demo-images.sh" "$work" >/dev/null
volume_id=0x51A7C0DE
identical=0
for profile in android-qv8 android-qv3 wince-wm; do
  boot=data/boot.bin
  [ "$profile" != wince-wm ] || boot=wince/eboot.nb0
  for side in linux windows; do
    if [ "$side" = linux ]; then cli=("$linux_cli"); else cli=(wine "$build/cli/quarvel-cli.exe"); fi
    (cd "$work" && "${cli[@]}" make --card "$side-$profile.img" --create 300MiB --profile "$profile" \
      --boot "$boot" --data-dir data --volume-id "$volume_id" >/dev/null)
  done
  if cmp "$work/linux-$profile.img" "$work/windows-$profile.img"; then
    identical=$((identical + 1))
  else
    echo "test-windows: $profile: the Windows card differs from the Linux card" >&2
  fi
done

# --- The dialog ------------------------------------------------------------------------------
(cd "$work" && exec wine "$build/app/win32/quarvel.exe" --card linux-android-qv8.img) >/dev/null 2>&1 &
dialog_pid=$!
shown=0
for _ in $(seq 1 60); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"quarvel v1.15"'; then shown=1; break; fi
  sleep 1
done
picture="$build/dialog.png"
if [ "$shown" = 1 ]; then
  sleep 2  # let it paint
  xwd -silent -name "quarvel v1.15" | convert xwd:- "$picture"
  echo "test-windows: dialog picture $picture ($(identify -format '%wx%h' "$picture"))"
  if [ "${QUARVEL_UPDATE_SCREENSHOT:-0}" = 1 ]; then cp "$picture" "$root/docs/dialog-windows.png"; fi
else
  echo "test-windows: quarvel.exe showed no dialog within 60 s" >&2
fi

failed=$((3 - identical + 1 - shown))
echo "test-windows: whole run took $(( $(seconds) - started )) s"
if [ "$failed" -eq 0 ]; then
  echo "test-windows: all 4 checks passed (unit tests, 3 identical cards, the dialog)"
else
  echo "test-windows: $failed of 4 checks failed" >&2
fi
[ "$failed" -eq 0 ]
