"""What one call costs on a small input, beside the call a user would make
instead: the work is tiny, so what the module does around it shows.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_small_inputs.py [repeats]
    (under `taskset -c 0` for the cost on one core, where neither side's
    threads can hide work on idle cores)

- ``point_cloud_filtering.random_subsampling(discard_probability=0.5,
  final_points_num=0, in_place=False)`` (no final count: the default of
  65,536 would grow a small cloud to that size) against Open3D's
  ``random_down_sample(0.5)``;
- ``voxel_grid_subsampling(leaf_size=2, in_place=False)`` against
  ``voxel_down_sample(2)``;
- ``crop_point_clouds`` with a given box (in place) against Open3D's
  ``crop`` with the same axis-aligned box (built in the call, as a caller
  with a centre and an extent builds it), each call on both sides on a fresh
  copy made beforehand, so that neither crops a cloud its last call left in
  the cache;
  10 to 100,000 points of a scan-like cloud (1 % outliers) in a 100 mm cube;
- ``stereo.stereo_reconstruction`` with block matching of a 32x32 rendered
  pair against cv2's rectification, ``StereoBM`` and ``reprojectImageTo3D``
  (what bench_stereo_reconstruction compares at full size);
- ``generate_markers`` of one DICT_4X4_50 ArUco marker against
  ``cv2.aruco.drawMarker`` at the same size in pixels.

Each row: medians of both sides, alternating in rounds so that both see the
same load, and the ratio module / other (at most 1.5 is the target at 10
points and for the single marker, at most 1.0 from 10,000 points).
"""
import os
import sys

import cv2
import numpy as np
import open3d as o3d

import kestrava
from kestrava import vision

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import compare  # noqa: E402

filters = vision.point_cloud_filtering
SIZES = (10, 1_000, 10_000, 100_000)


def target(points):
    return 1.5 if points < 10_000 else 1.0


def row(label, ours, theirs, repeats, goal):
    mine, other, samples = compare(ours, theirs, repeats, rounds=5)
    ratio = mine / other
    print(f"{label:<44} {mine * 1e6:10.1f} {other * 1e6:10.1f} {ratio:7.2f}  "
          f"{'within' if ratio <= goal else 'OVER'} {goal}")


def cloud(n, rng):
    points = rng.random((n, 3)) * 100.0
    outliers = max(1, n // 100)
    points[:outliers] = rng.random((outliers, 3)) * 300.0 - 100.0
    return points


def point_rows(repeats):
    rng = np.random.default_rng(5)
    for n in SIZES:
        points = cloud(n, rng)
        ours = kestrava.PointCloud(points)
        theirs = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
        calls = max(repeats, 2_000_000 // (n + 200))
        row(f"random_subsampling, {n} points",
            lambda: filters.random_subsampling([ours], discard_probability=0.5, final_points_num=0, in_place=False),
            lambda: theirs.random_down_sample(0.5), calls, target(n))
        row(f"voxel_grid_subsampling, {n} points",
            lambda: filters.voxel_grid_subsampling([ours], leaf_size=2.0, in_place=False),
            lambda: theirs.voxel_down_sample(2.0), calls, target(n))

        centre, extent = np.full(3, 50.0), np.full(3, 60.0)
        copies, their_copies = [], []

        def crop_ours():
            if not copies:
                copies.extend(kestrava.PointCloud(points) for _ in range(64))
            vision.crop_point_clouds([copies.pop()], box_center=centre, box_extent=extent)

        def crop_theirs():
            if not their_copies:
                their_copies.extend(o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points)) for _ in range(64))
            return their_copies.pop().crop(
                o3d.geometry.AxisAlignedBoundingBox(centre - extent / 2, centre + extent / 2))

        row(f"crop_point_clouds (given box), {n} points", crop_ours, crop_theirs, min(calls, 4000), target(n))


def marker_row(repeats):
    marker = vision.marker_configuration.ArucoMarkerInfo()
    dictionary = cv2.aruco.getPredefinedDictionary(cv2.aruco.DICT_4X4_50)
    marker.dictionary = vision.marker_configuration.ArucoDictionary.DICT_4X4_50
    marker.id = 7
    marker.size = 20.0
    ours = vision.generate_markers([marker], dpi=300.0, padding=0)[0].numpy()
    side = ours.shape[0]
    theirs = cv2.aruco.drawMarker(dictionary, 7, side, borderBits=1)
    assert ours.shape[:2] == theirs.shape, (ours.shape, theirs.shape)
    row(f"generate_markers, one {side}x{side} marker",
        lambda: vision.generate_markers([marker], dpi=300.0, padding=0)[0].numpy(),
        lambda: cv2.aruco.drawMarker(dictionary, 7, side, borderBits=1), repeats * 20, 1.5)


def stereo_row(repeats):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_stereo_reconstruction as full_size
    case = full_size.Case("BM", 32, 32)
    # 16 disparities, the most a 32-pixel-wide view takes, on both sides
    case.parameters.num_disparities = 16
    case.matcher.setNumDisparities(16)
    row("stereo_reconstruction (BM), 32x32", case.ours, case.theirs, repeats * 20, 1.5)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    print(f"{len(os.sched_getaffinity(0))} cores; times in microseconds per call")
    print(f"{'call':<44} {'module':>10} {'other':>10} {'ratio':>7}  target")
    point_rows(repeats)
    marker_row(repeats)
    stereo_row(repeats)


if __name__ == "__main__":
    main()
