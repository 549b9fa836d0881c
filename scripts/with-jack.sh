#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command beside a private JACK server (dummy driver, synchronous, no real-time), so MIDI
# tests have real ports and never meet a user's own server. Fails when no server comes up.
#
# JACK keeps a few server slots per machine, and a killed server keeps its slot until a server of
# the same name starts again. So the names come from a small fixed pool: a name whose server is
# gone is taken over (which frees its slot), a name in use is passed by.
# BATUKA_JACK_PERIOD sets the server's frames per period (64 by default).
set -euo pipefail
period=${BATUKA_JACK_PERIOD:-64}
export JACK_NO_AUDIO_RESERVATION=1
export JACK_NO_START_SERVER=1  # nothing here may start a server of its own
jack_pid=
trap '[ -n "$jack_pid" ] && { kill $jack_pid 2>/dev/null; wait $jack_pid 2>/dev/null || true; }' EXIT

# Starts a server called $1; true once it answers, false when it ended or stayed silent.
start_server() {
  local log
  log=$(mktemp)
  JACK_DEFAULT_SERVER=$1 jackd -n "$1" -S --no-realtime -d dummy -r 48000 -p "$period" >"$log" 2>&1 &
  jack_pid=$!
  for _ in $(seq 100); do
    if ! kill -0 $jack_pid 2>/dev/null; then
      wait $jack_pid 2>/dev/null || true
      jack_pid=
      last_log=$(tail -n 3 "$log")
      rm -f "$log"
      return 1
    fi
    # Our own server answers only while our jackd lives; someone else's of the same name makes
    # ours end, which the next round sees.
    if JACK_DEFAULT_SERVER=$1 jack_lsp >/dev/null 2>&1 && sleep 0.05 && kill -0 $jack_pid 2>/dev/null; then
      rm -f "$log"
      return 0
    fi
    sleep 0.1
  done
  last_log=$(tail -n 3 "$log")
  rm -f "$log"
  kill $jack_pid 2>/dev/null
  wait $jack_pid 2>/dev/null || true
  jack_pid=
  return 1
}

# Semaphores that test servers left when they ended under their clients make the next server of
# that name unusable for a new client: gone with them while no such server runs.
if ! pgrep -f "jackd -n (bt-srv|deadtest)" >/dev/null 2>&1; then
  rm -f /dev/shm/jack_sem."$(id -u)"_bt-srv-* /dev/shm/jack_sem."$(id -u)"_deadtest-* 2>/dev/null || true
fi

last_log=
for slot in 1 2 3 4 5 6 7 8; do
  name="batuka-test-$(id -u)-$slot"
  # A live server of that name belongs to another run.
  JACK_DEFAULT_SERVER=$name jack_lsp >/dev/null 2>&1 && continue
  if start_server "$name"; then
    export JACK_DEFAULT_SERVER=$name
    "$@"
    exit $?
  fi
done
echo "with-jack.sh: no private JACK server came up; the last attempt said:" >&2
echo "$last_log" >&2
exit 1
