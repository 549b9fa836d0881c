#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, and starts Batuka.
set -euo pipefail
cd "$(dirname "$0")"
scripts/packages.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBATUKA_TESTS=OFF -DBATUKA_BENCH=OFF >/dev/null
ninja -C build batuka
exec build/batuka "$@"
