#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the threaded tests under ThreadSanitizer several times in a row on a small, busy
# machine: ctest is pinned to a few cores (2 by default) and a CPU hog spins on each of them
# for the whole check. A test whose outcome depends on how fast the virtual camera or the
# scheduler runs fails here long before it fails in CI.
#
# Usage: scripts/stress-tests.sh [-n RUNS] [-c CPUS] [-j JOBS] [-p PRESET] [-L LABEL]
#   -n RUNS    runs of the suite (default 5)
#   -c CPUS    cores to pin to, a taskset list (default: the first two this process may use)
#   -j JOBS    ctest jobs (default: one per pinned core, as CI does on such a machine)
#   -p PRESET  configure, build and test preset (default tsan)
#   -L LABEL   ctest label (default threaded)
# The hog is stress-ng when installed, otherwise one bash busy loop per core; either is
# bounded in time and ended when the script ends. Prints a summary; exits 1 on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
cpus=""
jobs=""
preset=tsan
label=threaded
while getopts "n:c:j:p:L:h" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    c) cpus=$OPTARG ;;
    j) jobs=$OPTARG ;;
    p) preset=$OPTARG ;;
    L) label=$OPTARG ;;
    *) sed -n '2,14p' "$0"; exit 2 ;;
  esac
done

# Expands a taskset list ("0,1" or "4-5") into one core number a line.
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

if [[ -z $cpus ]]; then
  # The first two cores of this process's own affinity list.
  allowed=$(taskset -cp $$ | sed 's/.*: //')
  cpus=$(expand_cpus "$allowed" | head -n 2 | paste -sd, -)
fi
mapfile -t cores < <(expand_cpus "$cpus")
jobs=${jobs:-${#cores[@]}}

build=build/$preset
if [[ ! -f $build/build.ninja ]]; then
  cmake --preset "$preset"
fi
cmake --build --preset "$preset" -j "${VEXA_BUILD_JOBS:-4}"

# The hog outlives no run by much: a bound of an hour a run, and it is ended at exit.
hog_seconds=$((runs * 3600))
hog_pids=()
stop_hog() {
  local pid
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hog_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  hog_pids=()
}
trap stop_hog EXIT
if command -v stress-ng >/dev/null 2>&1; then
  hog="stress-ng --cpu ${#cores[@]} on $cpus"
  stress-ng --cpu "${#cores[@]}" --taskset "$cpus" --timeout "${hog_seconds}s" --quiet &
  hog_pids+=($!)
else
  hog="bash busy loop on each of $cpus"
  for core in "${cores[@]}"; do
    taskset -c "$core" timeout "${hog_seconds}s" bash -c 'while :; do :; done' &
    hog_pids+=($!)
  done
fi

log_dir=$build/stress
mkdir -p "$log_dir"
echo "== $runs runs of ctest --preset $preset -L $label -j $jobs on cores $cpus, hog: $hog"
failed_runs=0
summary=()
all_failures=()
start=$SECONDS
for ((run = 1; run <= runs; run++)); do
  log=$log_dir/run-$run.log
  run_start=$SECONDS
  status=0
  taskset -c "$cpus" ctest --preset "$preset" -L "$label" -j "$jobs" --no-tests=error \
    >"$log" 2>&1 || status=$?
  took=$((SECONDS - run_start))
  result=$(grep -E "tests passed, [0-9]+ tests failed out of" "$log" | tail -n 1 || true)
  mapfile -t failures < <(sed -n '/The following tests FAILED:/,$p' "$log" |
    grep -E '^[[:space:]]+[0-9]+ - ' | sed -E 's/^[[:space:]]+[0-9]+ - //' || true)
  if ((status != 0)); then
    failed_runs=$((failed_runs + 1))
    all_failures+=("${failures[@]/#/run $run: }")
  fi
  summary+=("run $run: ${result:-no result (exit $status)}, ${took}s")
  echo "${summary[-1]}"
  for f in "${failures[@]}"; do echo "    $f"; done
done
total=$((SECONDS - start))
stop_hog

echo "== summary: $runs runs on cores $cpus with $hog, $((total / 60)) min $((total % 60)) s"
printf '%s\n' "${summary[@]}"
if ((failed_runs > 0)); then
  echo "failures:"
  printf '  %s\n' "${all_failures[@]}"
  echo "logs: $log_dir"
  echo "$((runs - failed_runs)) passed, $failed_runs failed"
  exit 1
fi
echo "$runs passed, 0 failed"
