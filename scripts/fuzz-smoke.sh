#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI's short fuzz run: every libFuzzer target of a fuzz build for a bounded time on its
# corpus, which stays as it is. A finding fails the run and prints the fuzzer's report.
# Usage: fuzz-smoke.sh BUILD_DIR [SECONDS]
set -euo pipefail
exec bash "$(dirname "$0")/fuzz.sh" --build "$1" --seconds --no-merge "${2:-30}"
