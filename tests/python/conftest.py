# SPDX-License-Identifier: Apache-2.0
"""Shared set-up of the Python tests: the library's log in the test's work folder; device
tests run under vexa-sim-run (VEXA_SIM_RUN=1: the runner's cameras at 1-1, 1-2, ...), and the
few that drive a camera themselves host it inside this process (VEXA_TEST_INPROCESS=1)."""

import atexit
import os

import pytest

WORK = os.environ.get("VEXA_TEST_WORK", os.getcwd())
SOURCE = os.environ.get("VEXA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
INPROCESS = os.environ.get("VEXA_TEST_INPROCESS") == "1"
UNDER_RUNNER = os.environ.get("VEXA_SIM_RUN") == "1"

if INPROCESS:
    # The bus exists before libusb starts; it goes after the library has ended, so its
    # atexit handler is registered before vexa's (handlers run last first).
    import vexa_testbed

    vexa_testbed.start()
    atexit.register(vexa_testbed.stop)

import vexa  # noqa: E402  (after the bus)

vexa.set_log_file(os.path.join(WORK, "vexa.log"))

# Long enough for a busy 2-core machine under load; tests never wait it out on success.
AMPLE_S = 30.0


class Bench:
    """Adds virtual cameras at ports of their own and removes them after the test."""

    def __init__(self):
        self._added = {}  # place -> testbed index

    def add(self, product="epc", fps=30, pattern_bytes=320 * 240 * 2, frames=-1):
        port = Bench._next_port
        Bench._next_port += 1
        index = vexa_testbed.add_camera(product, port=port, fps=fps,
                                        pattern_bytes=pattern_bytes, frames=frames)
        place = "1-%d" % port
        self._added[place] = index
        return place

    def unplug(self, place):
        vexa_testbed.unplug(self._added[place])

    def remove_all(self):
        for index in self._added.values():
            vexa_testbed.remove(index)
        self._added.clear()

    _next_port = 2


@pytest.fixture
def bench():
    if not INPROCESS:
        pytest.skip("needs virtual cameras in the process (VEXA_TEST_INPROCESS=1)")
    b = Bench()
    yield b
    # Cameras a test left open (and frames that keep them) are closed before theirs go.
    import gc

    gc.collect()
    b.remove_all()


@pytest.fixture
def runner():
    """The runner's cameras are there (the ctest case runs under vexa-sim-run)."""
    if not UNDER_RUNNER:
        pytest.skip("needs the cameras of vexa-sim-run (run the file under it)")


@pytest.fixture
def epc(runner):
    """The runner's first camera (a virtual EPC camera at 30 frames per second), open; the
    settings a test changed on it are put back, since the next test meets the same camera."""
    with vexa.open("1-1") as cam:
        kept = cam.frame_rate, cam.integration_time_us
        yield cam
        if not cam.closed:
            cam.hdr = False
            cam.frame_rate, cam.integration_time_us = kept


@pytest.fixture
def child_env():
    """The environment for a Python child process that sees this build of vexa."""
    return dict(os.environ)
