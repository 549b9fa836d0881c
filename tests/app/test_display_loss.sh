#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program, started on a real X server with a rhythm named on its command line, keeps its
# session when that server goes away under it: the last rhythm (the named one) and the settings
# are written beside the executable. Its window title is its own caption, with no " — Batuka".
# Usage: test_display_loss.sh BATUKA
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/x_display.sh"
dir=$(mktemp -d)
XVFB_PID=
trap 'if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi; rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; cat "$dir/out.log" 2>/dev/null; exit 1; }
cp "$exe" "$dir/batuka"
# One row, 3 beats x 4 steps at 100 beats per minute.
python3 - "$dir/song.rhy" <<'PY'
import struct, sys
row = struct.pack('<8i', *([-1] * 8)) + struct.pack('<i', 8) + b'\x08' * 28 + b'\x00' * 64
open(sys.argv[1], 'wb').write(b'RHY\0' + b'2.0\0' + bytes(8) + struct.pack('<4i', 1, 3, 4, 100) + row)
PY

start_x
QT_QPA_PLATFORM=xcb "$dir/batuka" "$dir/song.rhy" >"$dir/out.log" 2>&1 &
pid=$!
wait_for_window "Batuka Rhythm Generator" || fail "no main window of that exact title"
kill "$XVFB_PID"
wait "$XVFB_PID" 2>/dev/null || true
XVFB_PID=
wait_for_end $pid || { kill -9 $pid; fail "the program outlived its display"; }
wait $pid || true

[ -f "$dir/batuka.batuka" ] || fail "no last rhythm saved when the display went away"
grep -Eq '"beats": *3,' "$dir/batuka.batuka" || fail "the last rhythm is not the named one"
grep -Eq '"tempo": *100,' "$dir/batuka.batuka" || fail "the last rhythm is not the named one"
grep -q '^\[Device\]' "$dir/batuka.ini" || fail "no settings saved when the display went away"
# Its JACK clients left the server on the way out: one that just vanishes holds every other
# client of the server up for seconds.
if [ -n "${JACK_DEFAULT_SERVER:-}" ]; then
  rc=0
  timeout 2 jack_lsp >/dev/null 2>&1 || rc=$?
  [ "$rc" != 124 ] || fail "the JACK server stalls after the program ended"
fi
echo ok
