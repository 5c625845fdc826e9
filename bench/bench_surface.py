"""Surface reconstruction of a sampled sphere, through kestrava.vision and
through Open3D's Python API, in one run.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_surface.py [--points N] [--level L] [--repeats R]

A sphere of radius 50 mm sampled at N random points (100k by default) with
outward normals. Timed, each the best of R runs:

- ball pivoting: ``vision.ball_pivoting_surface_reconstruction`` beside
  ``TriangleMesh.create_from_point_cloud_ball_pivoting`` with the same radii
  (1, 2, 4 and 8 times the mean nearest-neighbour distance, which the Open3D
  side computes in its timed call, as the module does);
- Poisson: ``vision.poisson_reconstruction(level=L)`` beside
  ``TriangleMesh.create_from_point_cloud_poisson(depth=L)``, with all of
  Open3D's threads (its default, what a user would call) and with one thread
  (as the module runs it; ``--open3d-threads`` chooses). The module's distance
  trimming is switched off so that both do the same work.

On a busy machine Open3D's parallel Poisson can take a hundred times longer
than its one-thread run: its OpenMP threads wait for each other by spinning.

Ratios are module time / Open3D time (below 1: the module is faster). The
largest radial error of the reconstructed vertices is printed as a check.
"""

import argparse
import math
import sys
from pathlib import Path

import numpy as np
import open3d as o3d

import kestrava
from kestrava import vision

sys.path.insert(0, str(Path(__file__).resolve().parent))
from side_by_side import best_time  # noqa: E402

RADIUS = 50.0



def sphere(n, seed=0):
    rng = np.random.default_rng(seed)
    normals = rng.normal(size=(n, 3))
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    return normals * RADIUS, normals


def radial_error(vertices, triangles):
    used = np.unique(np.asarray(triangles))
    return np.abs(np.linalg.norm(np.asarray(vertices)[used], axis=1) - RADIUS).max()


def row(name, ours, theirs):
    (t_ours, err_ours), (t_theirs, err_theirs) = ours, theirs
    print(f"{name:<28} {t_ours:>9.3f} {t_theirs:>10.3f} {t_ours / t_theirs:>6.2f} {err_ours:>10.4f} {err_theirs:>10.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--level", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--open3d-threads", default="-1,1",
                        help="Open3D Poisson thread counts to compare with, comma-separated (-1: all)")
    args = parser.parse_args()

    points, normals = sphere(args.points)
    cloud = kestrava.PointCloud(points, normals)
    pcd = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    pcd.normals = o3d.utility.Vector3dVector(normals)

    def open3d_ball_pivoting():
        spacing = float(np.mean(pcd.compute_nearest_neighbor_distance()))
        radii = o3d.utility.DoubleVector([f * spacing for f in (1.0, 2.0, 4.0, 8.0)])
        return o3d.geometry.TriangleMesh.create_from_point_cloud_ball_pivoting(pcd, radii)

    def timed(fn):
        t, mesh = best_time(fn, args.repeats)
        return t, radial_error(mesh.vertices, mesh.triangles)

    print(f"Sphere of radius {RADIUS:g} mm, {args.points} points; best of {args.repeats}")
    header = f"{'':<28} {'module s':>9} {'Open3D s':>10} {'ratio':>6} {'error mm':>10} {'O3D error':>10}"
    print(header)
    print("-" * len(header))
    row("ball pivoting", timed(lambda: vision.ball_pivoting_surface_reconstruction(cloud)),
        timed(open3d_ball_pivoting))
    poisson = timed(lambda: vision.poisson_reconstruction(cloud, level=args.level, surface_dist_r1=math.inf,
                                                         surface_dist_r2=math.inf))
    for threads in (int(t) for t in args.open3d_threads.split(",")):
        label = "all threads" if threads < 0 else f"{threads} thread" + ("s" if threads > 1 else "")
        row(f"Poisson level {args.level}, O3D {label}", poisson, timed(
            lambda: o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(pcd, depth=args.level,
                                                                              n_threads=threads)[0]))


if __name__ == "__main__":
    main()
