#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time on a copy of its seed corpus.
# A crash, leak, time-out or memory blow-up fails the run and prints the fuzzer's report.
# Usage: fuzz-smoke.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)

for target in stream image_file calib_file calib_package; do
  exe="$build/fuzz/fuzz_$target"
  work=$(mktemp -d)
  log="$work.log"
  [[ -d $root/fuzz/corpus/$target ]] && cp -r "$root/fuzz/corpus/$target/." "$work/"
  echo "fuzz_$target: ${seconds}s"
  if ! (cd "$(dirname "$work")" && "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 \
          -malloc_limit_mb=1024 -timeout=10 -max_len=65536 -print_final_stats=1 "$work") \
          >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz_$target failed; crash input (if any) is in $(dirname "$work")"
    exit 1
  fi
  grep -E "number_of_executed_units|peak_rss_mb" "$log"
  rm -rf "$work" "$log"
done
