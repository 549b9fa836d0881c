# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the tests that start the program as a user does.
# wait_until_ready PID LOG: waits until the program's start is done, which is when its main thread
# has slept in the event loop's poll for 100 ms on end (signals are caught from the first moment,
# so they tell nothing); fails when it ends by itself or is not ready within 30 s.
wait_until_ready() {
  local idle=0
  for _ in $(seq 1500); do
    kill -0 "$1" 2>/dev/null || { echo "batuka ended by itself"; cat "$2"; return 1; }
    case "$(cat /proc/$1/task/$1/wchan 2>/dev/null)" in
      *poll*) idle=$((idle + 1)) ;;
      *) idle=0 ;;
    esac
    [ $idle -ge 5 ] && return 0
    sleep 0.02
  done
  echo "batuka did not get ready"
  return 1
}
