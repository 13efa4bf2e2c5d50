# SPDX-License-Identifier: Apache-2.0
"""The examples of examples/python run headless against a virtual camera, and Open3D takes
the package's point clouds."""

import os
import runpy
import sys

import numpy as np
import pytest

import vexa
from conftest import AMPLE_S, SOURCE

EXAMPLES = os.path.join(SOURCE, "examples", "python")


def run_example(name, *args):
    argv = sys.argv
    sys.argv = [name, *args]
    try:
        runpy.run_path(os.path.join(EXAMPLES, name), run_name="__main__")
    finally:
        sys.argv = argv


def test_capture_plot_writes_a_png(bench, tmp_path, capsys):
    bench.add("epc")
    out = tmp_path / "frame.png"
    run_example("capture_plot.py", str(out), "--frames", "3")
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    import matplotlib.image

    assert matplotlib.image.imread(str(out)).shape[:2] == (400, 1000)
    assert "valid pixels" in capsys.readouterr().out


def test_point_cloud_open3d_writes_a_ply(bench, tmp_path):
    o3d = pytest.importorskip("open3d")
    bench.add("epc")
    out = tmp_path / "cloud.ply"
    run_example("point_cloud_open3d.py", str(out))
    cloud = o3d.io.read_point_cloud(str(out))
    assert len(cloud.points) > 100 and cloud.has_colors()


def test_open3d_takes_points_as_they_are(epc):
    o3d = pytest.importorskip("open3d")
    frame = epc.capture(1, timeout=AMPLE_S)[0]
    pts = frame.points()
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts.astype(np.float64)))
    np.testing.assert_allclose(np.asarray(cloud.points), pts, rtol=1e-6)
    organized = frame.points(organized=True).reshape(-1, 3)
    dense = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(organized.astype(np.float64)))
    assert len(dense.remove_non_finite_points().points) == len(pts)
