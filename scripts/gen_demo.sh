#!/usr/bin/env bash
# Regenerates the two demo tracks assets/demo/korvelin-demo-{1,2}.mp3 from the
# synthesis in scripts/gen_demo.py (needs python3 and sox with MP3 support).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
python3 "$root/scripts/gen_demo.py" "$tmp/1.wav" "$tmp/2.wav"
mkdir -p "$root/assets/demo"
for n in 1 2; do
  sox "$tmp/$n.wav" -C 96 "$root/assets/demo/korvelin-demo-$n.mp3"
done
