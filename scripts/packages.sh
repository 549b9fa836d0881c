#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages that are missing, and nothing when all are there.
# Usage: scripts/packages.sh run|test
set -euo pipefail

run_pkgs=(cmake ninja-build g++ pkg-config qt6-base-dev libfluidsynth-dev
          timgm6mb-soundfont libjack-jackd2-dev libasound2-dev fonts-dejavu-core qt6-qpa-plugins
          liblo-dev ableton-link-dev libasio-dev)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev jackd2 xvfb xauth python3 python3-mido
           clang libclang-rt-14-dev desktop-file-utils appstream shared-mime-info x11-utils groff-base
           xdotool liblo-tools ableton-link-utils iproute2)

want=("${run_pkgs[@]}")
[ "${1:-run}" = test ] && want+=("${test_pkgs[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
