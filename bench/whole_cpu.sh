#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# CPU of the whole program as a user runs it (the built `batuka`, its window on xvfb-run),
# playing through JACK at 256 frames a period into a capture client, against a minimal JACK client
# sending the same notes; both measured from /proc/<pid>/stat (utime + stime) over the same
# playing period, on one private JACK server (scripts/with-jack.sh, dummy driver, 48 kHz).
# The program runs from a copy beside its own settings and rhythm (one row, every step marked)
# and is started by a note it has learned as its Start/Stop control.
# Usage: bench/whole_cpu.sh [build] [seconds] [speed] [steps]   (WHOLE_CPU_PERF=FILE: a perf record too)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
seconds=${2:-60}
speed=${3:-120}
steps=${4:-4}
if [ -z "${WHOLE_CPU_INNER:-}" ]; then
  WHOLE_CPU_INNER=1 BATUKA_JACK_PERIOD=${BATUKA_JACK_PERIOD:-256} exec "$here/../scripts/with-jack.sh" "$0" "$build" "$seconds" "$speed" "$steps"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }  # clock ticks
# Each thread's ticks, as "tid name ticks" lines.
threads() { for t in /proc/"$1"/task/*; do echo "${t##*/} $(tr ' ' _ <"$t/comm") $(cpu "$1/task/${t##*/}")"; done 2>/dev/null; }
hz=$(getconf CLK_TCK)
wait_port() { for _ in $(seq 100); do jack_lsp 2>/dev/null | grep -qx "$1" && return 0; sleep 0.1; done; echo "no port $1" >&2; return 1; }
step_ms=$(awk -v s="$speed" -v k="$steps" 'BEGIN { print 60000 / s / k }')

"$build/bench_jack_peer" peer >"$work/peer.out" &
peer=$!
pids+=("$peer")
wait_port bench-peer:capture

# The reference: a note-on and a note-off each step, nothing else. Measured before and after the
# program, so that a machine whose load drifts meanwhile weighs on both alike.
reference() {
  "$build/bench_jack_peer" send "$step_ms" bench-peer:capture &
  local sender=$!
  pids+=("$sender")
  sleep 1
  local c0 p0 c1 p1
  c0=$(cpu "$sender")
  p0=$(cpu "$peer")
  sleep "$seconds"
  c1=$(cpu "$sender")
  p1=$(cpu "$peer")
  kill "$sender"
  wait "$sender" 2>/dev/null || true
  echo "$(( c1 - c0 )) $(( p1 - p0 ))"
}
read -r ref1 peer_ref1 < <(reference)

# The program: its settings and rhythm beside a copy of it.
cp "$build/batuka" "$work/batuka"
"$build/bench_jack_peer" rhythm "$work/batuka.batuka" "$steps" "$speed"
cat >"$work/batuka.ini" <<'EOF'
[Device]
Input=
Output=
InputNames=
OutputNames=[-]"bench-peer:capture"
[Control]
StartStop=note:10:36
EOF
if jack_lsp 2>/dev/null | grep -q '^Batuka:'; then echo "another Batuka is on this server" >&2; exit 1; fi
(cd "$work" && exec xvfb-run -a -s "-screen 0 1280x1024x24" "$work/batuka" >"$work/batuka.log" 2>&1) &
pids+=($!)
wait_port Batuka:in
prog=
for _ in $(seq 50); do prog=$(pgrep -xf "$work/batuka" || true); [ -n "$prog" ] && break; sleep 0.1; done
[ -n "$prog" ] || { echo "the program did not start" >&2; cat "$work/batuka.log" >&2; exit 1; }
pids+=("$prog")  # xvfb-run alone would leave it running, and it would join the next such server
jack_connect bench-peer:out Batuka:in
sleep 1
kill -USR1 "$peer"  # Start
sleep 1
jack_disconnect bench-peer:out Batuka:in  # as the reference: one connection, nothing coming in
sleep 1
c0=$(cpu "$prog")
p0=$(cpu "$peer")
kill -USR2 "$peer"
threads "$prog" >"$work/threads0"
if [ -n "${WHOLE_CPU_PERF:-}" ]; then  # where perf records the program's calls meanwhile
  perf record -q -F 1999 --call-graph dwarf,16384 -p "$prog" -o "$WHOLE_CPU_PERF" -- sleep "$seconds" 2>/dev/null
else
  sleep "$seconds"
fi
c1=$(cpu "$prog")
p1=$(cpu "$peer")
kill -USR2 "$peer"
threads "$prog" >"$work/threads1"
kill "$prog"
for _ in $(seq 100); do kill -0 "$prog" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$prog" 2>/dev/null; then
  echo "the program did not end on SIGTERM:" >&2
  tail -n 5 "$work/batuka.log" >&2
  exit 1
fi
read -r ref2 peer_ref2 < <(reference)
kill "$peer"
wait "$peer" || true
sleep 0.2
played=$(awk 'NR == 1 { a = $1 } NR == 2 { print $1 - a }' "$work/peer.out")
own=$(( c1 - c0 ))
peer_prog=$(( p1 - p0 ))

echo "whole program, $seconds s at $speed BPM, $steps steps a beat, 256 frames a period"
echo "note-ons from the program in its period: $played (due: $(awk -v s="$seconds" -v m="$step_ms" 'BEGIN { print int(s * 1000 / m) }'))"
awk -v r1="$ref1" -v r2="$ref2" -v p="$own" -v hz="$hz" -v s="$seconds" -v pr1="$peer_ref1" -v pr2="$peer_ref2" -v pp="$peer_prog" 'BEGIN {
  r = (r1 + r2) / 2
  printf "cpu, the capture client meanwhile (a yardstick): %.2f s, %.2f s beside the reference, %.2f s beside the program\n", pr1 / hz, pr2 / hz, pp / hz
  printf "cpu, reference sender (before and after the program: %.2f s, %.2f s): %.2f s of %d s (%.2f%% of a core)\n", r1 / hz, r2 / hz, r / hz, s, 100 * r / hz / s
  printf "cpu, program with its window: %.2f s of %d s (%.2f%% of a core)\n", p / hz, s, 100 * p / hz / s
  if (r > 0) printf "cpu ratio program / reference: %.2f\n", p / r
}'
echo "the program's threads (ticks of 1/$hz s over the period):"
awk 'NR == FNR { t0[$1] = $3; next } { printf "  %-16s %d\n", $2, $3 - t0[$1] }' "$work/threads0" "$work/threads1"
due=$(awk -v s="$seconds" -v m="$step_ms" 'BEGIN { print int(s * 1000 / m) }')
if [ "${played:-0}" -lt $(( due * 9 / 10 )) ] || [ "${played:-0}" -gt $(( due * 11 / 10 )) ]; then
  echo "the program did not play as the reference did; its output:" >&2
  tail -n 10 "$work/batuka.log" >&2
fi
