# SPDX-License-Identifier: Apache-2.0
"""Lifetimes and threads: arrays that outlive their frame and camera, a camera closed under a
running stream, the interpreter ending with a camera open, two threads streaming from one
camera, and Ctrl-C during a wait."""

import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest

import vexa
from conftest import AMPLE_S


def test_arrays_outlive_their_frame_and_camera(bench):
    with vexa.open(bench.add("epc")) as cam:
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


def test_a_camera_closed_under_a_running_stream_ends_it(bench):
    # A stream that sends one frame, then nothing: the thread waits without end.
    cam = vexa.open(bench.add("pattern", frames=1))
    got, ended, errors = [], threading.Event(), []

    def run():
        try:
            for f in cam.stream(timeout=None):
                got.append(f)
        except Exception as e:  # noqa: BLE001  (reported below)
            errors.append(e)
        ended.set()

    t = threading.Thread(target=run)
    t.start()
    deadline = time.monotonic() + AMPLE_S
    while not got and time.monotonic() < deadline:
        time.sleep(0.01)
    assert got, "no frame"
    cam.close()
    assert ended.wait(AMPLE_S) and errors == []
    t.join()
    assert got[0].raw.size > 0


def test_two_threads_stream_from_one_camera(bench):
    with vexa.open(bench.add("epc")) as cam:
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


def test_ctrl_c_ends_a_wait(bench):
    with vexa.open(bench.add("pattern", frames=1)) as cam:
        stream = cam.stream(timeout=None)
        next(stream)
        sender = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        start = time.monotonic()
        sender.start()
        with pytest.raises(KeyboardInterrupt):
            next(stream)  # would wait for ever
        sender.join()
        assert time.monotonic() - start < AMPLE_S
        stream.close()
        # The camera goes on: a new stream gets the next capture's frame.
        assert len(cam.capture(1, timeout=AMPLE_S)) == 1


def test_the_interpreter_ends_with_a_camera_open(bench, tmp_path):
    # A child process of its own, with its own bus, a camera streaming on a thread and one
    # idle; the exit must close both and end without a crash or a hang.
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent("""
        import atexit, threading
        import vexa_testbed
        vexa_testbed.start()
        atexit.register(vexa_testbed.stop)
        import vexa
        vexa.set_log_file("child.log")
        vexa_testbed.add_camera("epc", port=3)
        vexa_testbed.add_camera("pattern", port=4)
        cam = vexa.open("1-3")
        idle = vexa.open("1-4")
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
