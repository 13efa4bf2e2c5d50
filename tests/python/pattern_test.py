# SPDX-License-Identifier: Apache-2.0
"""Test-pattern cameras under vexa-sim-run (--product pattern, cameras at 1-1 and 1-4): the
listing and the forms of a place, and a driver without temperatures, lens or filters."""

import pytest

import vexa
from conftest import AMPLE_S


def test_places_listed_and_opened(runner):
    listed = sorted(vexa.cameras(), key=str)
    assert [str(p) for p in listed] == ["1-1", "1-4"]
    for place in listed:
        for where in (place, str(place), (place.bus, place.port)):
            with vexa.open(where) as cam:
                assert cam.place == place and cam.info.product == "VX-T0-1.0"
    with vexa.open() as cam:
        assert cam.place in listed
    with pytest.raises(vexa.NoCameraError):
        vexa.open("9-9")


def test_a_pattern_camera_has_no_temperatures_nor_lens(runner):
    with vexa.open("1-1") as cam:
        assert cam.info.lens is None and cam.calibration.state == "not applicable"
        assert cam.playback is None
        f = cam.capture(1, timeout=AMPLE_S)[0]
        assert f.info.sensor_temperature is None and f.raw.size == f.info.bytes > 0


def test_filters_a_driver_does_not_serve(runner):
    with vexa.open("1-4") as cam:
        for name, value in (("hdr", True), ("undistort", True), ("min_amplitude", 30)):
            with pytest.raises(vexa.SettingsError) as e:
                setattr(cam, name, value)
            assert e.value.code == -1 and e.value.call.startswith("vexa_filter")
