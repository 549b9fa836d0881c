#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Asked to end (SIGTERM, as at logout), the program ends with status 0 and keeps the rhythm and
# the settings, however the world around it broke first:
#   jack    the built-in synthesizer plays through a JACK server that is then killed;
#   ini     the settings file cannot be written;
#   box     Close's question about a failed save stands open (on a real X server).
# Usage: test_end_requests.sh BATUKA CASE
set -euo pipefail
exe=$1
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/program_ready.sh"
source "$here/x_display.sh"
dir=$(mktemp -d)
jack_pid=
XVFB_PID=
cleanup() {
  [ -n "$jack_pid" ] && kill -9 "$jack_pid" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL ($case_name): $*"; cat "$dir/out.log" 2>/dev/null; exit 1; }
cp "$exe" "$dir/batuka"
# One row, 3 beats x 4 steps at 100 beats per minute: the rhythm that must not be lost.
python3 - "$dir/song.rhy" <<'PY'
import struct, sys
row = struct.pack('<8i', *([-1] * 8)) + struct.pack('<i', 8) + b'\x08' * 28 + b'\x00' * 64
open(sys.argv[1], 'wb').write(b'RHY\0' + b'2.0\0' + bytes(8) + struct.pack('<4i', 1, 3, 4, 100) + row)
PY

end_and_check() {
  local pid=$1
  kill -TERM "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid"; fail "did not end on SIGTERM"; fi
  local rc=0
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || fail "ended with status $rc"
}

case "$case_name" in
jack)
  # A server of our own, which this test kills. JACK keeps a few server slots per machine, and a
  # killed server keeps its slot until one of the same name starts: one fixed name, so that runs
  # never use the slots up; the semaphores a killed one left are cleared while none runs.
  export JACK_DEFAULT_SERVER="bt-srv-end-$(id -u)"
  export JACK_NO_AUDIO_RESERVATION=1
  pgrep -f "jackd -n $JACK_DEFAULT_SERVER " >/dev/null 2>&1 && fail "another run of this test is using its server"
  rm -f /dev/shm/jack_sem."$(id -u)"_"$JACK_DEFAULT_SERVER"_* 2>/dev/null || true
  jackd -n "$JACK_DEFAULT_SERVER" -S --no-realtime -d dummy -r 48000 -p 256 >"$dir/jackd.log" 2>&1 &
  jack_pid=$!
  for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
  jack_lsp >/dev/null 2>&1 || fail "no JACK server"
  printf '[Synth]\nAudioDriver=jack\n[Device]\nOutput=[0]\n' >"$dir/batuka.ini"
  QT_QPA_PLATFORM=offscreen "$dir/batuka" "$dir/song.rhy" >"$dir/out.log" 2>&1 &
  pid=$!
  wait_until_ready $pid "$dir/out.log" || { kill -9 $pid 2>/dev/null; exit 1; }
  for _ in $(seq 100); do jack_lsp 2>/dev/null | grep -q '^Batuka Synthesizer:' && break; sleep 0.1; done
  jack_lsp 2>/dev/null | grep -q '^Batuka Synthesizer:' || fail "the synthesizer did not play through JACK"
  kill -9 "$jack_pid"
  wait "$jack_pid" 2>/dev/null || true
  jack_pid=
  sleep 1  # the program goes on without its server for a while, as a user's would
  kill -0 $pid 2>/dev/null || fail "the program ended with its JACK server"
  end_and_check $pid
  grep -q '^Output=\[0\]' "$dir/batuka.ini" || fail "the device settings were not saved"
  ;;
ini)
  mkdir "$dir/batuka.ini"  # a folder where the settings file should be: it cannot be written
  QT_QPA_PLATFORM=offscreen "$dir/batuka" "$dir/song.rhy" >"$dir/out.log" 2>&1 &
  pid=$!
  wait_until_ready $pid "$dir/out.log" || { kill -9 $pid 2>/dev/null; exit 1; }
  end_and_check $pid
  grep -q 'batuka.ini' "$dir/out.log" || fail "the failed settings write was not written to standard error"
  ;;
box)
  command -v xdotool >/dev/null || fail "xdotool is missing"
  mkdir "$dir/batuka.batuka"  # the last rhythm cannot be saved: Close asks what to do
  start_x
  XDG_DATA_HOME="$dir/data" QT_QPA_PLATFORM=xcb "$dir/batuka" "$dir/song.rhy" >"$dir/out.log" 2>&1 &
  pid=$!
  wait_for_window "Batuka Rhythm Generator" || fail "no main window"
  wait_until_ready $pid "$dir/out.log" || { kill -9 $pid 2>/dev/null; exit 1; }
  win=$(xdotool search --name '^Batuka Rhythm Generator$' | head -n 1)
  xdotool windowfocus --sync "$win"
  xdotool key --window "$win" ctrl+q
  wait_for_window "Error" || fail "Close did not ask about the failed save"
  end_and_check $pid
  ls "$dir/data/batuka"/batuka-rescued-*.batuka >/dev/null 2>&1 || fail "no rescue copy"
  grep -Eq '"beats": *3,' "$dir/data/batuka"/batuka-rescued-*.batuka || fail "the rescue copy is not the rhythm"
  ;;
*) fail "no such case" ;;
esac
[ "$case_name" = jack ] && { grep -Eq '"beats": *3,' "$dir/batuka.batuka" || fail "the rhythm was not saved"; }
[ "$case_name" = ini ] && { grep -Eq '"beats": *3,' "$dir/batuka.batuka" || fail "the rhythm was not saved"; }
echo ok
