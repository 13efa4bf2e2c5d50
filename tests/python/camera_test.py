# SPDX-License-Identifier: Apache-2.0
"""A camera through the package, under vexa-sim-run (two EPC cameras): what it tells, its
settings, frames as arrays over their own buffers, and the errors of a bad setting and a
closed camera."""

import time

import numpy as np
import pytest

import vexa
from conftest import AMPLE_S


def test_info_of_an_epc_camera(epc):
    info = epc.info
    assert info.product == "VX-E2-1.5" and info.driver and not info.recording
    assert (info.chip.chip_id, info.chip.wafer_id) == (42, 7)
    lens = info.lens
    assert (lens.width, lens.height) == (320, 240) and 0 < lens.cx < 320 and lens.fx > 0
    assert len(lens.distortion) == 5
    assert str(epc.place) == "%d-%d" % (info.bus, info.port)
    assert epc.calibration.state == "calibrated" and epc.calibration.correction is None


def test_frames_are_arrays_over_their_own_buffers(epc):
    f = epc.capture(1, timeout=AMPLE_S)[0]
    d = f.distance
    assert (d.dtype, d.shape, f.shape) == (np.float32, (240, 320), (240, 320))
    assert d.base is f and d.flags.c_contiguous and d.flags.writeable
    # The same buffer at every access: no copy.
    assert f.distance.__array_interface__["data"][0] == d.__array_interface__["data"][0]
    a = f.amplitude
    assert a.shape == (240, 320) and a.base is f and a.max() > 0
    assert f.raw.size == f.info.bytes == 614400 and not f.raw.flags.writeable

    valid = f.valid
    assert valid.dtype == np.bool_
    np.testing.assert_array_equal(valid, (d > 0) & (d < vexa.VALID_MAX_M))
    assert 0 < valid.sum() < valid.size  # the scene has dark and saturated patches
    statuses = np.unique(d[~valid])
    assert set(np.round(statuses, 1)) <= {65.3, 65.5}

    packed = f.points()
    organized = f.points(organized=True)
    assert packed.dtype == np.float32 and packed.shape == (valid.sum(), 3)
    assert organized.shape == (240, 320, 3)
    np.testing.assert_array_equal(organized[valid], packed)
    assert np.isnan(organized[~valid]).all()
    # Each point lies on its pixel's ray at the pixel's distance.
    np.testing.assert_allclose(np.linalg.norm(packed, axis=1), d[valid], rtol=1e-5)


def test_writing_into_an_array_changes_only_that_frame(epc):
    first, second = epc.capture(2, timeout=AMPLE_S)
    before = second.distance.copy()
    first.distance[:] = -1.0
    first.amplitude[:] = 0.0
    assert (first.distance == -1.0).all() and not first.valid.any()
    assert first.points().shape == (0, 3)
    np.testing.assert_array_equal(second.distance, before)
    # The library decodes the next frames as before.
    third = epc.capture(1, timeout=AMPLE_S)[0]
    assert third.valid.sum() == np.count_nonzero((before > 0) & (before < 60))


def test_frame_info(epc):
    t0 = time.time()
    frames = epc.capture(3, timeout=AMPLE_S)
    t1 = time.time()
    for f in frames:
        info = f.info
        assert (info.width, info.height) == (320, 240)
        assert t0 <= info.receive_time <= t1
        assert info.sensor_temperature is not None and -40 < info.sensor_temperature < 125
        assert info.illumination_temperature is not None
    assert [f.index for f in frames] == [(frames[0].index + i) & 0xFFFF for i in range(3)]


def test_settings_read_back(epc):
    epc.frame_rate = 15
    assert epc.frame_rate == 15
    assert epc.params[12] == (15).to_bytes(4, "little")
    epc.params[12] = (25).to_bytes(4, "little")
    assert epc.frame_rate == 25
    epc.integration_time_us = 900
    assert epc.integration_time_us == 900
    assert epc.min_amplitude == 0
    epc.min_amplitude = 40
    assert epc.min_amplitude == 40
    epc.min_amplitude = None
    assert epc.min_amplitude is None
    for name in ("hdr", "undistort"):
        assert getattr(epc, name) is False
        setattr(epc, name, True)
        assert getattr(epc, name) is True
        setattr(epc, name, False)
    epc.calibration = False
    assert epc.calibration.correction is False
    epc.calibration = True
    assert epc.calibration.correction is True
    epc.calibration = 1
    assert epc.calibration.correction is True
    assert epc.capture(1, timeout=AMPLE_S)[0].valid.any()


def test_the_minimum_amplitude_applies_at_the_decode(epc):
    epc.min_amplitude = 0
    low, later = epc.capture(2, timeout=AMPLE_S)
    low_valid = low.valid
    epc.min_amplitude = 100000
    high = epc.capture(1, timeout=AMPLE_S)[0]
    assert low_valid.sum() > 0 and high.valid.sum() == 0
    assert np.all(np.isclose(high.distance, vexa.STATUS_LOW) | ~low_valid)
    # A frame taken before the change but decoded after it gets the new minimum.
    assert later.valid.sum() == 0


BAD_SETTINGS = [
    ("frame_rate", 0), ("frame_rate", -1), ("frame_rate", 2**32),
    ("integration_time_us", 0), ("integration_time_us", 70000),
    ("min_amplitude", -5), ("calibration", 2), ("calibration", -1),
]


@pytest.mark.parametrize("name,value", BAD_SETTINGS)
def test_bad_settings(epc, name, value):
    before = epc.params[12]
    with pytest.raises(vexa.SettingsError):
        setattr(epc, name, value)
    assert epc.params[12] == before


def test_bad_parameters(epc):
    with pytest.raises(vexa.SettingsError):
        epc.params[256]
    with pytest.raises(vexa.SettingsError):
        epc.params[-1] = b"\x00"
    with pytest.raises(vexa.SettingsError):
        epc.params[12] = bytes(19)
    with pytest.raises(vexa.SettingsError):
        epc.stream(frames=-1)
    with pytest.raises(vexa.SettingsError):
        epc.capture(1, timeout=-2.0)


CLOSED_CALLS = [
    lambda c: c.frame_rate,
    lambda c: setattr(c, "frame_rate", 10),
    lambda c: c.integration_time_us,
    lambda c: c.min_amplitude,
    lambda c: setattr(c, "hdr", True),
    lambda c: c.calibration,
    lambda c: c.params[12],
    lambda c: c.lens(),
    lambda c: c.capture(1),
    lambda c: c.stream(),
]


def test_a_closed_camera_raises_closed_errors(runner):
    cam = vexa.open("1-2")
    frame = cam.capture(1, timeout=AMPLE_S)[0]
    d = frame.distance
    cam.close()
    cam.close()
    assert cam.closed and "closed" in repr(cam)
    for call in CLOSED_CALLS:
        with pytest.raises(vexa.ClosedError):
            call(cam)
    # What the frame had converted stays; a first conversion needs the camera.
    assert frame.distance is not d and np.shares_memory(frame.distance, d)
    with pytest.raises(vexa.ClosedError):
        frame.amplitude
    assert cam.info.product == "VX-E2-1.5"
