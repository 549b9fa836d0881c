#!/usr/bin/env bash
# Runs the JACK timing benchmark idle and with one core kept busy, on a private JACK server
# (dummy driver, 48 kHz, 64 frames a period). Usage: bench/jack_timing.sh [build] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
export JACK_DEFAULT_SERVER="batuka-bench-$$"
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 64 >/dev/null 2>&1 &
jack_pid=$!
trap 'kill $jack_pid 2>/dev/null || true; [ -n "${busy:-}" ] && kill $busy 2>/dev/null || true' EXIT
sleep 1
echo "== idle"
"$build/bench_jack_timing" "$seconds" 120 4
echo "== one core busy"
( while :; do :; done ) &
busy=$!
"$build/bench_jack_timing" "$seconds" 120 4
