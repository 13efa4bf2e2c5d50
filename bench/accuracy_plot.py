#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Draws the accuracy plots from the CSV of bench_accuracy.

    bench/accuracy_plot.py accuracy.csv OUTDIR

Writes OUTDIR/accuracy_error_vs_distance.png (bias, spread and noise of a flat target per
reflectivity), OUTDIR/accuracy_noise_vs_amplitude.png and
OUTDIR/accuracy_valid_vs_intg.png (valid share and point error of the room)."""
import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def num(v):
    try:
        return float(v)
    except ValueError:
        return float("nan")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], newline="") as f:
        rows = list(csv.DictReader(f))
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)

    target = [r for r in rows if r["sweep"] == "distance"]
    refls = sorted({r["reflectivity"] for r in target}, key=float)

    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(11, 4.2))
    for refl in refls:
        rs = [r for r in target if r["reflectivity"] == refl]
        d = [num(r["distance_m"]) for r in rs]
        ax1.errorbar(d, [num(r["bias_mm"]) for r in rs], yerr=[num(r["spread_mm"]) for r in rs],
                     marker="o", capsize=3, label=f"reflectivity {float(refl):.1f}")
        ax2.plot(d, [num(r["noise_mm"]) for r in rs], marker="o",
                 label=f"reflectivity {float(refl):.1f}")
    ax1.axhline(0, color="grey", lw=0.8)
    ax1.set(xlabel="target distance (m)", ylabel="bias (mm), bars: spread over pixels",
            title="Distance error of a flat target")
    ax2.set(xlabel="target distance (m)", ylabel="temporal noise, median pixel (mm)",
            title="Temporal noise")
    for ax in (ax1, ax2):
        ax.grid(alpha=0.3)
        ax.legend()
    fig.suptitle("vexa virtual EPC camera, 10 MHz, 700 us, calibration and undistortion on")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "accuracy_error_vs_distance.png"), dpi=110)

    fig, ax = plt.subplots(figsize=(6, 4.2))
    for refl in refls:
        rs = [r for r in target if r["reflectivity"] == refl and num(r["amplitude"]) > 0]
        ax.loglog([num(r["amplitude"]) for r in rs], [num(r["noise_mm"]) for r in rs], "o",
                  label=f"reflectivity {float(refl):.1f}")
    ax.set(xlabel="amplitude (raw units, median pixel)", ylabel="temporal noise (mm)",
           title="Noise vs amplitude")
    ax.grid(alpha=0.3, which="both")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, "accuracy_noise_vs_amplitude.png"), dpi=110)

    intg = [r for r in rows if r["sweep"] == "intg"]
    fig, ax = plt.subplots(figsize=(6, 4.2))
    t = [num(r["intg_us"]) for r in intg]
    ax.plot(t, [num(r["valid_pct"]) for r in intg], "o-", label="valid pixels (%)")
    ax.set(xlabel="integration time (us)", ylabel="valid pixels of the room (%)",
           title="Valid share vs integration time", ylim=(0, 100))
    ax2 = ax.twinx()
    ax2.plot(t, [num(r["point_mean_mm"]) for r in intg], "s--", color="tab:red",
             label="3-D point error, mean (mm)")
    ax2.set_ylabel("3-D point error, mean (mm)")
    ax.grid(alpha=0.3)
    fig.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "accuracy_valid_vs_intg.png"), dpi=110)


if __name__ == "__main__":
    main()
