#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Switching patterns on every bar line through a JACK port into another client, on a private JACK
# server (dummy driver, 48 kHz), one server per period: the player alternates a 4-beat and a
# 3-beat pattern at 240 BPM, and each new pattern's first step is measured against its bar line.
# Usage: bench/jack_switch.sh [build] [seconds] [periods...]   (periods: 64 256 1024)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
seconds=${2:-120}
shift $(( $# > 2 ? 2 : $# ))
periods=("$@")
[ ${#periods[@]} -gt 0 ] || periods=(64 256 1024)
for p in "${periods[@]}"; do
  echo "== $p frames: switching patterns every bar"
  BATUKA_JACK_PERIOD=$p "$here/../scripts/with-jack.sh" "$build/bench_jack_timing" "$seconds" 240 4 0 switch
done
