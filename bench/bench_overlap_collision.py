"""How the cost of point-cloud overlap and mesh-group collision grows.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_overlap_collision.py [--quick]

Overlap: two clouds of n points (10k, 100k, 1M) on a gently curved surface,
sharing half of their extent, with normals. ``PointCloudsOverlap.compute_overlap``
(one way, the default) is timed beside Open3D's
``compute_point_cloud_distance`` on the same clouds, the call a user would make
instead (a tree over the target, the nearest target point of every source
point). Two figures: a first run on a new PointCloudsOverlap (which builds the
target's search tree, as Open3D does on every call) and further runs (which
reuse it while the clouds stay the same). Before timing, the overlap with the
angle test switched off is checked against Open3D's distances: the same
points must match and the RMS must agree.

New pairs: a new pair of different clouds (two shuffled scans of 1M points,
100k with --quick, 70 % shared) for every new PointCloudsOverlap, as when a
user works through scans one pair after another, beside Open3D's call on the
same pair. Time and page faults of each call (the pair is made before it),
with the objects let go after their call and with every object kept for
later queries (each keeps its search tree, which Open3D's call does not).

Collision: two UV spheres of about 1k, 10k and 100k triangles each. Times the
conversion (add_mesh_to_group), a collision query for interpenetrating
spheres, a collision query and a minimum-distance query for spheres 6 mm
apart whose bounding boxes overlap (so the hierarchies are descended).

Two meshes (detect_mesh_collision): two UV spheres of 19,320 triangles, 6 mm
apart with their bounding boxes apart, then 6 mm apart along the diagonal
(boxes overlapping), then interpenetrating, each beside Open3D's
``TriangleMesh.is_intersecting`` on the same spheres in world coordinates
(the call a user would make instead), after asserting both give the same
answer. Repeated calls on unchanged meshes reuse their hierarchies.

Overlap and two-mesh times are medians of runs alternating between both
sides; group collision times are the best of several repeats.
"""

import argparse
import functools
import math
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import open3d

import kestrava
from kestrava import vision

sys.path.insert(0, str(Path(__file__).resolve().parent))
from side_by_side import best_time, compare, faults_per_call, minor_faults, report  # noqa: E402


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


OVERLAP_TARGET = 1.0


def check_same_matches(a, b, a_pts, b_pts):
    """The points compute_overlap matches (angle test off) are those whose
    Open3D distance is within the threshold, with the same RMS."""
    overlap = vision.PointCloudsOverlap([a, b], compute_rms=True, matching_angle_threshold=180.0)
    threshold = overlap.matching_distance_threshold
    overlap.compute_overlap()
    _, mask, rms = overlap.pair_overlap(0, 1)
    distances = np.asarray(open3d_cloud(a_pts).compute_point_cloud_distance(open3d_cloud(b_pts)))
    within = distances <= threshold
    assert np.array_equal(np.asarray(mask), within), "the matched points differ from Open3D's"
    assert math.isclose(rms, math.sqrt(np.mean(distances[within] ** 2)), rel_tol=1e-9)


def open3d_cloud(points):
    return open3d.geometry.PointCloud(open3d.utility.Vector3dVector(points))


def bench_overlap(sizes, repeats):
    rng = np.random.default_rng(7)
    print("Point-cloud overlap (one way, 2 clouds, distance 5 mm, angle 30 deg) beside Open3D's "
          "compute_point_cloud_distance; medians in seconds")
    header = (f"{'points':>9} {'fraction':>9} {'first run':>10} {'next runs':>10} {'open3d':>9} "
              f"{'first/o3d':>10} {'next/o3d':>9} {'faults/call':>14}")
    print(header)
    print("-" * len(header))
    ratios = []
    for n in sizes:
        side = math.sqrt(n)
        a_pts, a_nrm = surface_cloud(rng, n, 0.0)
        b_pts, b_nrm = surface_cloud(rng, n, side / 2.0)
        a = kestrava.PointCloud(a_pts, a_nrm)
        b = kestrava.PointCloud(b_pts, b_nrm)

        check_same_matches(a, b, a_pts, b_pts)
        source, target = open3d_cloud(a_pts), open3d_cloud(b_pts)

        def open3d_distances():
            return source.compute_point_cloud_distance(target)

        def first_run():
            return vision.PointCloudsOverlap([a, b]).compute_overlap()

        kept = vision.PointCloudsOverlap([a, b])
        first, theirs, _ = compare(first_run, open3d_distances, repeats)
        later, theirs_too, _ = compare(kept.compute_overlap, open3d_distances, repeats)
        theirs = (theirs + theirs_too) / 2.0
        fraction = kept.pair_overlap(0, 1)[0]
        ratios.append((n, first / theirs, later / theirs))
        # page faults of a next run, module / Open3D
        faults = faults_per_call(kept.compute_overlap, 2), faults_per_call(open3d_distances, 2)
        print(f"{n:>9} {fraction:>9.3f} {first:>10.4f} {later:>10.4f} {theirs:>9.4f} "
              f"{first / theirs:>10.2f} {later / theirs:>9.2f} {faults[0]:>6} /{faults[1]:>6}")
    for n, first, later in ratios:
        verdict = "within" if max(first, later) <= OVERLAP_TARGET else "OVER"
        print(f"{n:>9} points: ratio kestrava / Open3D {first:.2f} (first run), {later:.2f} (next runs): "
              f"{verdict} the target of {OVERLAP_TARGET}")
    print()


def shuffled_scan(rng, n, shift):
    """n points of a wavy surface over a 1000 mm square moved `shift` mm
    along x, with 0.05 mm of noise, in random order, as a scanner may
    deliver them."""
    u, v = rng.uniform(0.0, 1000.0, (2, n))
    u += shift
    points = np.stack([u, v, 40.0 * np.sin(u / 90.0) * np.cos(v / 70.0)], axis=1) + rng.normal(0.0, 0.05, (n, 3))
    return points[rng.permutation(n)]


