#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, and runs every test: the normal build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, and each fuzz target briefly on its corpus.
set -euo pipefail
cd "$(dirname "$0")"
scripts/packages.sh test

jobs=$(nproc)

# The benchmarks are built by hand (README): the test command stays well within its time.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBATUKA_TESTS=ON -DBATUKA_BENCH=OFF >/dev/null
ninja -C build -j"$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBATUKA_SANITIZE=ON >/dev/null
ninja -C build-asan -j"$jobs"
# The threads that play and carry MIDI (engine, devices) under ThreadSanitizer, without the windows.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBATUKA_SANITIZE_THREAD=ON -DBATUKA_GUI=OFF >/dev/null
# Only what the list below runs: the rest of the tree gains nothing from a third build.
ninja -C build-tsan -j"$jobs" test_rhythm_core test_transport_jack test_clock_jack test_engine_jack test_mididev test_platform \
  test_player test_remote test_link
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBATUKA_FUZZ=ON >/dev/null
ninja -C build-fuzz -j"$jobs"

# MIDI integration tests talk to a private JACK server of their own.
scripts/with-jack.sh ctest --test-dir build --output-on-failure -j"$jobs"
scripts/with-jack.sh ctest --test-dir build-asan --output-on-failure -j"$jobs"
# Tests of code that runs on the engine, JACK or MIDI input threads (extend the list as they come).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  scripts/with-jack.sh ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R '^(StepClock|Engine|EngineBank|EngineJack|Timer|TransportFollower|JackTransport|Hub|Jack|JackFrames|ByteRing|Synth|DeviceFollow|TimedRelay|ClockFollower|ClockJack|MidiControls|PlayerTest|RemoteTest|LinkFollower|LinkTest)[.]'

# Fuzzing here gives the same verdict for the same commit: each target replays its committed
# corpus and then mutates from a fixed seed for a fixed number of executions, whatever the
# machine's speed. libFuzzer also learns from the values the code compares, addresses among them,
# so a target runs without address randomisation, in an empty environment, from a folder of its
# own with the same relative names everywhere. Long fuzzing with fresh seeds is scripts/fuzz.sh.
declare -A fuzz_runs=([ini]=200000 [midifile]=200000 [midiin]=150000 [rhythm]=200000 [rhythm_export]=30000 [update_descriptor]=150000 [osc]=200000 [midnam]=150000)
for target in build-fuzz/fuzz_*; do
  name=$(basename "$target")
  name=${name#fuzz_}
  runs=$(( ${fuzz_runs[$name]:-50000} * ${BATUKA_FUZZ_SCALE:-1} ))
  work=$(mktemp -d)
  mkdir "$work/new" "$work/seeds"
  [ -d fuzz/corpus/"$name" ] && cp -r fuzz/corpus/"$name"/. "$work/seeds"/
  ln -s "$PWD/$target" "$work/fuzz"
  # Seeds named in a fixed order: libFuzzer's own order would follow the directory listing.
  (cd "$work" && find seeds -type f -size +0 | LC_ALL=C sort | paste -sd, >seeds.txt)
  seeds=()
  [ -s "$work/seeds.txt" ] && seeds=(-seed_inputs=@seeds.txt)
  echo "== fuzz_$name ($runs runs)"
  # A finding is shown whole, with its input, so that it can be reproduced from the log alone.
  if ! (cd "$work" && env -i PATH=/usr/bin:/bin QT_HASH_SEED=0 setarch "$(uname -m)" -R ./fuzz -seed=1 -runs="$runs" \
          -reload=0 -rss_limit_mb=2048 -print_final_stats=1 "${seeds[@]}" -artifact_prefix=./ new) >"$work/log" 2>&1; then
    tail -n 60 "$work/log"
    for found in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -e "$found" ] && { echo "input $(basename "$found") (base64):"; base64 "$found"; }
    done
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" || tail -n 4 "$work/log"
  rm -rf "$work"
done
echo "All tests passed."
