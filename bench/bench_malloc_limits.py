"""What malloc's limits cost and save: one session of threads making calls
of the module, OpenCV and Open3D, with the limits `import kestrava` sets
(KESTRAVA_MALLOC_LIMITS=keep, the default) and with glibc's own
(KESTRAVA_MALLOC_LIMITS=glibc).

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_malloc_limits.py [--threads T] [--rounds R] [--runs N]

Each thread runs `rounds` rounds of: a ChArUco calibration on 10 views of
1280x960, an image set of 20 such views built anew, sor_filter, align and
compute_overlap on clouds of 5 x 10^4 points, cv2.GaussianBlur and
cv2.resize of a view, and Open3D's estimate_normals on a cloud of its own.
Each setting runs in a fresh interpreter, `runs` times, alternating; the
rows print the process's peak and final resident memory, its CPU time and
page faults (medians). The limits hold for the whole process, so OpenCV's
and Open3D's freed memory is kept too.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_memory_kept import charuco_board, make_inputs  # noqa: E402


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def session(folder, threads, rounds):
    import cv2
    import open3d as o3d

    import kestrava
    from kestrava import vision

    kestrava.set_log_level(4)
    views = np.load(os.path.join(folder, "charuco_1280x960.npy"))
    many = list(np.load(os.path.join(folder, "views_1280x960.npy")))
    points = np.load(os.path.join(folder, "cloud_50000.npy"))
    other_points = np.load(os.path.join(folder, "other_50000.npy"))
    board = charuco_board()

    def worker():
        images = kestrava.SharedImageSet(list(views))
        cloud, other = kestrava.PointCloud(points), kestrava.PointCloud(other_points)
        moved = kestrava.PointCloud(points + [0.3, -0.2, 0.1])
        theirs = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
        last = None
        for _ in range(rounds):
            vision.calibrate_camera(images, board)
            last = kestrava.SharedImageSet(many)
            vision.point_cloud_filtering.sor_filter([cloud], neighbors=30, std_dev_multiplier=2.0, in_place=False)
            moved.matrix = np.eye(4)
            vision.align([moved, cloud], icp_algorithm=vision.AlignmentIcpAlgorithm.POINT_TO_POINT_ICP,
                         max_icp_iterations=30, max_correspondence_distance=2.0, abort_parameter_tolerance=0.0)
            vision.PointCloudsOverlap([other, cloud]).compute_overlap()
            for view in many[:4]:
                cv2.resize(cv2.GaussianBlur(view, (0, 0), 3.0), None, fx=0.5, fy=0.5)
            theirs.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(20))
        del last

    running = [threading.Thread(target=worker) for _ in range(threads)]
    for t in running:
        t.start()
    for t in running:
        t.join()
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print(status("VmHWM"), status("VmRSS"), usage.ru_utime + usage.ru_stime, usage.ru_minflt)


def run(folder, setting, threads, rounds):
    env = dict(os.environ, KESTRAVA_MALLOC_LIMITS=setting)
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", folder, "--threads", str(threads),
                           "--rounds", str(rounds)], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return [float(v) for v in done.stdout.split()[-4:]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        return session(args.child, args.threads, args.rounds)
    with tempfile.TemporaryDirectory() as folder:
        make_inputs(folder)
        results = {"keep": [], "glibc": []}
        for _ in range(args.runs):
            for setting in results:
                results[setting].append(run(folder, setting, args.threads, args.rounds))
        print(f"{args.threads} threads x {args.rounds} rounds on {len(os.sched_getaffinity(0))} cores; "
              f"medians of {args.runs} fresh sessions")
        print(f"{'KESTRAVA_MALLOC_LIMITS':<24}{'peak MB':>10}{'end MB':>10}{'CPU s':>10}{'faults':>12}")
        medians = {}
        for setting, rows in results.items():
            medians[setting] = [statistics.median(column) for column in zip(*rows)]
            peak, end, cpu, faults = medians[setting]
            print(f"{setting:<24}{peak / 1e6:>10.0f}{end / 1e6:>10.0f}{cpu:>10.1f}{faults:>12.0f}")
        keep, glibc = medians["keep"], medians["glibc"]
        print(f"{'keep / glibc':<24}{keep[0] / glibc[0]:>10.2f}{keep[1] / glibc[1]:>10.2f}{keep[2] / glibc[2]:>10.2f}"
              f"{keep[3] / glibc[3]:>12.2f}")


if __name__ == "__main__":
    main()
