#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Xlib's I/O error handler path of the display-loss save (see xio_probe.cpp).
# Usage: test_xio_handler.sh XIO_PROBE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/x_display.sh"
dir=$(mktemp -d)
XVFB_PID=
trap 'if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi; rm -rf "$dir"' EXIT
start_x
rc=0
"$1" "$dir/saved" "$XVFB_PID" >"$dir/out.log" 2>&1 || rc=$?
[ "$rc" = 1 ] || { cat "$dir/out.log"; echo "FAIL: ended with $rc, not through the I/O error handler"; exit 1; }
[ "$(cat "$dir/saved" 2>/dev/null)" = saved ] || { cat "$dir/out.log"; echo "FAIL: nothing saved"; exit 1; }
grep -q "saved before Qt's handler: yes" "$dir/out.log" || { cat "$dir/out.log"; echo "FAIL: not saved by the I/O error handler"; exit 1; }
echo ok
