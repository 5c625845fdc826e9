"""Point-cloud filters against Open3D, on 1M points, in one run.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_point_cloud_filtering.py [--points N] [--repeats R]

The cloud: a scan-like surface, z = 40 sin(x / 90) cos(y / 70) over a
1000 x 1000 mm square with one point per mm^2 (jittered by 0.05 mm), plus
1 % of outliers spread over the bounding box, in random order. Each filter
runs through the module the way a user calls it, and the same operation
runs through Open3D's Python API:

- voxel grid: ``voxel_grid_subsampling(leaf_size=2, in_place=False)`` and
  ``PointCloud.voxel_down_sample(2)``;
- statistical outliers: ``sor_filter(neighbors=7, std_dev_multiplier=2.5,
  in_place=False)`` and ``remove_statistical_outlier(7, 2.5)``;
- normals: ``compute_normals(radius=5, remove_points=False)`` (in place) and
  ``estimate_normals(KDTreeSearchParamRadius(5))``;
- copies, against ``numpy.copy`` of the points: ``kestrava.PointCloud(points)``
  and ``cloud.points``, and filters with nothing to remove, in place and into
  a new cloud: ``remove_borders`` of the unorganised cloud and
  ``flying_pixel_filter`` of the surface alone as a dense cloud (a side x side
  grid);
- ``distance_subsampling(radius_mm=2, in_place=False)`` on the same kind of
  cloud at 100k, 1M and 4M points, as microseconds per point, to show that
  the cost of a point does not grow with the cloud. Open3D has no fair
  counterpart (its samplers keep a point per voxel, every k-th point, a
  random share or the farthest points, none a minimum spacing in point
  order), so this section reports the module alone.

- curvature: ``estimate_curvature(num_neighbors=100, in_place=False)`` on
  100k points of the same kind of cloud, beside what the same
  neighbourhoods cost through Open3D and NumPy: ``estimate_covariances(
  KDTreeSearchParamKNN(100))`` and ``numpy.linalg.eigvalsh`` of the
  covariances. CPU time of the process (every thread), best of the repeats,
  and the ratio module / other (at most 1.0 is the aim); ``--curvature``
  runs this row alone.

Each time is the best of several repeats; the ratio is Open3D's time over
the module's (above 1: the module is faster). The results are compared too:
the same voxel count, the same number of points kept by the outlier
filter, and normals along the same lines (the module leaves NaN where a
point has fewer than 3 neighbours). On a machine shared with other work,
Open3D's OpenMP threads lose more than the module's workers; run it on an
idle machine, or under ``taskset -c 0`` for the cost on one core.
"""

import argparse
import math
import os
import sys
import time
from pathlib import Path

import numpy as np
import open3d as o3d

import kestrava
from kestrava import vision

sys.path.insert(0, str(Path(__file__).resolve().parent))
from side_by_side import best_time, faults_per_call  # noqa: E402

filters = vision.point_cloud_filtering



def scan_surface(side, rng):
    """The surface of the scan as a side x side grid, row by row."""
    u, v = np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float))
    z = 40.0 * np.sin(u / 90.0) * np.cos(v / 70.0)
    return np.stack([u.ravel(), v.ravel(), z.ravel()], axis=1) + rng.normal(0.0, 0.05, (side * side, 3))


