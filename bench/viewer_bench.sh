#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Display benchmark of vexa-viewer: a 320 x 240 camera at 30 fps shown with the point cloud
# (all views side by side in a 1280 x 800 window) by Mesa's software OpenGL on Xvfb, the
# whole session held to two CPU cores. Passes when the display keeps up with the camera
# (mean display rate of at least 29 fps) and no camera frame is lost.
# Usage: bench/viewer_bench.sh [BUILD_DIR] [SECONDS]   (default build/default, 20 s)
set -euo pipefail

build=${1:-build/default}
seconds=${2:-20}
host=$(realpath -m "$build/tests/viewer/viewer_sim_host")
[[ -x $host ]] || { echo "viewer_bench: no $host (build with the viewer and its tests)" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "viewer_bench: Xvfb is not installed" >&2; exit 2; }

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cores=0,1
# Xvfb composes the window, so it shares the two cores; it names a free display itself.
taskset -c "$cores" Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp 9>"$work/display" \
  2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "viewer_bench: Xvfb did not start" >&2; exit 1; }
display=:$(head -n 1 "$work/display")

frames=$((seconds * 30))
cat >"$work/session.txt" <<SCRIPT
wait-camera
set frame-rate 30
view all
wait-frames 30
reset-stats
wait-frames $frames
stats $work/stats.txt
quit
SCRIPT

echo "viewer_bench: $frames frames of 320 x 240 at 30 fps, all views, CPUs $cores"
(cd "$work" && DISPLAY=$display LIBGL_ALWAYS_SOFTWARE=1 taskset -c "$cores" \
  "$host" -- --script session.txt --calib-dir calib/ --range 0.5 7)
cat "$work/stats.txt"
mean=$(awk '$1 == "display_fps_mean" {print $2}' "$work/stats.txt")
lost=$(awk '$1 == "frames_lost" {print $2}' "$work/stats.txt")
awk -v m="$mean" -v l="$lost" 'BEGIN { exit !(m >= 29.0 && l == 0) }' ||
  { echo "viewer_bench: FAIL (display $mean fps, $lost frames lost)"; exit 1; }
echo "viewer_bench: ok (display $mean fps, $lost frames lost)"
