#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs bench_follow beside a private JACK server. Usage: bench/follow_timing.sh BUILD_DIR [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/with-jack.sh "${1:-build}/bench_follow" "${2:-10}"
