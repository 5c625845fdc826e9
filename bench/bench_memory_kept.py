"""Calls made again and again: page faults and time of each call, beside
the call a user would make instead through OpenCV or Open3D.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_memory_kept.py [--repeats R] [--only ROW]

Memory a call takes and gives back is mapped afresh by the next call unless
the process keeps it: every fresh 4 KiB page is a page fault, dear on a
virtual machine. Each side of a row runs in a fresh interpreter (what an
earlier row left in the allocator would decide the figures otherwise) on
inputs made beforehand and read from files: its call runs twice, then
`repeats` more times, and the row prints the medians of the faults and the
times of those calls (module / OpenCV or Open3D). Run it under
`taskset -c 0,1` and `taskset -c 0-3` to see it on two and four cores.

- charuco: 10 rendered views of a 7 x 5 ChArUco board (640x480, 1280x960,
  1920x1440): calibrate_camera on an image set beside
  cv2.aruco.detectMarkers, interpolateCornersCharuco and
  calibrateCameraCharuco on the same views.
- images: an image set of 20 views of 1280x960 built from NumPy arrays
  again and again, the last one let go once the next is built, beside
  numpy.stack of the same views; then the same with a ChArUco calibration
  (the other calls of a session) between the builds, through cv2.aruco on
  the other side; only the builds are counted.
- clouds: sor_filter, compute_normals (in place), voxel_grid_subsampling
  and align (point-to-point ICP, 30 iterations) on clouds of 10^4 and
  5 x 10^4 points, and compute_overlap on a new PointCloudsOverlap of two
  such clouds, beside Open3D's remove_statistical_outlier, estimate_normals,
  voxel_down_sample, registration_icp and compute_point_cloud_distance.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from side_by_side import minor_faults

HERE = os.path.dirname(os.path.abspath(__file__))
DISTORTION = np.array([-0.25, 0.09, 0.001, -0.0015, -0.01])
CHARUCO_SIZES = ((640, 480), (1280, 960), (1920, 1440))
CLOUD_SIZES = (10_000, 50_000)


def measured(work, repeats, between=None):
    """Medians of the page faults and seconds of `repeats` calls of `work`
    (after two), `between()` run before each call and not counted."""
    for _ in range(2):
        if between:
            between()
        work()
    faults, seconds = [], []
    for _ in range(repeats):
        if between:
            between()
        before, start = minor_faults(), time.perf_counter()
        work()
        seconds.append(time.perf_counter() - start)
        faults.append(minor_faults() - before)
    return statistics.median(faults), statistics.median(seconds)


# ---------------------------------------------------------------- inputs, made once


def charuco_board():
    from kestrava import vision
    board = vision.marker_configuration.CharucoBoardInfo()
    board.grid_size, board.cell_size, board.marker_size = (7, 5), 30.0, 20.0
    return board


def charuco_views(size, count):
    sys.path.insert(0, os.path.join(HERE, "..", "scenes"))
    import board_rendering as br
    scale = size[0] / 640.0
    K = br.camera_matrix(610.0 * scale, 605.0 * scale, 322.5 * scale, 238.5 * scale)
    texture = br.board_texture(charuco_board())
    rng = np.random.default_rng(11)
    poses = br.random_views(count, K, DISTORTION, texture.extent, rng, size=size)
    return np.stack([br.render(texture, K, DISTORTION, R, t, size=size, rng=rng) for R, t in poses])


def surface(n, rng, shift=0.0):
    u, v = rng.uniform(0.0, 100.0, (2, n))
    u += shift
    return np.stack([u, v, 4.0 * np.sin(u / 9.0) * np.cos(v / 7.0)], axis=1)


def make_inputs(folder):
    board = charuco_board()
    with open(os.path.join(folder, "charuco.json"), "w") as f:
        json.dump({"dictionary": board.dictionary.value, "grid": [int(v) for v in np.ravel(board.grid_size)],
                   "cell": board.cell_size, "marker": board.marker_size}, f)
    for size in CHARUCO_SIZES:
        np.save(os.path.join(folder, f"charuco_{size[0]}x{size[1]}.npy"), charuco_views(size, 10))
    np.save(os.path.join(folder, "views_1280x960.npy"), charuco_views((1280, 960), 20))
    for n in CLOUD_SIZES:
        rng = np.random.default_rng(5)
        np.save(os.path.join(folder, f"cloud_{n}.npy"), surface(n, rng))
        np.save(os.path.join(folder, f"other_{n}.npy"), surface(n, rng, 30.0))


# ---------------------------------------------------------------- one side of a row, in a child


def opencv_charuco_calibration(folder, views, size):
    """The calibration through cv2.aruco, as a function of no arguments."""
    import cv2
    with open(os.path.join(folder, "charuco.json")) as f:
        board = json.load(f)
    dictionary = cv2.aruco.getPredefinedDictionary(board["dictionary"])
    cv_board = cv2.aruco.CharucoBoard_create(*board["grid"], board["cell"], board["marker"], dictionary)

    def calibrate():
        corners, ids = [], []
        for view in views:
            marker_corners, marker_ids, _ = cv2.aruco.detectMarkers(view, dictionary)
            if marker_ids is None:
                continue
            count, found, found_ids = cv2.aruco.interpolateCornersCharuco(marker_corners, marker_ids, view, cv_board)
            if count >= 6:
                corners.append(found)
                ids.append(found_ids)
        cv2.aruco.calibrateCameraCharuco(corners, ids, cv_board, size, None, None)

    return calibrate


def module_charuco_calibration(views):
    import kestrava
    from kestrava import vision
    kestrava.set_log_level(4)
    images, board = kestrava.SharedImageSet(list(views)), charuco_board()
    return lambda: vision.calibrate_camera(images, board)


def charuco_side(folder, side, size, repeats):
    # the OpenCV side imports nothing of the module: what it sets for the process is not the other side's
    views = np.load(os.path.join(folder, f"charuco_{size}.npy"))
    width, height = (int(v) for v in size.split("x"))
    calibrate = (module_charuco_calibration(views) if side == "module"
                 else opencv_charuco_calibration(folder, views, (width, height)))
    return measured(calibrate, repeats)


def images_side(folder, side, between, repeats):
    views = list(np.load(os.path.join(folder, "views_1280x960.npy")))
    others = np.load(os.path.join(folder, "charuco_1280x960.npy"))
    # as in a session's loop: the set (or array) of the last round is let go once the new one is made
    last = [None]
    if side == "module":
        import kestrava
        calibrate = module_charuco_calibration(others)

        def build():
            last[0] = kestrava.SharedImageSet(views)
    else:
        calibrate = opencv_charuco_calibration(folder, others, (1280, 960))

        def build():
            last[0] = np.stack(views)

    return measured(build, repeats, between=calibrate if between == "calibrations" else None)


def cloud_side(folder, side, call, n, repeats):
    points = np.load(os.path.join(folder, f"cloud_{n}.npy"))
    other_points = np.load(os.path.join(folder, f"other_{n}.npy"))
    moved_points = points + [0.3, -0.2, 0.1]
    spacing = 100.0 / np.sqrt(n)
    if side == "module":
        import kestrava
        from kestrava import vision
        filters = vision.point_cloud_filtering
        cloud, other, moved = (kestrava.PointCloud(p) for p in (points, other_points, moved_points))

        def align():
            moved.matrix = np.eye(4)
            vision.align([moved, cloud], icp_algorithm=vision.AlignmentIcpAlgorithm.POINT_TO_POINT_ICP,
                         max_icp_iterations=30, max_correspondence_distance=2.0, abort_parameter_tolerance=0.0)

        calls = {
            "sor_filter": lambda: filters.sor_filter([cloud], neighbors=30, std_dev_multiplier=2.0, in_place=False),
            "compute_normals": lambda: filters.compute_normals([cloud], radius=3 * spacing),
            "voxel_grid_subsampling": lambda: filters.voxel_grid_subsampling([cloud], leaf_size=2 * spacing,
                                                                            in_place=False),
            "align": align,
            "compute_overlap": lambda: vision.PointCloudsOverlap([other, cloud]).compute_overlap(),
        }
    else:
        import open3d as o3d
        reg = o3d.pipelines.registration

        def o3d_cloud(p):
            return o3d.geometry.PointCloud(o3d.utility.Vector3dVector(p))

        cloud, other, moved = (o3d_cloud(p) for p in (points, other_points, moved_points))
        calls = {
            "sor_filter": lambda: cloud.remove_statistical_outlier(30, 2.0),
            "compute_normals": lambda: cloud.estimate_normals(o3d.geometry.KDTreeSearchParamRadius(3 * spacing)),
            "voxel_grid_subsampling": lambda: cloud.voxel_down_sample(2 * spacing),
            "align": lambda: reg.registration_icp(moved, cloud, 2.0, np.eye(4),
                                                  reg.TransformationEstimationPointToPoint(),
                                                  reg.ICPConvergenceCriteria(0.0, 0.0, 30)),
            "compute_overlap": lambda: other.compute_point_cloud_distance(cloud),
        }
    return measured(calls[call], repeats)


def child(args):
    row, side, *rest = args.child
    if row == "charuco":
        result = charuco_side(args.folder, side, rest[0], args.repeats)
    elif row == "images":
        result = images_side(args.folder, side, rest[0], args.repeats)
    else:
        result = cloud_side(args.folder, side, rest[0], int(rest[1]), args.repeats)
    print(*result)


# ---------------------------------------------------------------- rows


def run_side(folder, repeats, *row):
    run = subprocess.run([sys.executable, os.path.abspath(__file__), "--folder", folder, "--repeats", str(repeats),
                          "--child", *row], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(run.stderr)
    faults, seconds = run.stdout.split()
    return float(faults), float(seconds)


def row(label, folder, repeats, *what):
    (our_faults, our_seconds), (their_faults, their_seconds) = (run_side(folder, repeats, what[0], side, *what[1:])
                                                                for side in ("module", "other"))
    print(f"{label:<40} {our_faults:>8.0f} / {their_faults:<8.0f}{our_seconds * 1e3:>10.1f} / {their_seconds * 1e3:<10.1f}",
          flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--only", choices=["charuco", "images", "clouds"])
    parser.add_argument("--folder")
    parser.add_argument("--child", nargs="+")
    args = parser.parse_args()
    if args.child:
        return child(args)
    with tempfile.TemporaryDirectory() as folder:
        make_inputs(folder)
        cores = len(os.sched_getaffinity(0))
        print(f"{cores} cores; medians of {args.repeats} calls, each side in a fresh interpreter")
        print(f"{'call':<40} {'faults module / other':>19}   {'ms module / other':>19}")
        if args.only in (None, "charuco"):
            for width, height in CHARUCO_SIZES:
                row(f"ChArUco calibration {width}x{height}", folder, args.repeats, "charuco", f"{width}x{height}")
        if args.only in (None, "images"):
            row("image set 20 x 1280x960, again", folder, args.repeats, "images", "none")
            row("image set 20 x 1280x960, between calls", folder, args.repeats, "images", "calibrations")
        if args.only in (None, "clouds"):
            for n in CLOUD_SIZES:
                for call in ("sor_filter", "compute_normals", "voxel_grid_subsampling", "align", "compute_overlap"):
                    row(f"{call} {n}", folder, args.repeats, "clouds", call, str(n))


if __name__ == "__main__":
    main()
