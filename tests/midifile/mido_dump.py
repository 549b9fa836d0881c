# SPDX-License-Identifier: GPL-3.0-or-later
"""Prints every message of a MIDI file as read by mido: track, absolute tick, then the message."""
import sys

import mido

mid = mido.MidiFile(sys.argv[1])
print(f"type {mid.type} ticks {mid.ticks_per_beat} tracks {len(mid.tracks)}")
for n, track in enumerate(mid.tracks):
    now = 0
    for msg in track:
        now += msg.time
        if msg.is_meta:
            fields = {k: v for k, v in vars(msg).items() if k not in ("type", "time")}
            print(n, now, msg.type, " ".join(f"{k}={fields[k]}" for k in sorted(fields)))
        else:
            print(n, now, " ".join(f"{b:02X}" for b in msg.bytes()))
