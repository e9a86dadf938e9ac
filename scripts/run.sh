#!/usr/bin/env bash
# Installs what building and running need, builds the program alone (no tests,
# no benchmarks) and opens its window on the desktop (arguments go to the
# program: files for deck A and deck B).
# The build has a folder of its own, build-run/ (KRVL_RUN_BUILD_DIR to change),
# so it never switches off the tests that scripts/test.sh builds in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
dir=${KRVL_RUN_BUILD_DIR:-build-run}
bash scripts/build.sh "$dir" -DKRVL_BUILD_TESTS=OFF -DKRVL_BUILD_BENCH=OFF
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No desktop session found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
fi
status=0
"$dir/korvelin" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "Korvelin ended with status $status; its log is in ${XDG_CONFIG_HOME:-$HOME/.config}/Korvelin/." >&2
fi
exit "$status"
