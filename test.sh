#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, and each fuzz target briefly on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")"
scripts/packages.sh test

jobs=$(nproc)
fuzz_seconds=${BATUKA_FUZZ_SECONDS:-30}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBATUKA_TESTS=ON -DBATUKA_BENCH=ON >/dev/null
ninja -C build -j"$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBATUKA_SANITIZE=ON >/dev/null
ninja -C build-asan -j"$jobs"
# The threads that play and carry MIDI (engine, devices) under ThreadSanitizer, without the windows.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBATUKA_SANITIZE_THREAD=ON -DBATUKA_GUI=OFF >/dev/null
ninja -C build-tsan -j"$jobs"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBATUKA_FUZZ=ON >/dev/null
ninja -C build-fuzz -j"$jobs"

# MIDI integration tests talk to a private JACK server of their own.
scripts/with-jack.sh ctest --test-dir build --output-on-failure -j"$jobs"
scripts/with-jack.sh ctest --test-dir build-asan --output-on-failure -j"$jobs"
# Tests of code that runs on the engine, JACK or MIDI input threads (extend the list as they come).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  scripts/with-jack.sh ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R '^(StepClock|Engine|Timer|TransportFollower|JackTransport|Hub|Jack|ByteRing|ClockFollower|ClockJack)[.]'

for target in build-fuzz/fuzz_*; do
  name=$(basename "$target")
  corpus=$(mktemp -d)
  cp fuzz/corpus/"${name#fuzz_}"/* "$corpus"/ 2>/dev/null || true
  echo "== $name (${fuzz_seconds}s)"
  # A finding is shown whole, with its input, so that it can be reproduced from the log alone.
  if ! "$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$corpus/" "$corpus" >"$corpus.log" 2>&1; then
    tail -n 60 "$corpus.log"
    for found in "$corpus"/crash-* "$corpus"/leak-* "$corpus"/timeout-* "$corpus"/oom-*; do
      [ -e "$found" ] && { echo "input $(basename "$found") (base64):"; base64 "$found"; }
    done
    exit 1
  fi
  tail -n 4 "$corpus.log"
  rm -rf "$corpus" "$corpus.log"
done
echo "All tests passed."
