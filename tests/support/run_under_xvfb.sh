#!/bin/sh
# Runs a test program under an X server of its own: Xvfb on the first free
# display number of a range spread by the process id (a number whose socket
# or lock file exists is passed over; a server that ends before its socket
# appears is tried again on the next number), with QT_QPA_PLATFORM=xcb. The
# server ends with the program; the program's exit status is returned.
# Without Xvfb: the skip status 77, or 1 when TARNWICK_REQUIRE_PEERS=1.
#
#     run_under_xvfb.sh <program> [arguments...]

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "run_under_xvfb: Xvfb is missing" >&2
  [ "${TARNWICK_REQUIRE_PEERS:-}" = "1" ] && exit 1
  exit 77
fi

xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
}
trap cleanup EXIT INT TERM

base=$((200 + $$ % 300))
display=""
attempt=0
while [ $attempt -lt 20 ] && [ -z "$display" ]; do
  n=$((base + attempt))
  attempt=$((attempt + 1))
  if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then
    continue
  fi
  Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  waited=0
  while [ $waited -lt 100 ]; do
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
      break
    fi
    if [ -e "/tmp/.X11-unix/X$n" ]; then
      display=":$n"
      break
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
  if [ -z "$display" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
  fi
done
if [ -z "$display" ]; then
  echo "run_under_xvfb: no free X display" >&2
  exit 1
fi

DISPLAY="$display" QT_QPA_PLATFORM=xcb "$@"
status=$?
exit $status
