#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program without a window, as a service runs it: no display at all, it plays on its own JACK
# port at once with --play, ends on SIGTERM with status 0 and keeps the rhythm it played as the
# last rhythm; a rhythm named on the command line plays instead; a damaged last rhythm is kept
# aside, not written over; OSC starts it and sets its tempo.
set -euo pipefail
exe=$1
dir=$(mktemp -d)
dump=
pid=
jack_pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  [ -n "$dump" ] && kill "$dump" 2>/dev/null
  [ -n "$jack_pid" ] && { kill "$jack_pid" 2>/dev/null; wait "$jack_pid" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT
cp "$exe" "$dir/batuka"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

fail() {
  echo "$1"
  [ -f "$dir/err.log" ] && cat "$dir/err.log"
  [ -f "$dir/jackd.log" ] && { echo "-- the test's JACK server:"; tail -n 20 "$dir/jackd.log"; }
  exit 1
}
# Whether port $1 is there. jack_lsp's whole answer is read: cut short by grep -q, its client
# would go in the middle of talking to the server.
has_port() { local ports; ports=$(jack_lsp 2>/dev/null) || return 1; grep -qx "$1" <<<"$ports"; }

# A server of our own: the program's client is called Batuka, as the programs of other tests
# running beside this one on the shared server are. One fixed name, so that runs never use up
# the machine's server slots.
export JACK_DEFAULT_SERVER="bt-srv-headless-$(id -u)"
export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
pgrep -f "jackd -n $JACK_DEFAULT_SERVER " >/dev/null 2>&1 && fail "another run of this test is using its server"
rm -f /dev/shm/jack_sem."$(id -u)"_"$JACK_DEFAULT_SERVER"_* 2>/dev/null || true
jackd -n "$JACK_DEFAULT_SERVER" -S --no-realtime -d dummy -r 48000 -p 256 >"$dir/jackd.log" 2>&1 &
jack_pid=$!
for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
jack_lsp >/dev/null 2>&1 || fail "no JACK server"
# run ARGS...: starts the program and waits until it says what it plays.
run() {
  "$dir/batuka" --headless "$@" >"$dir/err.log" 2>&1 &
  pid=$!
  for _ in $(seq 400); do
    grep -q 'patterns at' "$dir/err.log" && return 0
    kill -0 "$pid" 2>/dev/null || fail "batuka --headless ended by itself"
    sleep 0.05
  done
  fail "batuka --headless did not start"
}
# end: SIGTERM, then status 0 within 30 s (under AddressSanitizer a leak makes it 23).
end() {
  kill -TERM "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "batuka --headless did not end on SIGTERM"
  local rc=0
  wait "$pid" || rc=$?
  pid=
  [ $rc -eq 0 ] || fail "batuka --headless ended with status $rc"
}

# No device chosen: the rhythm plays on our own port alone, and no synthesizer joins the server
# (its audio client is not what this test is about).
printf '[Device]\nInput=\nOutput=\n' >"$dir/batuka.ini"

# 1. Plays at once: note-ons reach a client on our own port; the starter rhythm is kept at the end.
jack_midi_dump >"$dir/dump.log" 2>&1 &
dump=$!
run --play
for _ in $(seq 100); do has_port 'midi-monitor:input' && has_port 'Batuka:out' && break; sleep 0.1; done
jack_connect Batuka:out midi-monitor:input || fail "cannot connect to the monitor"
for _ in $(seq 200); do grep -q 'note on' "$dir/dump.log" && break; sleep 0.05; done
grep -q 'note on' "$dir/dump.log" || fail "no note played"
grep -q 'playing' "$dir/err.log" || fail "nothing said on standard error"
end
kill "$dump" 2>/dev/null || true
dump=
[ "$(grep -c '"name"' "$dir/batuka.batuka")" -ge 2 ] || fail "the starter rhythm was not kept"

# 2. A rhythm named on the command line plays instead, and is the last rhythm afterwards.
cat >"$dir/named.batuka" <<'RHYTHM'
{"format": "batuka-rhythm", "version": 2, "tempo": 137, "seed": 1,
 "kit": [{"key": 36, "loudness": 8, "mute": false}], "current": 1,
 "patterns": [{"name": "Named", "beats": 1, "stepsPerBeat": 4, "swing": 50, "humanize": {"time": 0, "velocity": 0},
               "rows": [{"length": 4, "steps": [100, 0, 0, 0]}]}]}
RHYTHM
run "$dir/named.batuka"
end
grep -q '"tempo": 137' "$dir/batuka.batuka" || fail "the named rhythm is not the last rhythm"

# 3. A damaged last rhythm is kept aside, said so, and the end's save does not write over it.
printf 'not a rhythm' >"$dir/batuka.batuka"
run
end
[ "$(cat "$dir/batuka.batuka.damaged" 2>/dev/null)" = 'not a rhythm' ] || fail "the damaged last rhythm was not kept aside"
grep -q 'batuka.batuka.damaged' "$dir/err.log" || fail "not told where the damaged rhythm went"

# 4. Started and stopped from OSC (liblo's own oscsend as the client), on the port it was given.
port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
run --osc-port "$port"
for _ in $(seq 100); do grep -q "OSC on 127.0.0.1 port $port" "$dir/err.log" && break; sleep 0.05; done
grep -q "OSC on 127.0.0.1 port $port" "$dir/err.log" || fail "not listening for OSC on port $port"
oscsend 127.0.0.1 "$port" /batuka/tempo f 133.0
oscsend 127.0.0.1 "$port" /batuka/start
for _ in $(seq 100); do grep -q '^batuka: playing$' "$dir/err.log" && break; sleep 0.05; done
grep -q '^batuka: playing$' "$dir/err.log" || fail "OSC did not start it"
end
grep -q '"tempo": 133' "$dir/batuka.batuka" || fail "the tempo sent by OSC was not kept"
echo ok
