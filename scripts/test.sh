#!/usr/bin/env bash
# The project's test command: installs what it needs, then builds from a clean configure and
# runs the whole suite: a format check, the default build with clang-tidy, AddressSanitizer
# + UBSan, the threaded tests under ThreadSanitizer, and short fuzzer runs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --tests
jobs=$(nproc)

run_preset() {
  local preset=$1; shift
  rm -rf "build/$preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" "$@"
}

echo "== format check"
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "== default build"
run_preset default

echo "== clang-tidy"
tidy_log=build/default/clang-tidy.log
if ! run-clang-tidy-14 -p build/default -j "$jobs" -quiet \
       "$(pwd)/(core|transport|capture|drivers|epc|frame|flash|math|sim|tools|tests|bench)/.*\.cpp" \
       >"$tidy_log" 2>&1; then
  grep -E "(warning|error):" "$tidy_log" || tail -n 50 "$tidy_log"
  exit 1
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
run_preset asan

echo "== ThreadSanitizer (threaded tests)"
run_preset tsan -L threaded --no-tests=ignore

echo "== fuzz smoke runs"
rm -rf build/fuzz
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
bash scripts/fuzz-smoke.sh build/fuzz 30

echo "all test stages passed"
