#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Long fuzzing with a fresh seed, for whenever a reader changes (the test command only replays the
# corpus and fuzzes briefly from a fixed seed).
#
# Usage: scripts/fuzz.sh [--runs N] [SECONDS] [NAME...] [-- LIBFUZZER-OPTION...]
#   SECONDS  time per target (default 600); --runs N stops a target after N executions instead
#   NAME     targets to run, e.g. rhythm or fuzz_rhythm (default: every target, one after another)
# Interrupting a target (kill -INT or -TERM of its process) ends it normally: what it found so far
# is merged and the next target runs.
#
# Inputs that reach new code (new edges, not merely new loop counts, so the corpus stays small)
# are merged (-merge=1, minimised) into fuzz/corpus/NAME; a finding
# (crash, leak, timeout, out of memory) is copied there too, under its libFuzzer name, and shown
# in base64. Review and commit the corpus; a finding also wants a fix and a unit test.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
runs=-1
names=()
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --) shift; extra=("$@"); break ;;
    --runs) runs=$2; shift 2 ;;
    --runs=*) runs=${1#--runs=}; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1 (libFuzzer options go after --)" >&2; exit 2 ;;
    *[!0-9]*) names+=("${1#fuzz_}"); shift ;;
    *) seconds=$1; shift ;;
  esac
done
[ "$runs" -ge 0 ] && seconds=0  # libFuzzer: no time limit

if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBATUKA_FUZZ=ON >/dev/null
fi
if [ ${#names[@]} -eq 0 ]; then
  ninja -C build-fuzz
  for t in build-fuzz/fuzz_*; do names+=("$(basename "${t#build-fuzz/fuzz_}")"); done
else
  ninja -C build-fuzz "${names[@]/#/fuzz_}"
fi

summary=()
failed=0
for name in "${names[@]}"; do
  target=build-fuzz/fuzz_$name
  corpus=fuzz/corpus/$name
  mkdir -p "$corpus"
  work=$(mktemp -d)
  mkdir "$work/new" "$work/found"
  before=$(find "$corpus" -type f | wc -l)
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  echo "== $name: seed $seed, $([ "$runs" -ge 0 ] && echo "$runs runs" || echo "${seconds}s")"
  # New inputs are written into the first directory; the committed corpus is only read.
  status=0
  "$target" -seed="$seed" -max_total_time="$seconds" -runs="$runs" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/found/" "${extra[@]}" "$work/new" "$corpus" >"$work/log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  findings=0
  for found in "$work"/found/*; do
    [ -e "$found" ] || continue
    findings=$((findings + 1))
    cp "$found" "$corpus/"
    echo "finding $(basename "$found") (now in $corpus; base64):"
    base64 "$found"
  done
  [ "$status" -eq 72 ] && [ "$findings" -eq 0 ] && { echo "interrupted"; status=0; }  # libFuzzer's exit on a signal
  if [ "$status" -ne 0 ]; then
    failed=1
    [ "$findings" -eq 0 ] && findings="? (exit $status)"
    tail -n 60 "$work/log"
  fi
  # Keep only what reaches code the committed corpus does not.
  "$target" -merge=1 -use_counters=0 -rss_limit_mb=2048 "$corpus" "$work/new" >"$work/merge.log" 2>&1 \
    || { echo "merge failed:"; tail -n 20 "$work/merge.log"; failed=1; }
  after=$(find "$corpus" -type f | wc -l)
  bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  line=$(printf '%-20s %12s %10s %8s %8s %10s' "$name" "${execs:-?}" "$findings" "$before" "$after" "$bytes")
  echo "$line"
  summary+=("$line")
  rm -rf "$work"
done

echo
printf '%-20s %12s %10s %8s %8s %10s\n' target executions findings files-before files-after bytes
printf '%s\n' "${summary[@]}"
exit "$failed"
