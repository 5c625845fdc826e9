"""Surface reconstruction of a sampled sphere, through kestrava.vision and
through Open3D's Python API, in one run.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_surface.py [--points N] [--level L] [--repeats R]

A sphere of radius 50 mm sampled at N random points (100k by default) with
outward normals. Timed, each the best of R runs, the two sides in turn:

- ball pivoting: ``vision.ball_pivoting_surface_reconstruction`` beside
  ``TriangleMesh.create_from_point_cloud_ball_pivoting`` with the same radii
  (1, 2, 4 and 8 times the mean nearest-neighbour distance, which the Open3D
  side computes in its timed call, as the module does);
- Poisson: ``vision.poisson_reconstruction(level=L)`` beside
  ``TriangleMesh.create_from_point_cloud_poisson(depth=L, n_threads=1)``: one
  thread, as the module runs it. The module's distance trimming is switched
  off so that both do the same work, and both surfaces are checked to be the
  same before the timing.

Open3D's Poisson is not run on all its threads: they wait for each other by
spinning, and on a busy machine that run took 24 minutes where one thread
takes seconds, so the benchmark might never end.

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
# the module's Poisson runs on one thread; the reference gets the same
POISSON_THREADS = 1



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
    args = parser.parse_args()

    points, normals = sphere(args.points)
    cloud = kestrava.PointCloud(points, normals)
    pcd = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    pcd.normals = o3d.utility.Vector3dVector(normals)

    def open3d_ball_pivoting():
        spacing = float(np.mean(pcd.compute_nearest_neighbor_distance()))
        radii = o3d.utility.DoubleVector([f * spacing for f in (1.0, 2.0, 4.0, 8.0)])
        return o3d.geometry.TriangleMesh.create_from_point_cloud_ball_pivoting(pcd, radii)

    def timed(ours, theirs):
        """Both sides' best times and errors, one run of each in turn, so
        that both see the same machine load."""
        best = [(math.inf, None), (math.inf, None)]
        for _ in range(args.repeats):
            for side, fn in enumerate((ours, theirs)):
                t, mesh = best_time(fn, 1)
                best[side] = min(best[side], (t, mesh), key=lambda b: b[0])
        return [(t, radial_error(mesh.vertices, mesh.triangles)) for t, mesh in best]

    print(f"Sphere of radius {RADIUS:g} mm, {args.points} points; best of {args.repeats}")
    header = f"{'':<28} {'module s':>9} {'Open3D s':>10} {'ratio':>6} {'error mm':>10} {'O3D error':>10}"
    print(header)
    print("-" * len(header))
    row("ball pivoting", *timed(lambda: vision.ball_pivoting_surface_reconstruction(cloud), open3d_ball_pivoting))
    def ours_poisson():
        return vision.poisson_reconstruction(cloud, level=args.level, surface_dist_r1=math.inf,
                                             surface_dist_r2=math.inf)

    def open3d_poisson():
        return o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(pcd, depth=args.level,
                                                                         n_threads=POISSON_THREADS)[0]

    ours, theirs = ours_poisson(), open3d_poisson()
    assert (ours.number_of_vertices, ours.number_of_triangles) == (len(theirs.vertices), len(theirs.triangles))
    assert np.allclose(np.sort(ours.vertices, axis=0), np.sort(np.asarray(theirs.vertices), axis=0), atol=1e-9)
    row(f"Poisson level {args.level}, 1 thread", *timed(ours_poisson, open3d_poisson))


if __name__ == "__main__":
    main()