def timed_faults(work):
    """Run time and page faults of one call of `work`."""
    before = minor_faults()
    start = time.perf_counter()
    work()
    return time.perf_counter() - start, minor_faults() - before


def bench_overlap_new_pairs(n, calls, warm_up=2):
    """Median time and page faults of a call with a new pair of clouds each
    time, after `warm_up` calls, on both sides, alternating which goes
    first."""
    rng = np.random.default_rng(11)
    print(f"Point-cloud overlap of a new pair of shuffled scans ({n} points each, 70 % shared) for every new "
          f"PointCloudsOverlap, beside Open3D's compute_point_cloud_distance on the same pair; "
          f"medians of {calls} calls after {warm_up}")
    header = (f"{'objects':>8} {'kestrava s':>11} {'open3d s':>9} {'ratio':>6} "
              f"{'faults/call (most): kestrava':>29} {'open3d':>15}")
    print(header)
    print("-" * len(header))
    for keep in (False, True):
        kept = []
        samples = {"ours": [], "theirs": []}
        for call in range(warm_up + calls):
            a_pts, b_pts = shuffled_scan(rng, n, 0.0), shuffled_scan(rng, n, 300.0)
            clouds = [kestrava.PointCloud(a_pts), kestrava.PointCloud(b_pts)]
            source, target = open3d_cloud(a_pts), open3d_cloud(b_pts)
            overlap = vision.PointCloudsOverlap(clouds)
            sides = [("ours", overlap.compute_overlap),
                     ("theirs", functools.partial(source.compute_point_cloud_distance, target))]
            for side, work in sides if call % 2 == 0 else reversed(sides):
                measured = timed_faults(work)
                if call >= warm_up:
                    samples[side].append(measured)
            assert abs(overlap.pair_overlap(0, 1)[0] - 0.7) < 0.01, "the scans share 70 % of their points"
            if keep:
                kept.append(overlap)
            del overlap, clouds, source, target
        (ours_s, ours_faults), (theirs_s, theirs_faults) = (
            [sorted(column) for column in zip(*samples[side])] for side in ("ours", "theirs"))
        ours_s, theirs_s = statistics.median(ours_s), statistics.median(theirs_s)
        print(f"{'kept' if keep else 'let go':>8} {ours_s:>11.4f} {theirs_s:>9.4f} {ours_s / theirs_s:>6.2f} "
              f"{statistics.median(ours_faults):>13.0f} ({ours_faults[-1]:>6}) "
              f"{statistics.median(theirs_faults):>6.0f} ({theirs_faults[-1]:>6})")
        del kept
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


PAIR_TARGET_BOXES_APART = 1.5


def open3d_mesh(vertices, triangles, offset):
    return open3d.geometry.TriangleMesh(open3d.utility.Vector3dVector(vertices + np.asarray(offset)),
                                        open3d.utility.Vector3iVector(triangles))


def bench_collision_pair(repeats):
    radius = 50.0
    vertices, triangles = uv_sphere(radius, 19_600)
    print(f"detect_mesh_collision of two UV spheres of {len(triangles)} triangles beside Open3D's is_intersecting")
    diagonal = (2.0 * radius + 6.0) / math.sqrt(2.0)
    cases = [("6 mm apart, boxes apart", (2.0 * radius + 6.0, 0.0, 0.0), False),
             ("6 mm apart, boxes overlapping", (diagonal, diagonal, 0.0), False),
             ("interpenetrating", (80.0, 0.0, 0.0), True)]
    for label, offset, collide in cases:
        first = kestrava.Mesh(vertices, triangles)
        second = translated(kestrava.Mesh(vertices, triangles), offset)
        theirs_first = open3d_mesh(vertices, triangles, (0.0, 0.0, 0.0))
        theirs_second = open3d_mesh(vertices, triangles, offset)
        assert vision.detect_mesh_collision(first, second) == collide
        their_once, their_answer = best_time(lambda: theirs_first.is_intersecting(theirs_second), 1)
        assert their_answer == collide
        print(f"-- {label}")
        if "boxes apart" in label:
            ours, theirs, samples = compare(lambda: vision.detect_mesh_collision(first, second),
                                            lambda: theirs_first.is_intersecting(theirs_second), repeats)
            report("detect_mesh_collision", "open3d is_intersecting", ours, theirs, samples, PAIR_TARGET_BOXES_APART,
                   unit=1e3, digits=3, against="Open3D")
        else:
            # Open3D tests every pair of triangles once the boxes meet: one run
            ours, _ = best_time(lambda: vision.detect_mesh_collision(first, second), repeats)
            print(f"detect_mesh_collision:  {ours * 1e3:10.3f} ms (best of {repeats}, hierarchies reused)")
            print(f"open3d is_intersecting: {their_once * 1e3:10.3f} ms (one run)")
            print(f"ratio kestrava / Open3D: {ours / their_once:9.4f}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    parser.add_argument("--repeats", type=int, default=6)
    args = parser.parse_args()

    cloud_sizes = [1_000, 10_000] if args.quick else [10_000, 100_000, 1_000_000]
    mesh_sizes = [100, 1_000] if args.quick else [1_000, 10_000, 100_000]
    bench_overlap(cloud_sizes, args.repeats)
    bench_overlap_new_pairs(100_000 if args.quick else 1_000_000, args.repeats)
    bench_collision(mesh_sizes, args.repeats)
    bench_collision_pair(max(args.repeats, 9))


if __name__ == "__main__":
    main()
