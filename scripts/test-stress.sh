#!/usr/bin/env bash
# Runs the test suites of a build folder as a busy machine runs them: every
# suite several times, many at once at a high -j, several copies of the unit
# suites side by side, while busy loops take the processors. What a suite
# gets wrong only when a worker or a timer comes late (a task that wakes on
# a frame already left, a wait that was long enough on a quiet machine)
# fails here.
#
#   STRESS_REPEAT  runs of each suite in each copy, until one fails (3)
#   STRESS_COPIES  ctest runs at once: the first runs every suite chosen,
#                  with the peers' set-up and clean-up; the others run the
#                  unit suites among them, since the integration suites'
#                  shared peers belong to one run (3)
#   STRESS_JOBS    suites at once in each copy (twice the processors)
#   STRESS_LOAD    busy loops beside the suites (the processors)
#   STRESS_TESTS   a CTest regular expression of the suites (all)
set -uo pipefail

build_dir="${1:?usage: scripts/test-stress.sh <build dir>}"
processors=$(nproc)
repeat="${STRESS_REPEAT:-3}"
copies="${STRESS_COPIES:-3}"
jobs="${STRESS_JOBS:-$((processors * 2))}"
load="${STRESS_LOAD:-$processors}"
tests="${STRESS_TESTS:-}"

load_pids=()
run_pids=()
cleanup() {
  for pid in "${load_pids[@]}" "${run_pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  "$(dirname "$0")/systemd-peer.sh" stop-stale >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for _ in $(seq "$load"); do
  bash -c 'while :; do :; done' &
  load_pids+=($!)
done

logs=$(mktemp -d)
select=()
[ -n "$tests" ] && select=(-R "$tests")
echo "stress: $copies copies, each suite $repeat times, -j $jobs, $load busy loops; logs in $logs"
for copy in $(seq "$copies"); do
  labels=()
  [ "$copy" -gt 1 ] && labels=(-L unit)
  ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --repeat "until-fail:$repeat" \
    "${select[@]}" "${labels[@]}" >"$logs/copy-$copy.log" 2>&1 &
  run_pids+=($!)
done

failed=0
for copy in $(seq "$copies"); do
  if ! wait "${run_pids[$((copy - 1))]}"; then
    failed=1
  fi
  # The summary of each copy, and what failed in it.
  echo "--- copy $copy"
  grep -E "tests passed|\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|Subprocess aborted|Not Run" \
    "$logs/copy-$copy.log" || true
done
run_pids=()
if [ "$failed" -ne 0 ]; then
  echo "stress: a suite failed (the copies' whole output is in $logs)"
  exit 1
fi
echo "stress: every run passed"
