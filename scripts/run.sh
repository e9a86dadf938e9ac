#!/usr/bin/env bash
# Installs what is missing, builds Korvelin and starts it (arguments go to the program).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
exec ./build/korvelin "$@"
