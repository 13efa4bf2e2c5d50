#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Reads the files of export_sample back through independent readers and compares them with
what the library computed: Open3D for the PLY and PCD clouds (point count, coordinates),
pypng for the 16-bit PNGs (size, bit depth, millimetres and amplitudes), Pillow for the
false-colour PNG (against vexa_cmap_float), and PCL's own readers (pcl_pcd2ply, pcl_ply2pcd of
Debian's pcl-tools, when installed) for both clouds, through the ASCII files they write.
    export_readers.py DIR
"""
import array
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import open3d as o3d
import png
from PIL import Image

W, H = 64, 48


def floats(path):
    a = array.array("f")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    if sys.byteorder != "little":
        a.byteswap()
    return np.array(a, dtype=np.float32)


def check(cond, what):
    if not cond:
        sys.exit("FAIL: " + what)


def main(d):
    dist = floats(d + "/dist.f32")
    amp = floats(d + "/amp.f32")
    cloud = floats(d + "/cloud.f32").reshape(-1, 3)
    valid = [(i, float(v)) for i, v in enumerate(dist) if 0.0 < v < 60.0]
    check(len(valid) == len(cloud), f"{len(valid)} valid pixels, {len(cloud)} library points")

    for name in ("cloud.ply", "cloud.pcd", "packed.ply", "packed.pcd"):
        pc = o3d.io.read_point_cloud(d + "/" + name)
        pts = np.asarray(pc.points)
        check(pts.shape == cloud.shape, f"{name}: {pts.shape} points, expected {cloud.shape}")
        # Open3D widens the stored floats to doubles: equal to the library's floats exactly.
        err = np.max(np.abs(pts - cloud.astype(np.float64)))
        check(err <= 1e-7 * np.max(np.abs(cloud)), f"{name}: coordinates off by {err}")
    # The intensity field of the PCD through Open3D's tensor reader: the amplitude of each
    # point's pixel.
    t = o3d.t.io.read_point_cloud(d + "/cloud.pcd")
    if "intensity" in t.point:
        inten = t.point["intensity"].numpy().reshape(-1)
        want = np.array([amp[i] for i, _ in valid], dtype=np.float32)
        check(np.array_equal(inten, want, equal_nan=True), "cloud.pcd: intensities are not the pixels' amplitudes")
    else:
        sys.exit("FAIL: Open3D read no intensity field from cloud.pcd")

    # PCL reads each of our files and writes it again as ASCII (the other format): its rows are
    # x y z and the amplitude, printed with about eight significant digits.
    if shutil.which("pcl_pcd2ply") and shutil.which("pcl_ply2pcd"):
        want = np.array([[*cloud[k], amp[i]] for k, (i, _) in enumerate(valid)], dtype=np.float64)
        for tool, src, out, count_key, first_row in (
            ("pcl_pcd2ply", "cloud.pcd", "pcl.ply", "element vertex ", "end_header"),
            ("pcl_ply2pcd", "cloud.ply", "pcl.pcd", "POINTS ", "DATA ascii"),
        ):
            dst = os.path.join(d, out)
            subprocess.run([tool, "-format", "0", os.path.join(d, src), dst], check=True,
                           stdout=subprocess.DEVNULL)
            with open(dst) as f:
                lines = f.read().splitlines()
            count = next(int(r[len(count_key):]) for r in lines if r.startswith(count_key))
            # PCL's PLY carries a camera element after the vertices.
            rows = lines[lines.index(first_row) + 1:][:count]
            got = np.array([[float(v) for v in r.split()[:4]] for r in rows if r.strip()])
            check(got.shape == want.shape, f"{tool} {src}: {got.shape} values, expected {want.shape}")
            both_nan = np.isnan(got) & np.isnan(want)
            check(not np.any(np.isnan(got) ^ np.isnan(want)), f"{tool} {src}: NaN where a value is due")
            err = np.max(np.where(both_nan, 0.0, np.abs(got - want) / np.maximum(np.abs(want), 1e-3)))
            check(err <= 1e-6, f"{tool} {src}: values off by {err} (relative)")
    else:
        print("pcl-tools not installed: PCL's readers not run")

    # The PNGs round half away from zero (lround), which Python's round() does not.
    for name, want_fn in (
        ("depth.png", lambda i: math.floor(float(dist[i]) * 1000.0 + 0.5) if 0.0 < dist[i] < 60.0 else 0),
        ("amp.png", lambda i: 0 if not amp[i] > 0 else min(65535, math.floor(float(amp[i]) + 0.5))),
    ):
        w, h, rows, info = png.Reader(filename=d + "/" + name).read()
        check((w, h) == (W, H), f"{name}: {w} x {h}")
        check(info["bitdepth"] == 16 and info["greyscale"] and not info["alpha"],
              f"{name}: {info}")
        got = [v for row in rows for v in row]
        for i in range(W * H):
            if got[i] != want_fn(i):
                sys.exit(f"FAIL: {name} pixel {i}: {got[i]}, expected {want_fn(i)} "
                         f"(value {dist[i] if name == 'depth.png' else amp[i]})")

    img = Image.open(d + "/color.png")
    check(img.size == (W, H) and img.mode == "RGB", f"color.png: {img.size} {img.mode}")
    with open(d + "/color.rgb", "rb") as f:
        want_rgb = f.read()
    check(img.tobytes() == want_rgb, "color.png differs from vexa_cmap_float's colours")
    print(f"ok: {len(cloud)} points, {W} x {H} images")


if __name__ == "__main__":
    main(sys.argv[1])
