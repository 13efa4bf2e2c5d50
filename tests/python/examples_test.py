# SPDX-License-Identifier: Apache-2.0
"""The examples of examples/python run as their docstrings tell a user without a camera:
``python3 -m vexa.virtual EXAMPLE.py`` (headless: MPLBACKEND=Agg), each under a runner of its
own that vexa.virtual finds in this build."""

import os
import subprocess
import sys

import pytest

from conftest import AMPLE_S, SOURCE

EXAMPLES = os.path.join(SOURCE, "examples", "python")


def run_example(cwd, name, *args):
    env = {k: v for k, v in os.environ.items() if k != "VEXA_SIM_RUN"}
    r = subprocess.run([sys.executable, "-m", "vexa.virtual", "--quiet",
                        os.path.join(EXAMPLES, name), *args],
                       cwd=cwd, env=env, capture_output=True, text=True, timeout=AMPLE_S * 4)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_capture_plot_writes_a_png(tmp_path):
    out = tmp_path / "frame.png"
    printed = run_example(tmp_path, "capture_plot.py", str(out), "--frames", "3")
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    import matplotlib.image

    assert matplotlib.image.imread(str(out)).shape[:2] == (400, 1000)
    assert "valid pixels" in printed


def test_point_cloud_open3d_writes_a_ply(tmp_path):
    o3d = pytest.importorskip("open3d")
    out = tmp_path / "cloud.ply"
    run_example(tmp_path, "point_cloud_open3d.py", str(out))
    cloud = o3d.io.read_point_cloud(str(out))
    assert len(cloud.points) > 100 and cloud.has_colors()
