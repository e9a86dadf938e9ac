#!/usr/bin/env bash
# Runs the program's own self test and fails unless it passed completely.
set -uo pipefail
bin=${1:-build/korvelin}
out=$("$bin" --selftest)
rc=$?
printf '%s\n' "$out"
if [ $rc -ne 0 ] || ! grep -q "ALLES IN ORDNUNG" <<<"$out"; then
  echo "self test failed (exit $rc)" >&2
  exit 1
fi
