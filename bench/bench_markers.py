"""Circle-board detection on views that show no board: random grey squares of
4 pixels, 800x600 (about a thousand dark blobs). kestrava.vision.detect_markers
with a circle board against the chessboard search on the same view (the same
function with a chessboard, and OpenCV's sector-based chessboard finder), and
once against what a user of OpenCV's Python bindings would call instead,
findCirclesGrid with the board's blob detector, whose work grows far faster
than the number of blobs.

Then the chessboard search alone, on blurred noise at 800x600 and 1600x1200
(corners everywhere, no board), against OpenCV's sector-based finder.

Before timing, a rendered view of the board is found by both at the same
centres, and the noise views by neither.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_markers.py [repeats] [--with-opencv-grid]
"""
import os
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import board_rendering as br  # noqa: E402
from calibration_targets import blob_noise, cv2_blob_detector  # noqa: E402
from side_by_side import compare, report  # noqa: E402

import kestrava  # noqa: E402
from kestrava import vision  # noqa: E402

mc = vision.marker_configuration
SIZE = (800, 600)
K = br.camera_matrix(700.0, 700.0, 400.0, 300.0)
DISTORTION = np.zeros(5)
# on a view without a board, the circle search costs about what a chessboard search does
TARGET_RATIO = 1.5


def opencv_circles(board, image):
    found, centres = cv2.findCirclesGrid(image, tuple(board.grid_size), flags=cv2.CALIB_CB_SYMMETRIC_GRID,
                                         blobDetector=cv2_blob_detector(board.detector_params))
    return np.sort(centres.reshape(-1, 2), axis=0) if found else None


def kestrava_points(board, image):
    points = vision.detect_markers(kestrava.SharedImageSet([image]), board).image_points[0]
    return np.sort(np.array(points, np.float32).reshape(-1, 2), axis=0) if len(points) else None


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 6
    board, chessboard = mc.CircleBoardInfo(), mc.ChessboardInfo()
    texture = br.board_texture(board)
    R, t = br.random_views(1, K, DISTORTION, texture.extent, np.random.default_rng(2), size=SIZE)[0]
    view = br.render(texture, K, DISTORTION, R, t, size=SIZE, noise=1.0)
    ours, theirs = kestrava_points(board, view), opencv_circles(board, view)
    assert ours is not None and theirs is not None and np.array_equal(ours, theirs)
    noise = blob_noise((SIZE[1], SIZE[0]))
    blobs = len(cv2_blob_detector(board.detector_params).detect(noise))
    assert kestrava_points(board, noise) is None and kestrava_points(chessboard, noise) is None
    print(f"a {SIZE[0]}x{SIZE[1]} board view: the same {len(ours)} centres as OpenCV; "
          f"a noise view of {blobs} blobs: no board")

    circles, chess, samples = compare(lambda: kestrava_points(board, noise), lambda: kestrava_points(chessboard, noise),
                                      repeats)
    report("detect_markers, circle board", "detect_markers, chessboard", circles, chess, samples, TARGET_RATIO,
           against="chessboard search")
    circles, sector, samples = compare(lambda: kestrava_points(board, noise),
                                       lambda: cv2.findChessboardCornersSB(noise, (9, 7), flags=cv2.CALIB_CB_NORMALIZE_IMAGE),
                                       repeats)
    report("detect_markers, circle board", "cv2.findChessboardCornersSB", circles, sector, samples, TARGET_RATIO,
           against="OpenCV chessboard search")
    # the chessboard search itself on textured views without a board, where a
    # quad search left to itself takes many seconds
    for width, height in ((800, 600), (1600, 1200)):
        texture_view = cv2.GaussianBlur(np.random.default_rng(1).integers(0, 256, (height, width), dtype=np.uint8),
                                        (5, 5), 1.5)
        assert kestrava_points(chessboard, texture_view) is None
        chess, sector, samples = compare(
            lambda: kestrava_points(chessboard, texture_view),
            lambda: cv2.findChessboardCornersSB(texture_view, tuple(chessboard.grid_size),
                                                flags=cv2.CALIB_CB_NORMALIZE_IMAGE), repeats)
        report(f"detect_markers, chessboard, {width}x{height} texture", "cv2.findChessboardCornersSB", chess, sector,
               samples, TARGET_RATIO, against="OpenCV chessboard search")
    if "--with-opencv-grid" in sys.argv:
        start = time.perf_counter()
        assert opencv_circles(board, noise) is None
        print(f"cv2.findCirclesGrid on the noise view, once: {(time.perf_counter() - start) * 1e3:8.0f} ms")


if __name__ == "__main__":
    main()
