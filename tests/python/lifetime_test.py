# SPDX-License-Identifier: Apache-2.0
"""Lifetimes and threads under vexa-sim-run (one EPC camera): arrays that outlive their frame
and camera, the interpreter ending with a camera open, two threads streaming from one camera.
(A camera closed under a waiting stream and Ctrl-C during a wait: control_test.py.)"""

import gc
import subprocess
import sys
import textwrap
import threading
import weakref

import numpy as np

import vexa
from conftest import AMPLE_S


def test_arrays_outlive_their_frame_and_camera(runner):
    with vexa.open("1-1") as cam:
        frame = cam.capture(1, timeout=AMPLE_S)[0]
        d, a = frame.distance, frame.amplitude
        pts = frame.points()
        copies = d.copy(), a.copy(), pts.copy()
        gone = weakref.ref(frame)
        del frame
    gc.collect()
    assert gone() is not None  # the arrays keep it
    for kept, copy in zip((d, a, pts), copies):
        np.testing.assert_array_equal(kept, copy)
    del d, a
    gc.collect()
    assert gone() is None
    np.testing.assert_array_equal(pts, copies[2])


def test_two_threads_stream_from_one_camera(runner):
    with vexa.open("1-1") as cam:
        per_thread = 8
        results = [[], []]
        errors = []

        def run(out):
            try:
                for f in cam.stream(frames=per_thread, timeout=AMPLE_S):
                    out.append((f.index, int(f.valid.sum()), f.points().shape[0]))
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=run, args=(r,)) for r in results]
        for t in threads:
            t.start()
        for t in threads:
            t.join(AMPLE_S * 2)
        assert errors == [] and [len(r) for r in results] == [per_thread, per_thread]
        indices = [i for r in results for i, _, _ in r]
        assert len(set(indices)) == len(indices), "a frame went to both threads"
        for r in results:
            assert [i for i, _, _ in r] == sorted(i for i, _, _ in r)
            assert all(n == v > 0 for _, v, n in r)
        # The stream has ended with both: a new one starts.
        assert len(cam.capture(1, timeout=AMPLE_S)) == 1


def test_the_interpreter_ends_with_a_camera_open(runner, tmp_path):
    # A child process (it sees the runner's cameras as this one does) with a camera streaming
    # on a thread, its frames kept; the exit must close it and end without a crash or a hang.
    # (One EPC camera: its driver serves one open camera at a time.)
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent("""
        import threading
        import vexa
        vexa.set_log_file("child.log")
        cam = vexa.open("1-1")
        frames = []
        seen = threading.Event()
        def run():
            for f in cam.stream(timeout=None):
                frames.append(f.distance)
                seen.set()
        threading.Thread(target=run, daemon=True).start()
        assert seen.wait(30)
        print("streaming", flush=True)
    """))
    child = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                           text=True, timeout=AMPLE_S * 2)
    assert child.returncode == 0, child.stderr
    assert "streaming" in child.stdout
