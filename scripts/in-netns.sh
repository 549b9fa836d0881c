#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command in a private network namespace whose only interface is loopback, with multicast
# routed there. Ableton Link peers find each other by multicast on every interface; in here they
# find each other and nothing leaves the machine.
# Usage: scripts/in-netns.sh CMD [ARGS...]
set -euo pipefail
if [ "${BATUKA_IN_NETNS:-}" != 1 ]; then
  user=()
  [ "$(id -u)" -ne 0 ] && user=(-r)  # a user namespace gives the rights to set up loopback
  exec env BATUKA_IN_NETNS=1 unshare "${user[@]}" -n "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
exec "$@"
