#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs clang-tidy (.clang-tidy at the top) over every source file of the project that a
# build compiles, and over the project's own headers those files include. The list comes
# from the build's compile_commands.json, so a new folder is checked as soon as it builds.
# Generated files and the build tree are left out, and so are the tests (tests/): they are
# half of clang-tidy's time in CI, and are compiled with the project's warnings as errors.
# Usage: tidy.sh BUILD_DIR [JOBS]
set -euo pipefail
build=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)

mapfile -t folders < <(python3 - "$build/compile_commands.json" "$root" "$build" <<'PY'
import json, os, sys
db, root, build = sys.argv[1:4]
seen = set()
for entry in json.load(open(db)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(build + os.sep) or not path.startswith(root + os.sep):
        continue
    folder = os.path.relpath(path, root).split(os.sep)[0]
    if folder != "tests":
        seen.add(folder)
print("\n".join(sorted(seen)))
PY
)
((${#folders[@]})) || { echo "tidy.sh: no project sources in $build/compile_commands.json" >&2; exit 1; }
alternatives=$(IFS='|'; echo "${folders[*]}")
# The public C headers are left to the header-alone checks of ctest (C11 and C++20):
# modernize rules meant for C++ do not fit them.
echo "clang-tidy over: ${folders[*]}"
log=$build/clang-tidy.log
if ! run-clang-tidy-14 -p "$build" -j "$jobs" -quiet \
       -header-filter="^$root/($alternatives)/" \
       "^$root/($alternatives)/.*\.(c|cpp)\$" >"$log" 2>&1; then
  grep -E "(warning|error):" "$log" || tail -n 50 "$log"
  exit 1
fi
