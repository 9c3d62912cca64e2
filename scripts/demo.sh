#!/usr/bin/env bash
# The main job on a fresh machine: installs what is needed, builds quarvel, writes demo images
# of our own making, makes a 1 GiB virtual card for the android-qv8 profile and inspects it.
# Everything lands under ./demo/ (the card image: demo/card.img).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target quarvel-cli

demo="$root/demo"
bash "$root/scripts/make-demo-images.sh" "$demo"
rm -f "$demo/card.img"
cd "$demo"
echo "+ quarvel-cli make --card card.img --create 1GiB --profile android-qv8 --boot data/boot.bin"
"$root/build/cli/quarvel-cli" make --card card.img --create 1GiB --profile android-qv8 --boot data/boot.bin
echo "+ quarvel-cli inspect --card card.img --profile android-qv8"
"$root/build/cli/quarvel-cli" inspect --card card.img --profile android-qv8
