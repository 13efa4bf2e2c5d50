#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The built tool against virtual cameras of vexa-sim-run (through --virtual, or run under
the runner directly for several cameras and event scripts): list and info --json parsed,
get/set, capture in every format read back by Open3D and pypng against the distance file the
same capture wrote, stream lines, a stream through an unplug and a replug (and ended by one
with --no-reconnect), SIGINT during record and a
playback of what it left, and the exit statuses of refused arguments.
    tool_virtual_check.py VEXA RUNNER WORK_DIR
"""
import array
import json
import math
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import open3d as o3d
import png

VEXA, RUNNER, WORK = sys.argv[1:4]
AMPLE_S = 120  # bound of every wait; the events themselves end them


def fail(msg):
    sys.exit("FAIL: " + msg)


def tool(*args, status=0, runner=None, cwd=None):
    """Runs the tool (under the runner with the given options, else with --virtual)."""
    cmd = [RUNNER, "--quiet", *runner, "--", VEXA, *args] if runner is not None else \
          [VEXA, *args, "--virtual"]
    p = subprocess.run(cmd, cwd=cwd or WORK, capture_output=True, text=True, timeout=AMPLE_S)
    if p.returncode != status:
        fail(f"{' '.join(cmd)}: exit {p.returncode}, expected {status}\n{p.stdout}{p.stderr}")
    return p


UNPLUGGED = "vexa: camera unplugged \u2014 waiting for it to come back"
BACK = "vexa: the camera is back at 1-1 \u2014 streaming again"


def write_script(name, *events):
    path = os.path.join(WORK, name)
    with open(path, "w") as f:
        f.write("".join(e + "\n" for e in events))
    return path


class output_lines:
    """The lines a child prints on its standard output, read on a thread and taken one at a
    time within the test's ample limit; a line that does not come ends the test with the
    lines seen."""

    def __init__(self, proc, what):
        self.proc, self.what, self.seen = proc, what, []
        self.lines = queue.Queue()
        self.deadline = time.monotonic() + AMPLE_S
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self):
        try:
            line = self.lines.get(timeout=max(0.0, self.deadline - time.monotonic()))
        except queue.Empty:
            line = None
        if line is None:
            self.proc.kill()
            fail(f"{self.what}:\n" + "\n".join(self.seen))
        self.seen.append(line)
        return line

    def rest(self):
        """Every line up to the end of the output."""
        while (line := self.lines.get(timeout=AMPLE_S)) is not None:
            self.seen.append(line)
        return self.seen


def stream_through_replug():
    """stream waits for an unplugged camera, says so, streams again when it is back and ends
    with 130 on SIGINT; the frames after the return are counted."""
    script = write_script("replug.script", "when 1 frames 40 unplug 1", "after 300ms replug 1")
    proc = subprocess.Popen([RUNNER, "--quiet", "--script", script, "--", VEXA, "stream"],
                            cwd=WORK, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    out = output_lines(proc, "stream through an unplug and a replug")

    def frames_of(line):
        return int(line.split(", frames ")[1].split(",")[0]) if ", frames " in line else None

    at_unplug = 0
    while (line := out.next()) != UNPLUGGED:
        at_unplug = frames_of(line) or at_unplug
    while out.next() != BACK:
        pass
    while (frames_of(line := out.next()) or 0) <= at_unplug:
        pass
    proc.send_signal(signal.SIGINT)
    seen = out.rest()
    if proc.wait(timeout=AMPLE_S) != 130 or "interrupted" not in seen[-1]:
        fail(f"stream after SIGINT: exit {proc.returncode}\n" + "\n".join(seen))


def zq_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    head, _, body = data.partition(b"\n")
    kind, fmt, w, h = head.decode().split(",")
    if (kind, fmt) != ("ZQ_DIST", "F32"):
        fail(f"{path}: header {head}")
    a = array.array("f")
    a.frombytes(body)
    if sys.byteorder != "little":
        a.byteswap()
    return np.array(a, dtype=np.float32).reshape(-1, int(h) * int(w)), int(w), int(h)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    os.environ["XDG_CACHE_HOME"] = os.path.join(WORK, "cache")
    os.environ["XDG_STATE_HOME"] = os.path.join(WORK, "state")

    # list and info, parsed.
    cams = json.loads(tool("list", "--json", runner=["--cameras", "2", "--place", "1-3",
                                                     "--place", "1-5"]).stdout)
    if sorted(c["place"] for c in cams) != ["1-3", "1-5"] or \
            any(c["product"] != "VX-E2-1.5" or c["firmware_version"] != "0x0120" for c in cams):
        fail(f"list --json: {cams}")
    info = json.loads(tool("info", "--json").stdout)
    if info["product"] != "VX-E2-1.5" or info["chip"]["chip_id"] != "0x002a" or \
            info["calibration"]["state"] != "calibrated" or info["lens"]["width"] != 320 or \
            not isinstance(info["sensor_temperature_c"], float) or info["frame_rate_fps"] <= 0:
        fail(f"info --json: {info}")
    got = json.loads(tool("get", "integration-time", "0xc", "--json").stdout)
    if got["integration-time"]["type"] != "u16" or got["frame-rate"]["id"] != 12 or \
            got["frame-rate"]["value"] != info["frame_rate_fps"]:
        fail(f"get --json: {got}")

    # capture: every format of the same two frames, against the distance file.
    tool("capture", "--frames", "2", "--out", "shots", "--min-amp", "0x14",
         "--format", "depth16,amp16,color,ply,pcd,zq")
    dist, w, h = zq_frames(os.path.join(WORK, "shots", "distance.zq"))
    if dist.shape[0] != 2:
        fail(f"distance.zq holds {dist.shape[0]} frames")
    d = dist[1]
    valid = (d > 0) & (d < 60)
    for name in ("frame_000001.ply", "frame_000001.pcd"):
        pts = np.asarray(o3d.io.read_point_cloud(os.path.join(WORK, "shots", name)).points)
        if pts.shape != (int(valid.sum()), 3):
            fail(f"{name}: {pts.shape} points, {int(valid.sum())} valid pixels")
        # Each point lies at its pixel's distance from the optical centre.
        r = np.linalg.norm(pts, axis=1)
        if np.max(np.abs(r - d[valid])) > 1e-5 * np.max(d[valid]):
            fail(f"{name}: points off their distances by {np.max(np.abs(r - d[valid]))}")
    ply = np.asarray(o3d.io.read_point_cloud(os.path.join(WORK, "shots", "frame_000001.ply")).points)
    pcd = np.asarray(o3d.io.read_point_cloud(os.path.join(WORK, "shots", "frame_000001.pcd")).points)
    if not np.array_equal(ply, pcd):
        fail("the PLY and the PCD of one frame differ")
    pw, ph, rows, meta = png.Reader(os.path.join(WORK, "shots", "frame_000001_depth.png")).read()
    mm = np.array([v for row in rows for v in row])
    want = np.where(valid, np.floor(d.astype(np.float64) * 1000.0 + 0.5), 0)
    if (pw, ph) != (w, h) or meta["bitdepth"] != 16 or not np.array_equal(mm, want):
        fail(f"depth PNG {pw} x {ph}, {meta['bitdepth']} bits, {np.sum(mm != want)} pixels off")
    aw, ah, _, ameta = png.Reader(os.path.join(WORK, "shots", "frame_000000_amp.png")).read()
    if (aw, ah, ameta["bitdepth"]) != (w, h, 16):
        fail(f"amplitude PNG {aw} x {ah}, {ameta['bitdepth']} bits")

    # stream: plain lines when not a terminal; the camera unplugged part way.
    out = tool("stream", "--seconds", "1.5").stdout
    if " fps, frames " not in out or "frames in" not in out:
        fail(f"stream lines:\n{out}")
    unplug = write_script("unplug.script", "when 1 frames 40 unplug 1")
    p = tool("stream", "--no-reconnect", runner=["--script", unplug], status=3)
    # The library's own warnings come first; the tool's cause is the last line.
    if p.stderr.strip().splitlines()[-1] != "vexa: the camera at 1-1 was unplugged":
        fail(f"stream --no-reconnect after an unplug: {p.stderr}")
    stream_through_replug()
    # Away for good: --seconds still ends the stream (the unplug comes a third of a second
    # into it).
    p = tool("stream", "--seconds", "6", runner=["--script", write_script(
        "gone.script", "when 1 frames 10 unplug 1")])
    if UNPLUGGED not in p.stderr or "frames in" not in p.stdout:
        fail(f"stream --seconds with the camera away:\n{p.stdout}{p.stderr}")

    # SIGINT during record leaves a recording that play replays to its end.
    rec = os.path.join(WORK, "session.vxr")
    proc = subprocess.Popen([VEXA, "record", rec, "--seconds", "600", "--virtual"], cwd=WORK,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = output_lines(proc, "record wrote no frames")
    def frames_so_far(line):
        m = re.search(r"(\d+) frames recorded so far", line)
        return int(m.group(1)) if m else 0

    # The first progress line that counts a frame written is the moment to interrupt.
    while frames_so_far(out.next()) == 0:
        pass
    proc.send_signal(signal.SIGINT)
    seen = out.rest()
    proc.wait(timeout=AMPLE_S)
    if proc.returncode != 130:
        fail(f"record after SIGINT: exit {proc.returncode}\n" + "\n".join(seen))
    played = tool("play", rec, "--pace", "max", runner=["--cameras", "0"]).stdout
    if "ended by the end of the recording" not in played:
        fail(f"play of the interrupted recording:\n{played}")

    # Refused arguments and missing files, with a camera there.
    tool("set", "frame-rate", "0x10000000000", status=2)
    tool("capture", "--format", "jpeg", status=2)
    tool("capture", "--out", "/proc/no-such/dir", status=5)
    tool("info", "--camera", "2-9", status=3)
    tool("capture", "--replay", "missing.vxr", status=5)
    print("ok: list, info, get, capture, stream, unplug, record, play")


if __name__ == "__main__":
    main()
