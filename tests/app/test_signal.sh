#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program, started as a user starts it, ends on SIGTERM like the Close command: the last
# rhythm and the settings are written beside the executable.
set -euo pipefail
source "$(dirname "$0")/program_ready.sh"
exe=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$exe" "$dir/batuka"
cp "$(dirname "$exe")/de_DE.lng" "$dir/" 2>/dev/null || true
QT_QPA_PLATFORM=offscreen "$dir/batuka" >"$dir/out.log" 2>&1 &
pid=$!
wait_until_ready $pid "$dir/out.log" || { kill -9 $pid 2>/dev/null; exit 1; }
kill -TERM $pid
for _ in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $pid 2>/dev/null; then echo "batuka did not end on SIGTERM"; kill -9 $pid; exit 1; fi
# A clean end: exit status 0 (under AddressSanitizer a leak makes it 23).
wait $pid || { rc=$?; echo "batuka ended with status $rc"; cat "$dir/out.log"; exit 1; }
grep -q '"format": *"batuka-rhythm"' "$dir/batuka.batuka" || { echo "no last rhythm written"; ls -la "$dir"; exit 1; }
grep -q '^\[Device\]' "$dir/batuka.ini" || { echo "no settings written"; exit 1; }
grep -q '^Output=\[0\]' "$dir/batuka.ini" || { echo "device 0 not remembered"; cat "$dir/batuka.ini"; exit 1; }
echo ok
