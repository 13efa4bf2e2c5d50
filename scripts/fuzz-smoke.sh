#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time on its seed corpus.
# Usage: fuzz-smoke.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)

for target in stream image_file; do
  exe="$build/fuzz/fuzz_$target"
  corpus="$root/fuzz/corpus/$target"
  work=$(mktemp -d)
  [[ -d $corpus ]] && cp -r "$corpus/." "$work/"
  echo "fuzz_$target: ${seconds}s"
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
         -print_final_stats=1 "$work" 2>&1 | tail -n 5
  rm -rf "$work"
done
