#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not installed yet
# (apt-get update once first). Safe to run again: with everything present it does nothing.
# Usage: scripts/apt-install.sh NAME PACKAGE...   (NAME prefixes the messages)
set -euo pipefail
name=$1
shift
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "$name: everything is installed"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$name: missing packages: ${missing[*]}; run this script as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
