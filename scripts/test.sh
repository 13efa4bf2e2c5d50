#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The project's test command: installs what it needs, then builds from a clean configure and
# runs the whole suite: a format check, the default build with clang-tidy, AddressSanitizer
# + UBSan, the threaded tests under ThreadSanitizer, short fuzzer runs, and the camera-free
# tests of cross builds for ARM64 and for a big-endian processor (s390x) under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --tests
jobs=$(nproc)

# Stage headings carry the time of day, so that a CI log shows what each stage took.
stage() {
  echo "== $* ($(date +%T))"
}

run_preset() {
  local preset=$1; shift
  rm -rf "build/$preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" "$@"
}

stage "format check"
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

stage "default build"
run_preset default

stage "clang-tidy"
bash scripts/tidy.sh build/default "$jobs"

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
run_preset asan

stage "ThreadSanitizer (threaded tests)"
run_preset tsan -L threaded --no-tests=ignore

stage "fuzz smoke runs"
rm -rf build/fuzz
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
bash scripts/fuzz-smoke.sh build/fuzz 30

stage "ARM64 cross build, camera-free tests under qemu-aarch64"
run_preset aarch64

stage "big-endian (s390x) cross build, camera-free tests under qemu-s390x"
run_preset s390x

echo "all test stages passed ($(date +%T))"
