# SPDX-License-Identifier: Apache-2.0
"""Cameras the test drives itself, hosted inside this process (vexa_testbed under the umockdev
preload): a stream that goes silent after one frame of each capture (a time-out, a camera
closed under a waiting stream, Ctrl-C during a wait) and an unplug at a moment the test picks.
The runner's cameras cannot do these: its events fire on its own triggers, once per run."""

import os
import signal
import threading
import time

import pytest

import vexa
from conftest import AMPLE_S


def test_a_stream_that_sends_nothing_times_out(bench):
    with vexa.open(bench.add("pattern", frames=1)) as cam:
        s = cam.stream(timeout=0.2)
        next(s)
        with pytest.raises(vexa.FrameTimeoutError):
            next(s)
        with pytest.raises(vexa.FrameTimeoutError):
            cam.capture(1, timeout=0.0)


def test_an_unplug_fails_the_stream(bench):
    place = bench.add("pattern")
    with vexa.open(place) as cam:
        frames = cam.stream(timeout=AMPLE_S)
        next(frames)
        bench.unplug(place)
        with pytest.raises(vexa.CaptureError) as e:
            for _ in frames:
                pass
        assert e.value.code < 0 and e.value.call


def test_a_camera_closed_under_a_running_stream_ends_it(bench):
    # A stream that sends one frame, then nothing: the thread waits without end.
    cam = vexa.open(bench.add("pattern", frames=1))
    got, ended, errors = [], threading.Event(), []

    first = threading.Event()

    def run():
        try:
            for f in cam.stream(timeout=None):
                got.append(f)
                first.set()
        except Exception as e:  # noqa: BLE001  (reported below)
            errors.append(e)
        ended.set()

    t = threading.Thread(target=run)
    t.start()
    assert first.wait(AMPLE_S), "no frame"
    cam.close()
    assert ended.wait(AMPLE_S) and errors == []
    t.join()
    assert got[0].raw.size > 0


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
