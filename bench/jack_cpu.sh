#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# CPU while playing into JACK at 256 frames a period: the program (grid, engine, hub and our JACK
# client, all their threads) against a minimal JACK MIDI client sending the same notes, one after
# the other on the same private server (dummy driver, 48 kHz), and their ratio.
# Usage: bench/jack_cpu.sh [build] [seconds] [speed] [steps]
set -euo pipefail
build=${1:-build}
seconds=${2:-30}
export JACK_DEFAULT_SERVER="batuka-cpu-$$"
export JACK_NO_START_SERVER=1
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
jack_pid=$!
trap 'kill $jack_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
"$build/bench_jack_timing" "$seconds" "${3:-120}" "${4:-4}" 0 cpu
