#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Following MIDI clock, measured on a private JACK server (dummy driver, 48 kHz, 256 frames a
# period unless BATUKA_JACK_PERIOD says otherwise): a steady run and a 100 -> 130 BPM ramp.
# Usage: bench/clock_follow_timing.sh [build] [seconds] [seed]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
export BATUKA_JACK_PERIOD=${BATUKA_JACK_PERIOD:-256}
exec "$here/../scripts/with-jack.sh" "$build/bench_clock_follow" "${2:-30}" "${3:-1}"
