#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: installs what it needs, builds the library, the tool and the demo (no
# tests or benchmarks), runs vexa-demo (the library against a virtual camera inside its own
# process) and then the command-line tool's demo, both writing under ./vexa-demo (or the
# directory given as the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-vexa-demo}"
bash scripts/setup.sh
cmake --preset app
cmake --build --preset app -j "$(nproc)"
build/app/tools/demo/vexa-demo --out "$out"
build/app/tools/vexa demo "$out"
