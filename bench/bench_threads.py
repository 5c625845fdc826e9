"""How much eight Python threads gain over one, beside OpenCV and Open3D.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_threads.py [--quick] [--repeats N] [--cores]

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

With ``--cores``, small jobs instead, each in a process pinned to one core
(``taskset -c 0``) and in one pinned to four (``taskset -c 0-3``): wall time
and CPU time (every thread of the process) a call, beside the call a user
would make instead. A job too small to pay for waking threads should cost
the same on four cores as on one:

- ``generate_markers`` of one 40 mm DICT_4X4_50 marker at 72 dpi (113 px),
  beside ``cv2.aruco.drawMarker``, and of the 7x5 ChArUco board of
  bench_marker_drawing at 300 dpi (under a millisecond of work), beside
  ``CharucoBoard.draw``;
- ``voxel_grid_subsampling(leaf_size=2)`` of 10^5 points, beside Open3D's
  ``voxel_down_sample(2)``;
- ``Detection(...).extract_keypoints()`` with ``ORB(max_features=5000)`` on
  a sample photograph resized to 1920 x 1080, beside
  ``cv2.ORB_create(5000).detectAndCompute``.

Each figure is the median over batches of calls, the two sides alternating,
and then over three processes for each set of cores, one core and four
alternating; CPU is counted per batch, so that work a library's threads do
after a call returns (spinning, going back to sleep) is counted too.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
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


SMALL_JOBS = ("marker", "board", "voxel", "orb")
CORE_SETS = (("1 core", "0"), ("4 cores", "0-3"))


def small_job(name):
    """(label, ours, theirs, calls per batch) of one small job."""
    if name == "marker":
        mc = vision.marker_configuration
        marker = mc.ArucoMarkerInfo()
        marker.dictionary, marker.id, marker.size = mc.ArucoDictionary.DICT_4X4_50, 7, 40.0
        side = vision.generate_markers([marker], dpi=72.0, padding=0)[0].numpy().shape[0]
        dictionary = cv2.aruco.getPredefinedDictionary(cv2.aruco.DICT_4X4_50)
        return (f"one {side} px marker / cv2.aruco.drawMarker",
                lambda: vision.generate_markers([marker], dpi=72.0, padding=0)[0].numpy(),
                lambda: cv2.aruco.drawMarker(dictionary, 7, side, borderBits=1), 200)
    if name == "board":
        board = vision.marker_configuration.CharucoBoardInfo()
        board.grid_size, board.cell_size, board.marker_size = (7, 5), 30.0, 20.0
        dictionary = cv2.aruco.getPredefinedDictionary(board.dictionary.value)
        theirs_board = cv2.aruco.CharucoBoard_create(7, 5, 0.030, 0.020, dictionary)
        size = (round(7 * 30.0 * 300 / 25.4), round(5 * 30.0 * 300 / 25.4))
        return ("ChArUco 7x5 at 300 dpi / CharucoBoard.draw",
                lambda: vision.generate_markers(board, dpi=300.0, padding=0)[0].numpy(),
                lambda: theirs_board.draw(size, marginSize=0, borderBits=1), 5)
    if name == "voxel":
        rng = np.random.default_rng(5)
        points = rng.random((100_000, 3)) * 100.0
        ours_cloud = kestrava.PointCloud(points)
        theirs_cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
        return ("voxel grid, 10^5 points / Open3D voxel_down_sample",
                lambda: vision.point_cloud_filtering.voxel_grid_subsampling([ours_cloud], leaf_size=2.0, in_place=False),
                lambda: theirs_cloud.voxel_down_sample(2.0), 5)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes"))
    import sample_photos
    place = sample_photos.folder()
    photo = cv2.imread(os.path.join(place, "graf1.png"), cv2.IMREAD_GRAYSCALE) if place else textured(800, 640, 3)
    image = cv2.resize(photo, (1920, 1080), interpolation=cv2.INTER_CUBIC)
    detection = vision.features.Detection(kestrava.SharedImageSet([image]), vision.features.ORB(max_features=5000))
    orb = cv2.ORB_create(5000)
    return ("ORB(5000), 1920x1080 photograph / cv2 ORB",
            detection.extract_keypoints, lambda: orb.detectAndCompute(image, None), 1)


def batch_costs(work, calls):
    """Wall and CPU seconds a call, over one batch of `calls` calls."""
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(calls):
        work()
    return (time.perf_counter() - wall) / calls, (time.process_time() - cpu) / calls


def measure_small_job(name, batches):
    """Prints one line: label, then wall and CPU a call of ours and of theirs."""
    label, ours, theirs, calls = small_job(name)
    ours(), theirs()
    costs = {"ours": [], "theirs": []}
    for _ in range(batches):
        costs["ours"].append(batch_costs(ours, calls))
        costs["theirs"].append(batch_costs(theirs, calls))
    medians = [statistics.median(c[i] for c in costs[side]) for side in ("ours", "theirs") for i in (0, 1)]
    print(label + "\t" + "\t".join(f"{m:.9f}" for m in medians))


def cores_table(batches, rounds=3):
    """Runs every small job pinned to one core and to four, the two
    alternating over `rounds` processes each so that both see the same load,
    and prints the medians side by side."""
    print(f"{'job':<52} {'cores':<8} {'wall us':>9} {'CPU us':>9} {'other wall':>10} {'other CPU':>10}")
    for name in SMALL_JOBS:
        runs = {label: [] for label, _ in CORE_SETS}
        for _ in range(rounds):
            for cores_label, cpus in CORE_SETS:
                out = subprocess.run(["taskset", "-c", cpus, sys.executable, __file__, "--measure", name,
                                      "--repeats", str(batches)], check=True, capture_output=True, text=True).stdout
                label, *values = out.strip().splitlines()[-1].split("\t")
                runs[cores_label].append([float(v) * 1e6 for v in values])
        rows = {}
        for cores_label, _ in CORE_SETS:
            rows[cores_label] = [statistics.median(run[i] for run in runs[cores_label]) for i in range(4)]
            print(f"{label:<52} {cores_label:<8} " + " ".join(f"{v:>9.1f} " for v in rows[cores_label]))
        one, four = rows["1 core"], rows["4 cores"]
        print(f"{'  4 cores / 1 core':<52} {'':<8} " + " ".join(f"{f / o:>9.2f} " for f, o in zip(four, one)))
        print(f"{'  module / other, 4 cores (wall, CPU)':<52} {'':<8} {four[0] / four[2]:>9.2f}  {four[1] / four[3]:>9.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller inputs")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cores", action="store_true", help="small jobs on one core and on four")
    parser.add_argument("--measure", choices=SMALL_JOBS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        return measure_small_job(args.measure, max(3, args.repeats))
    if args.cores:
        return cores_table(max(3, args.repeats))
    print(f"{os.cpu_count()} cores; OpenCV threads: {cv2.getNumThreads()}")
    with ThreadPoolExecutor(THREADS) as pool:
        bench_detection(pool, args.repeats, args.quick)
        bench_overlap(pool, args.repeats, args.quick)


if __name__ == "__main__":
    main()
