#!/usr/bin/env bash
# The main job: installs what it needs, builds vexa and runs the demo of the command-line
# tool, which writes its output under ./vexa-demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
build/default/tools/vexa demo "${1:-vexa-demo}"
