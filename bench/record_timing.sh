#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Recording from a pad and the metronome's click through JACK, on a private server (dummy driver,
# 48 kHz, 256 frames a period unless BATUKA_JACK_PERIOD says otherwise).
# Usage: bench/record_timing.sh [build] [bars]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
export BATUKA_JACK_PERIOD=${BATUKA_JACK_PERIOD:-256}
exec "$here/../scripts/with-jack.sh" "$build/bench_record" "${2:-16}"
