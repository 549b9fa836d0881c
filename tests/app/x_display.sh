# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the tests that run the program on a real X server of their own (Xvfb).
# start_x: starts one on a free display and sets DISPLAY and XVFB_PID.
# wait_for_window TITLE: waits until a top-level window of that title exists.
# wait_for_end PID: waits until that process has ended.
start_x() {
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  local number
  read -r -t 20 number <"$fifo" || { echo "Xvfb did not start"; rm -f "$fifo"; return 1; }
  rm -f "$fifo"
  export DISPLAY=":$number"
}

wait_for_window() {
  for _ in $(seq 300); do
    xwininfo -root -tree 2>/dev/null | grep -qF "\"$1\"" && return 0
    sleep 0.1
  done
  echo "no window \"$1\"; windows:"
  xwininfo -root -tree 2>/dev/null | grep '"' || true
  return 1
}

wait_for_end() {
  for _ in $(seq 300); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "process $1 did not end"
  return 1
}
