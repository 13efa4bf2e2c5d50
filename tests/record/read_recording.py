#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A reader of vexa recordings written from docs/recording-format.md alone (standard library
only). Checks a recording against the frames the library delivered when it played it back.

    read_recording.py RECORDING EXPECTED_TXT EXPECTED_BIN    check, exit 0 when equal
    read_recording.py RECORDING                              list the chunks

EXPECTED_TXT has one line per frame the library delivered: frame_idx frame_size width
height frame_format; EXPECTED_BIN holds those frames' raw bytes one after another.
"""
import struct
import sys
import zlib

MAGIC = b"VEXAREC\x1a"


def chunks(data):
    """Yields (offset, type, payload, crc_ok) for every whole chunk after the file header."""
    if data[:8] != MAGIC:
        raise ValueError("not a vexa recording")
    version, header_bytes, _flags = struct.unpack_from("<HHI", data, 8)
    if version != 1:
        raise ValueError("format version %d" % version)
    at = header_bytes
    while at + 12 <= len(data):
        ctype, length = struct.unpack_from("<4sI", data, at)
        if at + 12 + length > len(data):
            return  # cut short
        payload = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack_from("<I", data, at + 8 + length)
        ok = zlib.crc32(data[at:at + 8 + length]) == crc
        yield at, ctype.decode("latin-1"), payload, ok
        at += 12 + length


def frame(payload):
    """Decodes a FRAM payload into (number, time_ns, info dict, raw bytes or None)."""
    number, time_ns = struct.unpack_from("<IQ", payload, 0)
    frlen, fridx, frfmt, width, height, t_sensor, t_ib, extra = struct.unpack_from(
        "<IHHHHhHI", payload, 12)
    encoding = payload[32]
    (raw_len,) = struct.unpack_from("<I", payload, 36)
    stored = payload[40:]
    info = {"frlen": frlen, "fridx": fridx, "frfmt": frfmt, "width": width, "height": height,
            "raw_len": raw_len}
    if encoding != 0:
        return number, time_ns, info, None  # zstd is not in the standard library
    return number, time_ns, info, bytes(stored)


def main(argv):
    data = open(argv[1], "rb").read()
    if len(argv) == 2:
        for at, ctype, payload, ok in chunks(data):
            extra = ""
            if ctype == "FRAM":
                number, time_ns, info, _ = frame(payload)
                extra = " #%d t=%d %r" % (number, time_ns, info)
            elif ctype == "EVNT":
                time_ns, before, kind, result = struct.unpack_from("<QIBB", payload, 0)
                extra = " t=%d before=%d kind=%d result=%d body=%s" % (
                    time_ns, before, kind, result, payload[16:].hex())
            print("%10d %s %7d%s%s" % (at, ctype, len(payload), "" if ok else " BAD CRC", extra))
        return 0
    expected = [tuple(int(v) for v in line.split()) for line in open(argv[2]) if line.strip()]
    blob = open(argv[3], "rb").read()
    frames = [frame(p) for _, t, p, ok in chunks(data) if t == "FRAM" and ok]
    if len(frames) != len(expected):
        print("frames: file %d, library %d" % (len(frames), len(expected)))
        return 1
    at = 0
    for (number, _t, info, raw), (fridx, size, width, height, fmt) in zip(frames, expected):
        want = blob[at:at + size]
        at += size
        width = width if info["width"] else 0  # the header may leave the geometry to the driver
        height = height if info["height"] else 0
        got = (info["fridx"], info["raw_len"], info["width"], info["height"], info["frfmt"])
        if got != (fridx, size, width, height, fmt) or raw is None or raw != want:
            print("frame %d differs: file %r, library %r" % (number, got,
                                                             (fridx, size, width, height, fmt)))
            return 1
    print("%d frames equal" % len(frames))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
