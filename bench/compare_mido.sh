#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Reads the same large MIDI file with our reader and with python3-mido; prints both times and the ratio.
set -euo pipefail
build=${1:-build}
file=$(mktemp --suffix=.mid)
trap 'rm -f "$file"' EXIT
"$build/bench_midifile" --write-big "$file"
ours=$("$build/bench_midifile" --read "$file")
theirs=$(/usr/bin/python3 -c '
import sys, time, mido
t0 = time.perf_counter(); mido.MidiFile(sys.argv[1]); print(time.perf_counter() - t0)' "$file")
size=$(stat -c %s "$file")
echo "file: $size bytes"
echo "ours:  ${ours} s"
echo "mido:  ${theirs} s"
python3 -c "print(f'mido / ours = {float(\"$theirs\") / float(\"$ours\"):.1f}')"
