#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Files kept as links into another folder, and a program killed during its exit save:
#  1. a clean exit writes the links' targets and leaves the links (the first one also moves an
#     older version's .rhy last rhythm into the native file, and leaves the .rhy as it was);
#  2. SIGTERM then SIGKILL a few ms later, 40 times: the rhythm and the settings stay whole;
#  3. the next start removes the temporary files that the kills left, beside the targets too.
set -euo pipefail
source "$(dirname "$0")/program_ready.sh"
exe=$1
rounds=${BATUKA_KILL_ROUNDS:-40}
# No JACK server: a killed client would stall the shared test server for the MIDI tests.
export JACK_DEFAULT_SERVER="batuka-none-$$" JACK_NO_START_SERVER=1
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 $pid 2>/dev/null; rm -rf "$dir"' EXIT
cp "$exe" "$dir/batuka"
mkdir "$dir/synced"

# An older version's last rhythm: eight rows, each with its own instrument, loudness and marks.
python3 - "$dir/batuka.rhy" <<'PY'
import struct, sys
out = b"RHY\0" + b"2.0\0" + bytes(8) + struct.pack("<IIIi", 8, 4, 4, 100)
for r in range(8):
    inst = [-1] * 8; inst[r] = r * 5
    loud = [0x08080808] * 8; loud[r] = 1 + r
    marks = bytes((1 if (j + r) % 3 == 0 else 0) for j in range(16)) + bytes(48)
    out += struct.pack("<8i", *inst) + struct.pack("<8I", *loud) + marks
open(sys.argv[1], "wb").write(out)
PY
cp "$dir/batuka.rhy" "$dir/older.rhy"
ln -s synced/rhythm.batuka "$dir/batuka.batuka"  # not there yet: the first exit creates it
ln -s synced/settings.ini "$dir/batuka.ini"

fail() { echo "FAIL: $*"; ls -la "$dir" "$dir/synced"; exit 1; }

# Starts the program and waits until its start is done.
start() {
  QT_QPA_PLATFORM=offscreen "$dir/batuka" >>"$dir/out.log" 2>&1 &
  pid=$!
  wait_until_ready $pid "$dir/out.log" || fail "batuka did not start"
}

stop() {  # SIGTERM, then wait for the end
  kill -TERM $pid
  for _ in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
  kill -0 $pid 2>/dev/null && fail "batuka did not end on SIGTERM"
  # A clean end: exit status 0 (under AddressSanitizer a leak makes it 23).
  wait $pid || { rc=$?; cat "$dir/out.log"; pid=; fail "batuka ended with status $rc"; }
  pid=
}

whole() {
  [ -L "$dir/batuka.batuka" ] && [ -L "$dir/batuka.ini" ] || fail "a link was replaced by a file ($1)"
  cmp -s "$dir/synced/rhythm.batuka" "$dir/expected.batuka" || fail "the rhythm changed ($1)"
  cmp -s "$dir/batuka.rhy" "$dir/older.rhy" || fail "the older last rhythm changed ($1)"
  cmp -s "$dir/synced/settings.ini" "$dir/expected.ini" || fail "the settings changed ($1)"
}

start
stop
[ -f "$dir/synced/settings.ini" ] || fail "the settings were not written through the link"
grep -q '^\[Device\]' "$dir/synced/settings.ini" || fail "no device settings"
grep -Eq '"tempo": *100,' "$dir/synced/rhythm.batuka" || fail "the older last rhythm was not moved into the native one"
cp "$dir/synced/rhythm.batuka" "$dir/expected.batuka"
cp "$dir/synced/settings.ini" "$dir/expected.ini"
inode_before=$(stat -c %i "$dir/synced/rhythm.batuka")
start
stop
[ "$(stat -c %i "$dir/synced/rhythm.batuka")" != "$inode_before" ] || fail "the rhythm's target was not written"
whole "clean exit"

left=0
for i in $(seq "$rounds"); do
  start
  kill -TERM $pid
  sleep "0.00$((i % 10))"
  kill -KILL $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  pid=
  whole "kill $i"
  left=$((left + $(find "$dir" -name '.batuka-*' | wc -l)))
done

# One that a kill surely left, beside a target and beside the program.
touch "$dir/synced/.batuka-AbC123" "$dir/.batuka-XyZ789"
start
for _ in $(seq 200); do
  leftover=$(find "$dir" -name '.batuka-*')
  [ -z "$leftover" ] && break
  sleep 0.05
done
[ -z "$leftover" ] || fail "temporary files remain after the start: $leftover"
stop
whole "last exit"
echo "ok: $rounds kills, $left temporary files seen between them, none after the next start"