def scan_cloud(n):
    rng = np.random.default_rng(11)
    surface = scan_surface(int(round(math.sqrt(n))), rng)
    low, high = surface.min(axis=0), surface.max(axis=0)
    outliers = rng.uniform(low, high, (len(surface) // 100, 3))
    points = np.vstack([surface, outliers])
    return points[rng.permutation(len(points))]


def per_point_report(name, points, seconds, kept, faults):
    print(f"{name:<34} {points:>9} {seconds:>9.4f} {seconds / points * 1e6:>9.3f}   {kept} kept, "
          f"{faults} page faults a call")


def report(name, ours, theirs, agreement, faults=None):
    """Times, their ratio, and page faults per repeated call (module /
    Open3D) when measured."""
    shown = f"{faults[0]:>6} /{faults[1]:>6}" if faults else f"{'':>14}"
    print(f"{name:<28} {ours:>9.4f} {theirs:>9.4f} {theirs / ours:>7.2f} {shown}   {agreement}")


def against_copy(label, values, work, repeats):
    """Times `work` and ``numpy.copy(values)`` just before it, prints both and
    returns the result of `work`. NumPy's copies are dropped at once: the
    allocator hands a freed block back to the next request of its size with
    its pages already in place, and a copy kept alive would leave the module
    only fresh memory."""
    theirs = best_time(lambda: np.copy(values), repeats)[0]
    ours, result = best_time(work, repeats)
    print(f"{label:<38} {ours:>9.4f} {theirs:>9.4f} {theirs / ours if ours else math.inf:>7.2f}")
    return result


def best_cpu_time(work, repeats):
    """The least CPU time (every thread of the process) of `repeats` calls."""
    best = math.inf
    for _ in range(repeats):
        start = time.process_time()
        work()
        best = min(best, time.process_time() - start)
    return best


def curvature_row(repeats, points=100_000, neighbours=100):
    cloud_points = scan_cloud(points)
    ours_cloud = kestrava.PointCloud(cloud_points)
    theirs_cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(cloud_points))

    def ours():
        return filters.estimate_curvature([ours_cloud], num_neighbors=neighbours, in_place=False)

    def theirs():
        theirs_cloud.estimate_covariances(o3d.geometry.KDTreeSearchParamKNN(neighbours))
        return np.linalg.eigvalsh(np.asarray(theirs_cloud.covariances))

    ours(), theirs()
    # alternating, so that both see the same load
    mine, other = math.inf, math.inf
    for _ in range(repeats):
        mine = min(mine, best_cpu_time(ours, 1))
        other = min(other, best_cpu_time(theirs, 1))
    print(f"\n{'curvature (CPU s)':<38} {'module':>9} {'other':>9} {'ratio':>7}")
    print(f"{f'{len(cloud_points) // 1000}k points, {neighbours} neighbours':<38} {mine:>9.4f} {other:>9.4f} "
          f"{mine / other:>7.2f}   other: Open3D estimate_covariances + numpy eigvalsh")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--curvature", action="store_true", help="the curvature row alone")
    args = parser.parse_args()
    if args.curvature:
        return curvature_row(args.repeats)

    points = scan_cloud(args.points)
    print(f"{len(points)} points, {len(os.sched_getaffinity(0))} cores (both libraries use them all; pin with taskset)")
    print(f"{'filter':<28} {'module s':>9} {'open3d s':>9} {'ratio':>7} {'faults/call':>14}   results")
    ours_cloud = kestrava.PointCloud(points)
    theirs_cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))

    def both_faults(ours_work, theirs_work):
        return faults_per_call(ours_work), faults_per_call(theirs_work)

    voxel_ours = lambda: filters.voxel_grid_subsampling([ours_cloud], leaf_size=2.0, in_place=False)  # noqa: E731
    voxel_theirs = lambda: theirs_cloud.voxel_down_sample(2.0)  # noqa: E731
    ours, (voxels,) = best_time(voxel_ours, args.repeats)
    theirs, theirs_voxels = best_time(voxel_theirs, args.repeats)
    report("voxel grid (leaf 2)", ours, theirs, f"{voxels.size} / {len(theirs_voxels.points)} voxels",
           both_faults(voxel_ours, voxel_theirs))

    sor_ours = lambda: filters.sor_filter([ours_cloud], neighbors=7, std_dev_multiplier=2.5, in_place=False)  # noqa: E731
    sor_theirs = lambda: theirs_cloud.remove_statistical_outlier(7, 2.5)  # noqa: E731
    ours, (kept,) = best_time(sor_ours, args.repeats)
    theirs, (_, theirs_kept) = best_time(sor_theirs, args.repeats)
    report("statistical outliers (7, 2.5)", ours, theirs, f"{kept.size} / {len(theirs_kept)} kept",
           both_faults(sor_ours, sor_theirs))

    normals_ours = lambda: filters.compute_normals([ours_cloud], radius=5.0, remove_points=False)  # noqa: E731
    normals_theirs = lambda: theirs_cloud.estimate_normals(o3d.geometry.KDTreeSearchParamRadius(5.0))  # noqa: E731
    normals_faults = both_faults(normals_ours, normals_theirs)
    ours, _ = best_time(normals_ours, args.repeats)
    theirs, _ = best_time(normals_theirs, args.repeats)
    ours_normals = ours_cloud.normals
    theirs_normals = np.asarray(theirs_cloud.normals)
    # points with fewer than 3 neighbours get NaN from the module, an
    # arbitrary normal from Open3D
    aligned = np.abs(np.einsum("ij,ij->i", ours_normals, theirs_normals))
    computed = np.isfinite(aligned)
    report("normals (radius 5)", ours, theirs,
           f"{computed.sum()} computed, median |cos| {np.median(aligned[computed]):.6f}", normals_faults)

    # a box around the middle half of the scan, turned 20 degrees about z:
    # the module crops in place (each run on a fresh copy of the cloud),
    # Open3D returns the points of an oriented box
    centre, extent = points.mean(axis=0), np.ptp(points, axis=0) * np.array([0.5, 0.5, 2.0])
    turn = o3d.geometry.get_rotation_matrix_from_xyz((0.0, 0.0, math.radians(20.0)))
    box = np.eye(4)
    box[:3, :3] = turn
    box[:3, 3] = centre
    copies = [kestrava.PointCloud(points) for _ in range(args.repeats + 4)]

    def crop_ours():
        cloud = copies.pop()
        vision.crop_point_clouds([cloud], box_center=np.zeros(3), box_extent=extent, box_transform=box)
        return cloud
    oriented = o3d.geometry.OrientedBoundingBox(centre, turn, extent)
    crop_theirs = lambda: theirs_cloud.crop(oriented)  # noqa: E731
    crop_faults = both_faults(crop_ours, crop_theirs)
    ours, cropped = best_time(crop_ours, args.repeats)
    theirs, theirs_cropped = best_time(crop_theirs, args.repeats)
    report("crop (turned box)", ours, theirs, f"{cropped.size} / {len(theirs_cropped.points)} kept", crop_faults)

    # Copies of the points: NumPy in and out, and filters with nothing to
    # remove (borders of an unorganised cloud, flying pixels of the smooth
    # surface as a dense cloud): in place they cost no copy, into a new cloud
    # about a NumPy copy more. The clouds have points alone, as the copy has.
    print(f"\n{'NumPy in and out':<38} {'module s':>9} {'np.copy s':>9} {'ratio':>7}")
    plain_cloud = against_copy("kestrava.PointCloud(points)", points, lambda: kestrava.PointCloud(points), args.repeats)
    assert np.array_equal(plain_cloud.points, points)
    against_copy("cloud.points", points, lambda: plain_cloud.points, args.repeats)

    side = int(round(math.sqrt(args.points)))
    surface = scan_surface(side, np.random.default_rng(11))
    cases = (("remove_borders", filters.remove_borders, plain_cloud, points),
             ("flying_pixel_filter", filters.flying_pixel_filter,
              kestrava.PointCloud(surface, width=side, height=side), surface))
    for name, run, cloud, values in cases:
        print(f"\n{name + ', nothing to remove':<38} {'module s':>9} {'np.copy s':>9} {'ratio':>7}")
        for label, in_place in (("in place", True), ("into a new cloud", False)):
            out = against_copy(label, values, lambda: run([cloud], in_place=in_place), args.repeats)
            assert np.array_equal((out[0] if out else cloud).points, values)

    # The greedy thinning in point order: each cloud shuffled, so that a
    # point's neighbours lie anywhere in memory.
    print(f"\n{'distance_subsampling (radius 2)':<34} {'points':>9} {'module s':>9} {'us/point':>9}")
    for size in (100_000, 1_000_000, 4_000_000):
        cloud = kestrava.PointCloud(scan_cloud(size))
        work = lambda: filters.distance_subsampling([cloud], radius_mm=2.0, in_place=False)  # noqa: E731
        seconds, (kept,) = best_time(work, args.repeats)
        per_point_report(f"{size // 1000}k shuffled scan", cloud.size, seconds, kept.size,
                         faults_per_call(work))

    # Small clouds, where waking threads can cost more than the work: run
    # the benchmark under `taskset -c 0` and `taskset -c 0-3` and compare.
    print(f"\n{'small clouds':<34} {'points':>9} {'module s':>9} {'us/point':>9}")
    for size in (1_000, 3_000, 10_000):
        cloud = kestrava.PointCloud(scan_cloud(size))
        for name, work in (
                ("distance_subsampling (radius 1)",
                 lambda: filters.distance_subsampling([cloud], radius_mm=1.0, in_place=False)),
                ("voxel_grid_subsampling (leaf 2)",
                 lambda: filters.voxel_grid_subsampling([cloud], leaf_size=2.0, in_place=False))):
            seconds, (kept,) = best_time(work, 5 * args.repeats)
            per_point_report(name, cloud.size, seconds, kept.size, faults_per_call(work))

    curvature_row(args.repeats)


if __name__ == "__main__":
    main()
