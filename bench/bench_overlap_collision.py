"""How the cost of point-cloud overlap and mesh-group collision grows.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_overlap_collision.py [--direct PATH] [--quick]

Overlap: two clouds of n points (10k, 100k, 1M) on a gently curved surface,
sharing half of their extent. ``PointCloudsOverlap.compute_overlap`` (one way,
the default) is timed beside a direct nearest-neighbour pass with Open3D's
KD-tree over the same clouds (tree on the target, one query per source
point), which is the core of the overlap. Open3D has no Python package here,
so the direct pass is a small C++ program (bench/open3d_nearest_neighbour_pass,
built with ``cmake -S bench -B <dir>`` or ``-DKESTRAVA_BUILD_BENCH=ON``); without
it only the overlap times are printed.

Collision: two UV spheres of about 1k, 10k and 100k triangles each. Times the
conversion (add_mesh_to_group), a collision query for interpenetrating
spheres, a collision query and a minimum-distance query for spheres 6 mm
apart whose bounding boxes overlap (so the hierarchies are descended).

Each time is the best of several repeats.
"""

import argparse
import math
import os
import pathlib
import subprocess
import tempfile
import time

import numpy as np

import kestrava
from kestrava import vision


def best_time(fn, repeats):
    best = math.inf
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


# ----------------------------------------------------------------- overlap


def surface_cloud(rng, n, x0):
    """n points spread over a side-sqrt(n) mm square starting at x0 (about one
    point per mm^2), on z = 3 sin(x / 20) cos(y / 25), with its normals."""
    side = math.sqrt(n)
    x = rng.uniform(x0, x0 + side, n)
    y = rng.uniform(0.0, side, n)
    z = 3.0 * np.sin(x / 20.0) * np.cos(y / 25.0)
    dzdx = 3.0 / 20.0 * np.cos(x / 20.0) * np.cos(y / 25.0)
    dzdy = -3.0 / 25.0 * np.sin(x / 20.0) * np.sin(y / 25.0)
    normals = np.stack([-dzdx, -dzdy, np.ones(n)], axis=1)
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    return np.stack([x, y, z], axis=1), normals


