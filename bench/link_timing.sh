#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Following an Ableton Link session through JACK, in a network namespace of its own (Link's
# multicast stays on loopback) beside a private server (dummy driver, 48 kHz, 256 frames a period
# unless BATUKA_JACK_PERIOD says otherwise): each step against the session's beats while a peer
# changes the tempo every 8 bars.
# Usage: bench/link_timing.sh [build] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
export BATUKA_JACK_PERIOD=${BATUKA_JACK_PERIOD:-256}
exec "$here/../scripts/in-netns.sh" "$here/../scripts/with-jack.sh" "$build/bench_link" "${2:-40}"
