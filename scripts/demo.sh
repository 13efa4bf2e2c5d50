#!/usr/bin/env bash
# The main job: installs what it needs, builds vexa, runs vexa-demo (the library against a
# virtual camera inside its own process) and then the command-line tool's demo, both writing
# under ./vexa-demo (or the directory given as the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-vexa-demo}"
bash scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
build/default/tools/demo/vexa-demo --out "$out"
build/default/tools/vexa demo "$out"
