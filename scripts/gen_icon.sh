#!/usr/bin/env bash
# Regenerates the embedded program icon ui/data/icon_data.{h,cpp} from the
# drawing in scripts/gen_icon.cpp. Pass a file name to also get the PNG.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -O1 -o "$tmp/gen_icon" "$root/scripts/gen_icon.cpp" $(pkg-config --cflags --libs cairo)
"$tmp/gen_icon" "$root/ui/data/icon_data.h" "$root/ui/data/icon_data.cpp" "$@"
