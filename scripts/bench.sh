#!/usr/bin/env bash
# Runs every benchmark program of a build folder (executables named
# tw_*_bench under <build>/bench) and reports which missed its target.
set -uo pipefail

build_dir="${1:?usage: scripts/bench.sh <build dir>}"
if [ ! -d "$build_dir/bench" ]; then
  echo "no benchmarks in $build_dir (configure with -DTARNWICK_BUILD_BENCHMARKS=ON)" >&2
  exit 1
fi

# Programs that draw windows run under a private X server (Xvfb), like a
# desktop session and unlike the offscreen platform, which skips the window
# system. One server serves the whole run.
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
}
trap cleanup EXIT
if command -v Xvfb >/dev/null; then
  for display in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ] && continue
    Xvfb ":$display" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$display" ] && break
      sleep 0.1
    done
    if kill -0 "$xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$display" ]; then
      export DISPLAY=":$display"
      export QT_QPA_PLATFORM=xcb
      break
    fi
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
  done
fi
if [ -z "$xvfb_pid" ]; then
  echo "no Xvfb: benchmarks of drawn windows will say they cannot run" >&2
fi

failed=()
while IFS= read -r program; do
  echo "== $(basename "$program")"
  if ! "$program"; then
    failed+=("$(basename "$program")")
  fi
  echo
done < <(find "$build_dir/bench" -type f -name 'tw_*_bench' -perm -u+x | sort)

if [ ${#failed[@]} -ne 0 ]; then
  echo "missed their targets: ${failed[*]}" >&2
  exit 1
fi
