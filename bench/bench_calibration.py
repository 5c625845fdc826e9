"""Camera calibration from 20 rendered views of a 9x7 chessboard (640x480,
1280x960 and 1920x1440):
kestrava.vision.calibrate_camera against the same work done straight through
OpenCV's Python bindings (findChessboardCorners, cornerSubPix, calibrateCamera).

Both sides find the corners with the same flags, refine them in the same
window and calibrate with the standard model. The kestrava side includes what
its user does too: copying the images into a SharedImageSet. It also does
what calibrate_camera always does on top (standard deviations, a pose and
reprojection for every image, the inlier check, the calibration component).
Its corner search runs over several images at once, so the run is repeated
with OpenCV limited to one thread (cv2.setNumThreads(1) limits both sides).

The corner search alone is compared too: detect_markers against
findChessboardCorners with its default flags and cornerSubPix on each view.

Before timing, the corners calibrate_camera uses are checked against
OpenCV's (findChessboardCorners with its default flags, then cornerSubPix).

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_calibration.py [repeats]
"""
import os
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes"))
import board_rendering as br  # noqa: E402

import kestrava  # noqa: E402
from kestrava import vision  # noqa: E402

SIZES = ((640, 480), (1280, 960), (1920, 1440))
VIEWS = 20
DIST_TRUE = np.array([-0.25, 0.09, 0.001, -0.0015, -0.01])
TARGET_RATIO = 1.0
PATTERN = (9, 7)
WINDOW = 5    # the chessboard description's corner refinement window


def camera(size):
    scale = size[0] / 1280.0
    return br.camera_matrix(1220.0 * scale, 1210.0 * scale, 645.0 * scale, 477.0 * scale)


def rendered_views(size):
    board = vision.marker_configuration.ChessboardInfo()
    texture = br.board_texture(board)
    rng = np.random.default_rng(1)
    poses = br.random_views(VIEWS, camera(size), DIST_TRUE, texture.extent, rng, size=size)
    return board, [br.render(texture, camera(size), DIST_TRUE, R, t, size=size, rng=rng, blur=0.7, noise=2.0)
                   for R, t in poses]


def opencv_corners(image):
    criteria = (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_COUNT, 30, 0.01)
    found, points = cv2.findChessboardCorners(image, PATTERN)
    return cv2.cornerSubPix(image, points, (WINDOW, WINDOW), (-1, -1), criteria).reshape(-1, 2) if found else None


def check_same_corners(board, images):
    """The corners calibrate_camera calibrates with are OpenCV's (in either of
    the two orders a chessboard's corners can be listed in)."""
    found = vision.detect_markers(kestrava.SharedImageSet(images), board).image_points
    worst = 0.0
    for image, points in zip(images, found):
        theirs, ours = opencv_corners(image), np.array(points, np.float64).reshape(-1, 2)
        assert theirs is not None and len(ours) == len(theirs)
        worst = max(worst, min(np.abs(ours - theirs).max(), np.abs(ours[::-1] - theirs).max()))
    assert worst < 0.01, worst
    return worst


def detect_through_opencv(images):
    return [opencv_corners(image) for image in images]


def detect_through_kestrava(board, images):
    return vision.detect_markers(kestrava.SharedImageSet(images), board).image_points


def through_opencv(images, size):
    object_points = np.zeros((PATTERN[0] * PATTERN[1], 3), np.float32)
    object_points[:, :2] = np.mgrid[0:PATTERN[0], 0:PATTERN[1]].T.reshape(-1, 2) * 30.0
    criteria = (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_COUNT, 30, 0.01)
    objects, corners = [], []
    for image in images:
        found, points = cv2.findChessboardCorners(image, PATTERN)
        if found:
            corners.append(cv2.cornerSubPix(image, points, (WINDOW, WINDOW), (-1, -1), criteria))
            objects.append(object_points)
    rms, K, dist, _, _ = cv2.calibrateCamera(objects, corners, size, None, None)
    return K


def through_kestrava(board, images):
    return vision.calibrate_camera(kestrava.SharedImageSet(images), board).intrinsic_matrix


def best_times(work_a, work_b, repeats):
    """The best of `repeats` runs of each (the run least disturbed by other
    work on the machine), alternating the two so that both see the same load."""
    a, b = [], []
    work_a()
    work_b()
    for _ in range(repeats):
        for work, samples in ((work_a, a), (work_b, b)):
            start = time.perf_counter()
            work()
            samples.append(time.perf_counter() - start)
    return min(a), min(b)


def compare(board, images, size, repeats, label):
    print(f"{label}:")
    for ours, theirs, our_work, their_work in (
            ("calibrate_camera", "cv2 find + cornerSubPix + calibrate",
             lambda: through_kestrava(board, images), lambda: through_opencv(images, size)),
            ("detect_markers", "cv2 find + cornerSubPix",
             lambda: detect_through_kestrava(board, images), lambda: detect_through_opencv(images))):
        k, o = best_times(our_work, their_work, repeats)
        ratio = k / o
        verdict = "within" if ratio <= TARGET_RATIO else "OVER"
        print(f"  {ours + ':':36s} {k * 1e3:8.1f} ms (best of {repeats})")
        print(f"  {theirs + ':':36s} {o * 1e3:8.1f} ms")
        print(f"  {'ratio kestrava / OpenCV:':36s} {ratio:8.3f} ({verdict} the target of {TARGET_RATIO})")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    kestrava.set_log_level(4)    # detect_markers warns on every call that the set has no calibration
    for size in SIZES:
        board, images = rendered_views(size)
        worst = check_same_corners(board, images)
        ours, theirs = through_kestrava(board, images), through_opencv(images, size)
        print(f"{VIEWS} views of {size[0]}x{size[1]}, corners at most {worst:.4f} px from OpenCV's; "
              f"true fx {camera(size)[0, 0]:.1f}: kestrava {ours[0, 0]:.2f}, OpenCV {theirs[0, 0]:.2f}")
        compare(board, images, size, repeats, f"OpenCV threads: {cv2.getNumThreads()}")
        threads = cv2.getNumThreads()
        cv2.setNumThreads(1)
        try:
            compare(board, images, size, repeats, "OpenCV threads: 1 (both sides)")
        finally:
            cv2.setNumThreads(threads)


if __name__ == "__main__":
    main()
