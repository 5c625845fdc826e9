"""How much eight Python threads gain over one, beside OpenCV and Open3D.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_threads.py [--quick] [--repeats N]

Each benchmark times the same eight pieces of work twice: one after another
on one thread, and on eight threads at once, each on an object of its own.
The speed-up is the one-thread time over the eight-thread time; a call that
kept the interpreter lock for its whole run would stay near 1 (or fall
below). The same is done with the call a user would make instead:

- detection: ``features.Detection(...).extract_keypoints()`` (ORB) on a
  3840 x 2160 image, beside ``cv2.ORB_create().detectAndCompute`` on the same
  image;
- overlap: ``PointCloudsOverlap([a, b]).compute_overlap()`` of two clouds of
  200k points, beside Open3D's ``compute_point_cloud_distance`` of the same
  clouds (the nearest-neighbour pass at the core of the overlap).

Each time is the median of the repeats, the two sides alternating.
"""

import argparse
import os
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
import open3d as o3d

import kestrava
from kestrava import vision
from side_by_side import timed

THREADS = 8


def textured(width, height, seed):
    rng = np.random.default_rng(seed)
    return cv2.GaussianBlur(rng.integers(0, 256, (height, width), dtype=np.uint8), (5, 5), 1.5)


def surface(n, x0, seed):
    """n points about 1 mm apart on a gently curved surface, with normals."""
    rng = np.random.default_rng(seed)
    side = np.sqrt(n)
    x, y = rng.uniform(x0, x0 + side, n), rng.uniform(0.0, side, n)
    z = 3.0 * np.sin(x / 20.0) * np.cos(y / 25.0)
    normals = np.stack([-0.15 * np.cos(x / 20.0) * np.cos(y / 25.0), 0.12 * np.sin(x / 20.0) * np.sin(y / 25.0),
                        np.ones(n)], axis=1)
    return np.stack([x, y, z], axis=1), normals / np.linalg.norm(normals, axis=1, keepdims=True)


def speed_up(works, pool, repeats):
    """(one thread, eight threads, speed-up) for the list of zero-argument works."""
    import statistics
    one = statistics.median(timed(lambda: [w() for w in works], repeats))
    eight = statistics.median(timed(lambda: list(pool.map(lambda w: w(), works)), repeats))
    return one, eight, one / eight


def report(title, ours_label, ours, theirs_label, theirs):
    print(f"\n{title}: {THREADS} calls on one thread, then on {THREADS} threads (objects of their own)")
    width = max(len(ours_label), len(theirs_label)) + 1
    for label, (one, eight, gain) in ((ours_label, ours), (theirs_label, theirs)):
        print(f"  {label + ':':{width}} one thread {one * 1e3:8.1f} ms, {THREADS} threads {eight * 1e3:8.1f} ms, "
              f"speed-up {gain:5.2f}")
    print(f"  {'ratio of speed-ups kestrava / ' + theirs_label.split()[0]:} {ours[2] / theirs[2]:5.2f}")


def bench_detection(pool, repeats, quick):
    width, height = (1920, 1080) if quick else (3840, 2160)
    image = textured(width, height, 1)
    detections = [vision.features.Detection(kestrava.SharedImageSet([image])) for _ in range(THREADS)]
    ours = speed_up([d.extract_keypoints for d in detections], pool, repeats)
    orbs = [cv2.ORB_create() for _ in range(THREADS)]
    theirs = speed_up([lambda orb=orb: orb.detectAndCompute(image, None) for orb in orbs], pool, repeats)
    report(f"ORB detection, {width} x {height}", "kestrava Detection", ours, "cv2 ORB", theirs)


def bench_overlap(pool, repeats, quick):
    n = 20_000 if quick else 200_000
    a, na = surface(n, 0.0, 1)
    b, nb = surface(n, 0.5 * np.sqrt(n), 2)
    overlaps = [vision.PointCloudsOverlap([kestrava.PointCloud(a, na), kestrava.PointCloud(b, nb)])
                for _ in range(THREADS)]
    ours = speed_up([o.compute_overlap for o in overlaps], pool, repeats)

    def cloud(points):
        pcd = o3d.geometry.PointCloud()
        pcd.points = o3d.utility.Vector3dVector(points)
        return pcd

    pairs = [(cloud(a), cloud(b)) for _ in range(THREADS)]
    theirs = speed_up([lambda p=p: p[0].compute_point_cloud_distance(p[1]) for p in pairs], pool, repeats)
    report(f"point-cloud overlap, 2 x {n} points", "kestrava PointCloudsOverlap", ours,
           "Open3D compute_point_cloud_distance", theirs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller inputs")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print(f"{os.cpu_count()} cores; OpenCV threads: {cv2.getNumThreads()}")
    with ThreadPoolExecutor(THREADS) as pool:
        bench_detection(pool, args.repeats, args.quick)
        bench_overlap(pool, args.repeats, args.quick)


if __name__ == "__main__":
    main()
