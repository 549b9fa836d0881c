#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Step lateness inside the program (due time to the hand-over to the output) and CPU while
# playing 16ths at 120 BPM: idle, with one core busy, and with the window thread blocked 500 ms
# once a second. Usage: bench/engine_timing.sh [build] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-30}
busy=
trap '[ -n "$busy" ] && kill $busy 2>/dev/null || true' EXIT
echo "== idle"; "$build/bench_clock" "$seconds" 120 4
echo "== window blocked 500 ms each second"; "$build/bench_clock" "$seconds" 120 4 500
stress-ng --cpu 1 --quiet &
busy=$!
echo "== one core busy (stress-ng --cpu 1)"; "$build/bench_clock" "$seconds" 120 4
