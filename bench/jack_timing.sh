#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Steps and MIDI clocks through a JACK port into another client, on a private JACK server (dummy
# driver, 48 kHz), one server per period: at each period the reference sender first (what the
# server and its driver contribute), then the program, straight and swung with ratchets. Then,
# at the last period, the program with its window thread blocked 500 ms a second, and both again
# with one core busy.
# Usage: bench/jack_timing.sh [build] [seconds] [periods...]   (periods: 64 256 1024 2048)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
seconds=${2:-60}
shift $(( $# > 2 ? 2 : $# ))
periods=("$@")
[ ${#periods[@]} -gt 0 ] || periods=(64 256 1024 2048)
run() { BATUKA_JACK_PERIOD=$1 "$here/../scripts/with-jack.sh" "$build/bench_jack_timing" "$seconds" 120 4 "${@:2}"; }
busy=
trap '[ -n "$busy" ] && kill $busy 2>/dev/null || true' EXIT
for p in "${periods[@]}"; do
  echo "== $p frames: reference sender"; run "$p" 0 reference
  echo "== $p frames: program"; run "$p"
  echo "== $p frames: program, swing 66 % and ratchets"; run "$p" 0 swing
done
last=${periods[-1]}
echo "== $last frames: program, window blocked 500 ms each second"; run "$last" 500
( while :; do :; done ) &
busy=$!
echo "== $last frames: reference sender, one core busy"; run "$last" 0 reference
echo "== $last frames: program, one core busy"; run "$last"
