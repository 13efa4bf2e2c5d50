#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What getting frame.distance as an array costs beyond the library's conversion, beside a
copying variant.

Each fresh frame of a capture is decoded four ways, one after the other, so that the
differences are paired on one frame (its content and the cache state alike):
  conversion  the library's decode into a ready buffer (Frame._decode_distance_into)
  copy        a decode into a temporary buffer copied into a new array (Frame._distance_copy)
  distance    the first frame.distance: the decode into the frame's buffer and the array over it
  again       frame.distance once decoded: the array over the kept buffer alone
Prints the medians in microseconds and the median of "distance - conversion" per frame, the
figure held to 5 us, beside "copy - conversion".

Needs a camera: python3 -m vexa.virtual --free-running distance_bench.py
"""

import argparse
import statistics
import time

import numpy as np

import vexa


def us(fn):
    t = time.perf_counter_ns()
    fn()
    return (time.perf_counter_ns() - t) / 1000.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=200, help="frames (default 200)")
    args = parser.parse_args()
    rows = []
    with vexa.open() as cam:
        cam.capture(5)  # the stream settles
        left = args.frames
        while left > 0:
            frames = cam.capture(min(left, 50))
            left -= len(frames)
            # The conversion writes into buffers taken in turn, as the frames' buffers are:
            # both write into memory the cache has not seen for a while.
            outs = [np.empty(frames[0].shape, np.float32) for _ in range(9)]
            # Each frame goes before the next is measured, as in a loop over a stream: its
            # buffers then serve the next frame.
            while frames:
                f = frames.pop(0)
                out = outs[len(rows) % (len(outs) - 1)]
                f._decode_distance_into(outs[-1])  # warm: the frame's bytes in the cache
                conv = us(lambda: f._decode_distance_into(out))
                copy = us(f._distance_copy)
                dist = us(lambda: f.distance)
                again = us(lambda: f.distance)
                rows.append((conv, copy, dist, again, dist - conv, copy - conv))
                del f
    med = [statistics.median(c) for c in zip(*rows)]
    print("%d frames: conversion %.1f us, copy %.1f us, distance %.1f us, again %.2f us" %
          (len(rows), *med[:4]))
    print("distance - conversion: %.1f us; copy - conversion: %.1f us (medians per frame)" %
          (med[4], med[5]))


if __name__ == "__main__":
    main()
