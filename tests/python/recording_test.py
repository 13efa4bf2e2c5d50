# SPDX-License-Identifier: Apache-2.0
"""Recordings, under vexa-sim-run (one EPC camera): Camera.record() and its counters, a
recording opened as a camera, the values Python gets from it equal to the C API's for the
same frames, arrays that outlive the playback, and Open3D taking its point clouds."""

import gc
import os
import subprocess

import numpy as np
import pytest

import vexa
from conftest import AMPLE_S

FRAMES = 12
SWITCH_AT = 5  # the minimum amplitude changes before this frame: a recorded filter event


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A recording of FRAMES frames of the runner's camera, the minimum amplitude switched
    from 0 to 40 on the way; the camera is closed again (a playback needs the EPC driver)."""
    if os.environ.get("VEXA_SIM_RUN") != "1":
        pytest.skip("needs the cameras of vexa-sim-run (run the file under it)")
    path = str(tmp_path_factory.mktemp("rec") / "session.vxr")
    with vexa.open("1-1") as cam:
        with cam.record(path) as rec:
            assert rec.running and rec.path == path and rec.stats.running
            for i, _ in enumerate(cam.stream(frames=FRAMES, timeout=AMPLE_S)):
                if i == SWITCH_AT - 1:
                    cam.min_amplitude = 40
        stats = rec.stop()  # again: the same counters
        cam.min_amplitude = 0
    assert not rec.running and not stats.running and stats.write_error == 0
    assert stats.frames_written == stats.frames_seen - stats.frames_dropped >= FRAMES
    assert stats.events_written >= 1 and stats.bytes_written == os.path.getsize(path)
    return path, stats


def test_the_recording_and_its_metadata(recorded):
    path, stats = recorded
    info = vexa.recording_info(path)
    assert (info.product, info.width, info.height) == ("VX-E2-1.5", 320, 240)
    assert info.frame_count == stats.frames_written and info.indexed and not info.compressed
    assert info.frame_rate == 30 and info.duration > 0 and info.bad_chunks == 0
    with pytest.raises(vexa.RecordingError):
        vexa.recording_info(path + ".missing")
    with pytest.raises(vexa.RecordingError):
        vexa.open_recording(path + ".missing")
    with pytest.raises(vexa.SettingsError):
        vexa.open_recording(path, pace="fast")


def test_recording_errors_and_a_close_that_completes_the_file(runner, tmp_path):
    with vexa.open("1-1") as cam:
        with pytest.raises(vexa.RecordingError):
            cam.record(str(tmp_path / "no" / "such" / "folder.vxr"))
        rec = cam.record(str(tmp_path / "closed.vxr"), compress=True, max_frames=2)
        with pytest.raises(vexa.RecordingError):
            cam.record(str(tmp_path / "second.vxr"))  # one at a time
        cam.capture(4, timeout=AMPLE_S)
    assert not rec.running
    stats = rec.stop()
    assert stats.frames_written == 2 and stats.stored_bytes < stats.raw_bytes
    info = vexa.recording_info(rec.path)
    assert info.frame_count == 2 and info.compressed and info.indexed


def reference(path, out):
    tool = os.environ["VEXA_REC_REFERENCE"]
    subprocess.run([tool, path, str(out)], cwd=out, check=True, timeout=AMPLE_S * 2)
    lines = (out / "frames.txt").read_text().split("\n")[:-1]
    rows = [line.split() for line in lines]
    dist = np.fromfile(out / "distance.f32", np.float32)
    amp = np.fromfile(out / "amplitude.f32", np.float32)
    pts = np.fromfile(out / "points.f32", np.float32).reshape(-1, 3)
    return rows, dist, amp, pts


def test_values_equal_the_c_apis_for_the_same_frames(recorded, tmp_path):
    path, stats = recorded
    rows, dist, amp, pts = reference(path, tmp_path)
    assert len(rows) == stats.frames_written
    pixel, point = 0, 0
    with vexa.open_recording(path, pace="max") as rec:
        assert rec.info.recording and rec.info.product == "VX-E2-1.5" and rec.info.lens
        frames = 0
        for f, row in zip(rec.stream(timeout=AMPLE_S), rows):
            index, fmt, width, height, size, n = (int(v) for v in row[:6])
            info = f.info
            assert (info.index, info.format, info.width, info.height, info.bytes) == (
                index, fmt, width, height, size)
            assert (info.sensor_temperature, info.illumination_temperature) == (
                float(row[6]), float(row[7]))
            # The order of the reference: distance, amplitude, then the points.
            d, a, p = f.distance, f.amplitude, f.points()
            np.testing.assert_array_equal(d.ravel(), dist[pixel:pixel + d.size])
            np.testing.assert_array_equal(a.ravel(), amp[pixel:pixel + a.size])
            np.testing.assert_array_equal(p, pts[point:point + n])
            pixel += d.size
            point += n
            frames += 1
        assert frames == len(rows) and pixel == dist.size and point == len(pts)
        assert rec.playback.next_frame == rec.playback.frame_count == len(rows)
        assert rec.playback.last_fetched == len(rows) - 1
    # The recorded switch reached both: later frames have fewer valid pixels.
    first, last = dist[:320 * 240], dist[-320 * 240:]
    assert np.count_nonzero(last < 60) < np.count_nonzero(first < 60)


def test_a_recording_plays_out_or_loops(recorded):
    path, stats = recorded
    with vexa.open_recording(path, pace="max") as rec:
        assert rec.playback.last_fetched is None
        got = rec.capture(stats.frames_written + 5, timeout=AMPLE_S)
        assert len(got) == stats.frames_written  # the end of the recording
        with pytest.raises(vexa.RecordingError):
            rec.record("again.vxr")
    with vexa.open_recording(path, pace="max", loop=True) as rec:
        got = rec.capture(stats.frames_written + 3, timeout=AMPLE_S)
        # The playback's position is the sender's, which may already be a frame or a whole
        # pass ahead of what was fetched; the frames fetched show the loop exactly.
        indices = [f.index for f in got]
        n = stats.frames_written
        assert indices == indices[:n] + indices[:3] and rec.playback.loops >= 1


def test_arrays_outlive_the_playback_camera(recorded):
    path, _ = recorded
    rec = vexa.open_recording(path, pace="max")
    frame = rec.capture(1, timeout=AMPLE_S)[0]
    d, a, pts = frame.distance, frame.amplitude, frame.points(organized=True)
    copies = d.copy(), a.copy(), pts.copy()
    undecoded = rec.capture(1, timeout=AMPLE_S)[0]
    del frame
    rec.close()
    del rec
    gc.collect()
    for kept, copy in zip((d, a, pts), copies):
        np.testing.assert_array_equal(kept, copy)
    with pytest.raises(vexa.ClosedError):
        undecoded.distance
    assert undecoded.raw.size == undecoded.info.bytes


def test_open3d_takes_points_as_they_are(recorded):
    o3d = pytest.importorskip("open3d")
    with vexa.open_recording(recorded[0], pace="max") as rec:
        frame = rec.capture(1, timeout=AMPLE_S)[0]
        pts = frame.points()
        organized = frame.points(organized=True).reshape(-1, 3)
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts.astype(np.float64)))
    np.testing.assert_allclose(np.asarray(cloud.points), pts, rtol=1e-6)
    dense = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(organized.astype(np.float64)))
    assert len(dense.remove_non_finite_points().points) == len(pts) > 100


def test_open3d_reads_the_librarys_exports(recorded, tmp_path):
    o3d = pytest.importorskip("open3d")
    with vexa.open_recording(recorded[0], pace="max") as rec:
        frame = rec.capture(1, timeout=AMPLE_S)[0]
        pts = frame.points()
        for name, save in (("cloud.ply", frame.save_ply), ("cloud.pcd", frame.save_pcd),
                           ("bare.ply", lambda p: frame.save_ply(p, amplitude=False))):
            assert save(str(tmp_path / name)) == len(pts) > 100
            cloud = o3d.io.read_point_cloud(str(tmp_path / name))
            # The valid pixels in pixel order, as points() has them, float32 exactly.
            np.testing.assert_array_equal(np.asarray(cloud.points).astype(np.float32), pts)
        frame.save_depth_png(str(tmp_path / "depth.png"))
        frame.save_amplitude_png(str(tmp_path / "amp.png"))
        frame.save_color_png(str(tmp_path / "color.png"), 0.5, 4.0)
        with pytest.raises(vexa.Error) as e:
            frame.save_pcd(str(tmp_path / "no" / "folder.pcd"))
        assert e.value.call == "vexa_export_pcd"
    depth = o3d.io.read_image(str(tmp_path / "depth.png"))
    mm = np.asarray(depth)
    assert mm.dtype == np.uint16 and mm.shape == (240, 320)
    d = frame.distance
    valid = frame.valid
    np.testing.assert_array_equal(mm[valid], np.round(d[valid] * 1000).astype(np.uint16))
    assert (mm[~valid] == 0).all()
    assert np.asarray(o3d.io.read_image(str(tmp_path / "color.png"))).shape == (240, 320, 3)
    assert np.asarray(o3d.io.read_image(str(tmp_path / "amp.png"))).dtype == np.uint16
