#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Batuka without a window in a Link session with LinkHut (Ableton's own example peer, which none
# of us wrote): each sees the other, a tempo change on either side reaches the other, LinkHut's
# start starts Batuka and Batuka's stop stops LinkHut. Run inside scripts/in-netns.sh, so that no
# Link packet leaves the machine. LinkHut plays its click through JACK: a server of our own.
set -euo pipefail
exe=$1
[ "${BATUKA_IN_NETNS:-}" = 1 ] || { echo "run me through scripts/in-netns.sh"; exit 1; }
dir=$(mktemp -d)
pid=
hut=
jack_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  [ -n "$hut" ] && kill -9 "$hut" 2>/dev/null
  [ -n "$jack_pid" ] && { kill "$jack_pid" 2>/dev/null; wait "$jack_pid" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT
cp "$exe" "$dir/batuka"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

fail() {
  echo "$1"
  [ -f "$dir/err.log" ] && { echo "-- batuka:"; cat "$dir/err.log"; }
  [ -f "$dir/hut.log" ] && { echo "-- LinkHut, last:"; hut_line; }
  exit 1
}

export JACK_DEFAULT_SERVER="bt-srv-link-$(id -u)"
export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
pgrep -f "jackd -n $JACK_DEFAULT_SERVER " >/dev/null 2>&1 && fail "another run of this test is using its server"
rm -f /dev/shm/jack_sem."$(id -u)"_"$JACK_DEFAULT_SERVER"_* 2>/dev/null || true
jackd -n "$JACK_DEFAULT_SERVER" -S --no-realtime -d dummy -r 48000 -p 256 >"$dir/jackd.log" 2>&1 &
jack_pid=$!
for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
jack_lsp >/dev/null 2>&1 || fail "no JACK server"

# LinkHut reads keys from its standard input and rewrites one status line ten times a second:
# enabled | peers | quantum | start stop sync [playing] | tempo | beats | metro.
mkfifo "$dir/keys"
LinkHut <"$dir/keys" >"$dir/hut.log" 2>&1 &
hut=$!
exec 3>"$dir/keys"
key() { printf '%s' "$1" >&3; }
hut_line() { tr '\r' '\n' <"$dir/hut.log" | grep '|' | grep -v 'enabled |' | tail -n 1; }
hut_field() { hut_line | awk -F'|' -v f="$1" '{ gsub(/ /, "", $f); print $f }'; }
# until CMD...: true once CMD holds, within 10 s.
until_true() {
  local end=$((SECONDS + 10))
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.05; done
  return 1
}

# The status of Batuka, asked over OSC: the "tempo" and "playing" of its JSON answer.
status() {
  python3 - "$port" "$1" <<'PY'
import json, socket, sys
def pad(b): return b + b"\0" * (4 - len(b) % 4)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.sendto(pad(b"/batuka/status") + pad(b","), ("127.0.0.1", int(sys.argv[1])))
data = s.recv(65536)
start = data.index(b",s") + 4
body = data[start:data.index(b"\0", start)]
print(json.loads(body)[sys.argv[2]])
PY
}

port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[Device]\nInput=\nOutput=\n[Sync]\nLink=1\n' >"$dir/batuka.ini"
"$dir/batuka" --headless --osc-port "$port" >"$dir/err.log" 2>&1 &
pid=$!
until_true grep -q "OSC on 127.0.0.1 port $port" "$dir/err.log" || fail "batuka --headless did not start"

key a  # Link on
key s  # start and stop shared
peers_one() { [ "$(hut_field 2)" = 1 ]; }
until_true peers_one || fail "LinkHut does not see Batuka"

# LinkHut's tempo up by three: Batuka shows it.
sleep 0.3
base=$(hut_field 5)
# LinkHut applies a tempo in its next audio cycle and reads the last one for the next key.
for _ in 1 2 3; do key e; sleep 0.3; done
want=$(python3 -c "print(round($base) + 3)")
tempo_is() { [ "$(status tempo)" = "$1" ]; }
until_true tempo_is "$want" || fail "Batuka did not take LinkHut's tempo $want (it shows $(status tempo))"
# Batuka's tempo set over OSC: LinkHut plays it.
python3 - "$port" <<'PY'
import socket, struct, sys
def pad(b): return b + b"\0" * (4 - len(b) % 4)
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(pad(b"/batuka/tempo") + pad(b",i") + struct.pack(">i", 97), ("127.0.0.1", int(sys.argv[1])))
PY
hut_tempo_97() { [ "$(hut_field 5)" = 97.00 ]; }
until_true hut_tempo_97 || fail "LinkHut did not take Batuka's tempo 97"

# LinkHut starts: Batuka plays. Batuka stops: LinkHut stops.
key ' '
playing_is() { [ "$(status playing)" = "$1" ]; }
until_true playing_is True || fail "LinkHut's start did not start Batuka"
python3 - "$port" <<'PY'
import socket, sys
def pad(b): return b + b"\0" * (4 - len(b) % 4)
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(pad(b"/batuka/stop") + pad(b","), ("127.0.0.1", int(sys.argv[1])))
PY
hut_stopped() { hut_field 4 | grep -q stopped; }
until_true hut_stopped || fail "Batuka's stop did not stop LinkHut"

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=
[ $rc -eq 0 ] || fail "batuka --headless ended with status $rc"
key q
echo ok
