#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Takes frames from the first camera into NumPy and plots distance and amplitude into a PNG.

    python3 capture_plot.py [OUTPUT.png] [--frames N]

Without a camera: python3 -m vexa.virtual capture_plot.py
"""

import argparse

import matplotlib

matplotlib.use("Agg")  # no display needed: the figure goes to a file
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import vexa  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", default="vexa_frame.png")
    parser.add_argument("--frames", type=int, default=10, help="frames to average (default 10)")
    args = parser.parse_args()

    with vexa.open() as cam:
        print("camera:", cam.info.product, "at", cam.place)
        cam.min_amplitude = 30  # darker pixels report vexa.STATUS_LOW instead of noise
        frames = cam.capture(args.frames)
        # Every frame's arrays are views of its own buffers: stacking them is the first copy.
        distance = np.stack([f.distance for f in frames])
        valid = np.stack([f.valid for f in frames])
        amplitude = np.mean([f.amplitude for f in frames], axis=0)

    # Mean distance over the frames where a pixel measured; NaN where it never did.
    counts = valid.sum(axis=0)
    mean_distance = np.where(counts > 0, np.where(valid, distance, 0).sum(axis=0) /
                             np.maximum(counts, 1), np.nan)
    print("valid pixels: %.1f %%, median distance %.3f m" %
          (100.0 * valid.mean(), np.nanmedian(mean_distance)))

    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    shown = left.imshow(mean_distance, cmap="turbo")
    left.set_title("distance (m), mean of %d frames" % len(frames))
    fig.colorbar(shown, ax=left)
    shown = right.imshow(amplitude, cmap="gray")
    right.set_title("amplitude (raw units)")
    fig.colorbar(shown, ax=right)
    fig.tight_layout()
    fig.savefig(args.output, dpi=100)
    print("wrote", args.output)


if __name__ == "__main__":
    main()
