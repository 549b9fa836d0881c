#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Start-up time and memory of the program with each SoundFont given: the time from starting the
# process to its main window being mapped, and its resident memory (VmRSS, and PSS from
# smaps_rollup) a few seconds later, when the synthesizer has read its samples. Each SoundFont is
# run several times; a copy of the program in a folder of its own keeps its settings beside it
# ([Synth] SoundFont=..., AudioDriver=jack), so the user's settings are left alone.
#
#   scripts/with-jack.sh xvfb-run -a bench/startup_memory.sh build \
#       /usr/share/sounds/sf2/TimGM6mb.sf2 /usr/share/sounds/sf2/FluidR3_GM.sf2
#
# BATUKA_BENCH_RUNS sets the runs per SoundFont (5), BATUKA_BENCH_SETTLE the seconds before the
# memory is read (3).
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR SOUNDFONT...}
shift
runs=${BATUKA_BENCH_RUNS:-5}
settle=${BATUKA_BENCH_SETTLE:-3}
[ -n "${DISPLAY:-}" ] || { echo "needs a display (run under xvfb-run)"; exit 1; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

for sf in "$@"; do
  times=() rss=() pss=()
  for _ in $(seq "$runs"); do
    dir=$(mktemp -d)
    cp "$build/batuka" "$dir/"
    printf '[Synth]\nSoundFont=%s\nAudioDriver=jack\n' "$sf" >"$dir/batuka.ini"
    t0=$(now_ms)
    "$dir/batuka" >"$dir/log" 2>&1 &
    pid=$!
    if ! timeout 30 xdotool search --sync --onlyvisible --pid "$pid" >/dev/null 2>&1; then
      echo "no window within 30 s"; cat "$dir/log"; kill "$pid" 2>/dev/null || true; exit 1
    fi
    t1=$(now_ms)
    sleep "$settle"
    rss+=("$(awk '/^VmRSS:/ {print int($2 / 1024)}' /proc/$pid/status)")
    pss+=("$(awk '/^Pss:/ {print int($2 / 1024)}' /proc/$pid/smaps_rollup)")
    times+=("$((t1 - t0))")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    rm -rf "$dir"
  done
  printf '%s\n  window mapped after (ms): %s\n  VmRSS (MB): %s\n  PSS (MB): %s\n' "$(basename "$sf")" "${times[*]}" "${rss[*]}" "${pss[*]}"
done
