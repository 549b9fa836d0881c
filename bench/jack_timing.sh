#!/usr/bin/env bash
# Notes through a JACK port into another client, on a private JACK server (dummy driver, 48 kHz,
# 64 frames a period): the reference sender first (what the server and its driver contribute),
# then the program idle, with one core busy, and with its window thread blocked 500 ms a second.
# Usage: bench/jack_timing.sh [build] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
export JACK_DEFAULT_SERVER="batuka-bench-$$"
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 64 >/dev/null 2>&1 &
jack_pid=$!
busy=
trap 'kill $jack_pid 2>/dev/null || true; [ -n "$busy" ] && kill $busy 2>/dev/null || true' EXIT
for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
echo "== reference sender"; "$build/bench_jack_timing" "$seconds" 120 4 0 reference
echo "== program, idle"; "$build/bench_jack_timing" "$seconds" 120 4
echo "== program, window blocked 500 ms each second"; "$build/bench_jack_timing" "$seconds" 120 4 500
stress-ng --cpu 1 --quiet &
busy=$!
echo "== reference sender, one core busy"; "$build/bench_jack_timing" "$seconds" 120 4 0 reference
echo "== program, one core busy"; "$build/bench_jack_timing" "$seconds" 120 4
