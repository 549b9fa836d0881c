#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads a WAV file with Python's own wave module and prints its format and the frames where
sounds start: the first frame above a threshold after a stretch below it."""
import array
import sys
import wave

THRESHOLD = 300   # of 32767
QUIET = 512       # frames below the threshold before an onset counts

with wave.open(sys.argv[1], "rb") as w:
    channels, width, rate, frames = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
    data = array.array("h", w.readframes(frames))
if sys.byteorder == "big":
    data.byteswap()

onsets, last_loud = [], -QUIET - 1
for f in range(len(data) // channels):
    if max(abs(data[f * channels + c]) for c in range(channels)) > THRESHOLD:
        if f - last_loud > QUIET:
            onsets.append(f)
        last_loud = f
print("channels", channels)
print("width", width)
print("rate", rate)
print("frames", frames)
print("onsets", *onsets)
