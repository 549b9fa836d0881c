#!/usr/bin/env bash
# Runs bench_follow beside a private JACK server. Usage: bench/follow_timing.sh BUILD_DIR [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/with-jack.sh "${1:-build}/bench_follow" "${2:-10}"
