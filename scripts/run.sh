#!/usr/bin/env bash
# Installs what is missing, builds Korvelin and opens its window on the
# desktop (arguments go to the program: files for deck A and deck B).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No desktop session found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
fi
status=0
./build/korvelin "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "Korvelin ended with status $status; its log is in ${XDG_CONFIG_HOME:-$HOME/.config}/Korvelin/." >&2
fi
exit "$status"
