#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Hands a camera's point cloud to Open3D: takes one frame, builds an
open3d.geometry.PointCloud coloured by amplitude, thins it out and writes it as PLY.

    python3 point_cloud_open3d.py [OUTPUT.ply] [--show]

Without a camera: python3 -m vexa.virtual point_cloud_open3d.py
"""

import argparse

import numpy as np
import open3d as o3d

import vexa


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", default="vexa_cloud.ply")
    parser.add_argument("--voxel", type=float, default=0.02, help="voxel size, metres")
    parser.add_argument("--show", action="store_true", help="open a viewer window")
    args = parser.parse_args()

    with vexa.open() as cam:
        cam.min_amplitude = 30
        frame = cam.capture(1)[0]
        points = frame.points()  # N x 3 float32, metres; only pixels with a measurement
        amplitude = frame.amplitude[frame.valid]  # the same pixels, in the same order

    cloud = o3d.geometry.PointCloud()
    cloud.points = o3d.utility.Vector3dVector(points.astype(np.float64))
    grey = amplitude / max(float(amplitude.max()), 1.0)
    cloud.colors = o3d.utility.Vector3dVector(np.repeat(grey[:, None], 3, axis=1))
    thin = cloud.voxel_down_sample(args.voxel)
    box = thin.get_axis_aligned_bounding_box()
    print("%d points, %d after a %.0f mm voxel grid; from %s to %s m" %
          (len(cloud.points), len(thin.points), args.voxel * 1000,
           np.round(box.min_bound, 3), np.round(box.max_bound, 3)))
    o3d.io.write_point_cloud(args.output, thin)
    print("wrote", args.output)
    if args.show:
        o3d.visualization.draw_geometries([thin])


if __name__ == "__main__":
    main()
