#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fuzz campaign: runs every libFuzzer target of a fuzz build (each fuzz_* executable, so new
# harnesses join by themselves) at the same time under ASan+UBSan, merges the inputs that
# add coverage into fuzz/corpus/<target>/ (libFuzzer -merge=1, so only inputs with new
# features are kept), and prints executions, coverage and findings per target.
#
# Usage: fuzz.sh [--build DIR] [--seconds] [--no-merge] TIME [TARGET...]
#   TIME        minutes per target (seconds with --seconds); the targets run in parallel
#   TARGET      stream, fuzz_stream, ...; default: every fuzz_* executable of the build
#   --build DIR a ready fuzz build; without it build/fuzz is configured (fuzz preset, clang)
#               if needed and brought up to date
#   --no-merge  leave fuzz/corpus/ as it is (the CI smoke run)
# A crash, leak, time-out, memory blow-up or UBSan report is a finding: the input is kept in
# BUILD/findings/<date-time>/<target>/ beside the fuzzer's log, the target goes on fuzzing
# for the rest of its time, and the script exits with 1. A finding turns into a test by
# committing its input as fuzz/corpus/<target>/regression_<what> once the fault is mended.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=""
unit=60
merge=1
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --seconds) unit=1; shift ;;
    --no-merge) merge=0; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
if (($# < 1)) || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [--build DIR] [--seconds] [--no-merge] TIME [TARGET...]" >&2
  exit 2
fi
seconds=$(($1 * unit))
shift

if [[ -z $build ]]; then
  build=$root/build/fuzz
  (cd "$root" && { [[ -f $build/CMakeCache.txt ]] || cmake --preset fuzz >/dev/null; } &&
     cmake --build --preset fuzz -j 4 >/dev/null)
fi
build=$(cd "$build" && pwd)

targets=()
if (($#)); then
  for t in "$@"; do targets+=("${t#fuzz_}"); done
else
  for exe in "$build"/fuzz/fuzz_*; do
    [[ -f $exe && -x $exe ]] && targets+=("$(basename "${exe#"$build"/fuzz/fuzz_}")")
  done
fi
if ((${#targets[@]} == 0)); then
  echo "no fuzz_* executables in $build/fuzz" >&2
  exit 2
fi
for t in "${targets[@]}"; do
  [[ -x $build/fuzz/fuzz_$t ]] || { echo "no fuzzer fuzz_$t in $build/fuzz" >&2; exit 2; }
done

# UBSan reports would otherwise scroll past without stopping the input; leaks are findings.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
fuzz_opts=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -max_len=16384)

findings_root=$build/findings/$(date +%Y%m%d-%H%M%S)
work_root=$(mktemp -d /tmp/vexa-fuzz-XXXXXX)
trap 'rm -rf "$work_root"' EXIT

# One target for the whole time: libFuzzer stops at a finding, so it is started again on
# the inputs found so far until the time is up. A finding while the corpus loads would only
# repeat, so it ends the target.
run_target() {
  local t=$1 exe=$build/fuzz/fuzz_$1 corpus=$root/fuzz/corpus/$1
  local work=$work_root/$t findings=$findings_root/$t
  mkdir -p "$work/new" "$findings" "$corpus"
  local before; before=$(find "$corpus" -type f | wc -l)
  local start; start=$(date +%s)
  local deadline=$((start + seconds)) runs=0 left log
  while left=$((deadline - $(date +%s))); ((left > 0 || runs == 0)); do
    runs=$((runs + 1))
    log=$work/run-$runs.log
    # The outer subshell reaps the fuzzer, so a death by signal is not announced here.
    if ( (cd "$work" && exec "$exe" "${fuzz_opts[@]}" -max_total_time=$((left > 0 ? left : 1)) \
            -print_final_stats=1 -artifact_prefix="$findings/" "$work/new" "$corpus") \
           >"$log" 2>&1) 2>/dev/null; then
      break
    fi
    cp "$log" "$findings/run-$runs.log"
    grep -q "INITED" "$log" || break
    ((runs < 50)) || break
  done
  local elapsed=$(($(date +%s) - start))

  local execs cov ft after
  execs=$(cat "$work"/run-*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
            awk '{s += $1} END {print s + 0}')
  cov=$(grep -ho "cov: [0-9]*" "$work/run-$runs.log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -ho "ft: [0-9]*" "$work/run-$runs.log" | tail -n 1 | cut -d' ' -f2)
  if ((merge)); then
    (cd "$work" && "$exe" "${fuzz_opts[@]}" -merge=1 "$corpus" "$work/new") \
      >"$work/merge.log" 2>&1 || cp "$work/merge.log" "$findings/merge.log"
  fi
  after=$(find "$corpus" -type f | wc -l)
  local found; found=$(find "$findings" -type f ! -name '*.log' | wc -l)
  echo "$t $runs $execs $elapsed ${cov:-?} ${ft:-?} $before $after $found" >"$work/summary"
}

echo "fuzzing ${targets[*]} for ${seconds}s each, in parallel (build $build)"
pids=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

status=0
printf '\n%-20s %5s %12s %9s %7s %7s %15s %9s\n' target runs executions exec/s cov ft \
  corpus findings
for t in "${targets[@]}"; do
  read -r name runs execs elapsed cov ft before after found <"$work_root/$t/summary"
  rate=$((execs / (elapsed > 0 ? elapsed : 1)))
  printf '%-20s %5s %12s %9s %7s %7s %15s %9s\n' "fuzz_$name" "$runs" "$execs" "$rate" "$cov" \
    "$ft" "$before -> $after" "$found"
  ((found == 0)) || status=1
done

for t in "${targets[@]}"; do
  dir=$findings_root/$t
  files=$(find "$dir" -type f ! -name '*.log' | sort)
  if [[ -z $files ]]; then
    # A run that failed without leaving an input (e.g. at corpus load) is a finding too.
    if compgen -G "$dir/run-*.log" >/dev/null; then
      status=1
      echo; echo "fuzz_$t failed without an input:"; tail -n 40 "$dir"/run-*.log
    fi
    continue
  fi
  echo; echo "findings of fuzz_$t (in $dir):"
  for f in $files; do echo "  $(basename "$f")"; done
  # Each start after a finding may meet the same fault again: one line per distinct report.
  echo "  distinct reports (how often, sanitizer summary):"
  cat "$dir"/run-*.log 2>/dev/null | grep -h "^SUMMARY:" | sort | uniq -c | sed 's/^/  /'
  if ((!merge)); then tail -n 60 "$(ls "$dir"/run-*.log | tail -n 1)"; fi
done
find "$findings_root" -mindepth 1 -type d -empty -delete 2>/dev/null || true
rmdir "$findings_root" 2>/dev/null || true
exit $status
