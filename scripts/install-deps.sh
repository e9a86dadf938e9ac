#!/usr/bin/env bash
# Installs the Debian packages Korvelin needs, for one purpose:
#   install-deps.sh run    what building and running the program need
#   install-deps.sh test   that, plus what the tests and benchmarks add (default)
# Only what is missing is installed, so a second run is quick.
set -euo pipefail

# Building and running the program.
RUN_PKGS=(
  # toolchain
  build-essential g++ cmake pkg-config git
  # libraries the program links
  libsdl2-dev libcairo2-dev libpango1.0-dev libglib2.0-dev
  libsndfile1-dev libmpg123-dev libsodium-dev libpulse-dev
  # fonts for every script of the interface languages
  fonts-dejavu-core fonts-noto-core fonts-noto-cjk
)

# What the tests and benchmarks add. The demo tracks are committed, so sox
# (scripts/gen_demo.sh) is needed only to make them anew.
TEST_PKGS=(
  # test and benchmark frameworks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # locale sources: a test builds a comma-decimal locale with localedef
  locales
  # headless tests: virtual X server, session bus, fake mail portal
  xvfb xauth dbus dbus-x11 python3 python3-gi gir1.2-glib-2.0
  # window tests: pointer and keys, window properties, screenshots
  xdotool x11-utils x11-apps
  # reference tools the benchmarks compare against; sox also makes the demo tracks
  sox libsox-fmt-mp3 ffmpeg aubio-tools
  # sound server for device tests
  pulseaudio pulseaudio-utils
)

case "${1:-test}" in
  run) PKGS=("${RUN_PKGS[@]}") ;;
  test) PKGS=("${RUN_PKGS[@]}" "${TEST_PKGS[@]}") ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

# Sets missing to the packages of PKGS that are not installed.
find_missing() {
  missing=()
  local p
  for p in "${PKGS[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
}

find_missing
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "$0: not root and no sudo; as root, run: apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# One source that cannot be read (a fresh install still lists its
# installation disc) fails the update, yet the lists of the others are fresh.
if ! $SUDO apt-get update -qq; then
  echo "$0: warning: apt-get update failed; installing from the package lists as they are" >&2
fi
if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  find_missing
  echo "$0: apt-get install failed; still missing: ${missing[*]:-none}" >&2
  exit 1
fi
