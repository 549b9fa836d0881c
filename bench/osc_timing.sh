#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Remote control over OSC through JACK, on a private server (dummy driver, 48 kHz, 256 frames a
# period unless BATUKA_JACK_PERIOD says otherwise): a command's effect, and steps while a client
# asks for the status 1,000 times a second.
# Usage: bench/osc_timing.sh [build] [seconds] [requests a second, 0 for the steps alone]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
export BATUKA_JACK_PERIOD=${BATUKA_JACK_PERIOD:-256}
exec "$here/../scripts/with-jack.sh" "$build/bench_osc" "${2:-10}" "${3:-1000}"
