#!/usr/bin/env bash
# Runs a command beside a private JACK server (dummy driver, synchronous, no real-time), so MIDI
# tests have real ports and never meet a user's own server.
set -euo pipefail
export JACK_DEFAULT_SERVER="batuka-test-$$"
export JACK_NO_AUDIO_RESERVATION=1
jackd -n "$JACK_DEFAULT_SERVER" -S --no-realtime -d dummy -r 48000 -p 64 >/dev/null 2>&1 &
jack_pid=$!
trap 'kill $jack_pid 2>/dev/null; wait $jack_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  jack_lsp >/dev/null 2>&1 && break
  sleep 0.1
done
"$@"