def direct_pass(executable, source, target, max_distance, repeats):
    with tempfile.TemporaryDirectory() as folder:
        src = os.path.join(folder, "source.bin")
        tgt = os.path.join(folder, "target.bin")
        np.ascontiguousarray(source, dtype=np.float64).tofile(src)
        np.ascontiguousarray(target, dtype=np.float64).tofile(tgt)
        out = subprocess.run([executable, src, tgt, repr(max_distance), str(repeats)], check=True,
                             capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def bench_overlap(sizes, executable, repeats):
    rng = np.random.default_rng(7)
    print("Point-cloud overlap (one way, 2 clouds, distance 5 mm, angle 30 deg)")
    header = f"{'points':>9} {'overlap s':>10} {'fraction':>9} {'direct s':>9} {'ratio':>6}"
    print(header)
    print("-" * len(header))
    for n in sizes:
        side = math.sqrt(n)
        a_pts, a_nrm = surface_cloud(rng, n, 0.0)
        b_pts, b_nrm = surface_cloud(rng, n, side / 2.0)
        a = kestrava.PointCloud(a_pts, a_nrm)
        b = kestrava.PointCloud(b_pts, b_nrm)
        overlap = vision.PointCloudsOverlap([a, b])
        seconds, _ = best_time(overlap.compute_overlap, repeats)
        fraction = overlap.pair_overlap(0, 1)[0]
        line = f"{n:>9} {seconds:>10.4f} {fraction:>9.3f}"
        if executable:
            direct, matched = direct_pass(executable, a_pts, b_pts, overlap.matching_distance_threshold, repeats)
            line += f" {direct:>9.4f} {seconds / direct:>6.2f}"
            # the direct pass has no angle test, so it may match a few more
            assert matched >= round(fraction * n) - 1
        else:
            line += f" {'-':>9} {'-':>6}"
        print(line)
    print()


# --------------------------------------------------------------- collision


def uv_sphere(radius, triangles):
    """A UV sphere with about `triangles` triangles."""
    lon = max(8, int(round(math.sqrt(triangles))))
    lat = max(4, lon // 2)
    theta = np.linspace(0.0, math.pi, lat + 1)[1:-1]
    phi = np.linspace(0.0, 2.0 * math.pi, lon, endpoint=False)
    t, p = np.meshgrid(theta, phi, indexing="ij")
    ring = np.stack([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)], axis=-1).reshape(-1, 3)
    vertices = radius * np.vstack([[0.0, 0.0, 1.0], ring, [0.0, 0.0, -1.0]])
    north, south = 0, len(vertices) - 1

    def idx(i, j):
        return 1 + i * lon + (j % lon)

    j = np.arange(lon)
    tris = [np.stack([np.full(lon, north), idx(0, j), idx(0, j + 1)], axis=1)]
    for i in range(lat - 2):
        a, b, c, d = idx(i, j), idx(i, j + 1), idx(i + 1, j), idx(i + 1, j + 1)
        tris += [np.stack([a, c, b], axis=1), np.stack([b, c, d], axis=1)]
    tris.append(np.stack([np.full(lon, south), idx(lat - 2, j + 1), idx(lat - 2, j)], axis=1))
    return vertices, np.vstack(tris).astype(np.int32)


def translated(mesh, t):
    m = np.eye(4)
    m[:3, 3] = t
    mesh.set_matrix_to_world(m)
    return mesh


def bench_collision(sizes, repeats):
    radius = 50.0
    print("Mesh collision (two UV spheres of radius 50 mm)")
    header = (f"{'triangles':>9} {'convert s':>10} {'collide(in) s':>14} {'collide(out) s':>15} "
              f"{'distance s':>11} {'distance':>9}")
    print(header)
    print("-" * len(header))
    for n in sizes:
        vertices, triangles = uv_sphere(radius, n)
        first = kestrava.Mesh(vertices, triangles)
        second = translated(kestrava.Mesh(vertices, triangles), (80.0, 0.0, 0.0))

        def convert():
            detection = vision.MeshGroupCollisionDetection()
            detection.add_mesh_to_group(first, 1)
            detection.add_mesh_to_group(second, 2)
            return detection

        convert_s, detection = best_time(convert, max(1, repeats // 2))
        inside_s, hit = best_time(lambda: detection.do_meshes_collide(0, 1), repeats)
        assert hit
        # centres 2 r + 6 apart along the diagonal: the boxes overlap, the spheres do not
        offset = (2.0 * radius + 6.0) / math.sqrt(2.0)
        translated(second, (offset, offset, 0.0))
        outside_s, hit = best_time(lambda: detection.do_meshes_collide(0, 1), repeats)
        assert not hit
        distance_s, distance = best_time(lambda: detection.mesh_min_distance(0, 2), repeats)
        print(f"{len(triangles):>9} {convert_s:>10.4f} {inside_s:>14.6f} {outside_s:>15.6f} "
              f"{distance_s:>11.6f} {distance:>9.3f}")
    print()


def default_direct_pass():
    build = pathlib.Path(kestrava.__file__).resolve().parents[2]
    candidate = build / "bench" / "open3d_nearest_neighbour_pass"
    return str(candidate) if candidate.exists() else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--direct", help="path of open3d_nearest_neighbour_pass (default: <build>/bench/)")
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    executable = args.direct or default_direct_pass()
    if not executable:
        print("open3d_nearest_neighbour_pass not found: the direct Open3D pass is left out.\n")
    cloud_sizes = [1_000, 10_000] if args.quick else [10_000, 100_000, 1_000_000]
    mesh_sizes = [100, 1_000] if args.quick else [1_000, 10_000, 100_000]
    bench_overlap(cloud_sizes, executable, args.repeats)
    bench_collision(mesh_sizes, args.repeats)


if __name__ == "__main__":
    main()
