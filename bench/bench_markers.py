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

Then single ArUco markers: six DICT_4X4_50 markers in five 640x480 views
(noise of one grey level, no lens distortion), kestrava.vision.detect_markers
with the camera's calibration (corners and the pose of each view) against
what a user of OpenCV's Python bindings would call instead:
aruco.detectMarkers with its corner refinement on, and
aruco.estimatePoseSingleMarkers, view by view. Both sides' corners are
first measured against the rendered truth. `--aruco` runs only this row.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_markers.py [repeats] [--with-opencv-grid] [--aruco]
"""
import os
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes"))
import board_rendering as br  # noqa: E402
from calibration_targets import K_TRUE, blob_noise, cv2_blob_detector, placed, with_calibration  # noqa: E402
from side_by_side import compare, report  # noqa: E402

import kestrava  # noqa: E402
from kestrava import vision  # noqa: E402

mc = vision.marker_configuration
SIZE = (800, 600)
K = br.camera_matrix(700.0, 700.0, 400.0, 300.0)
DISTORTION = np.zeros(5)
# on a view without a board, the circle search costs about what a chessboard search does
TARGET_RATIO = 1.5
# the markers' own corner refinement costs no more than OpenCV's
ARUCO_TARGET_RATIO = 1.0
ARUCO_IDS = (3, 7, 12, 21, 33, 48)
ARUCO_SIDE = 40.0


def opencv_circles(board, image):
    found, centres = cv2.findCirclesGrid(image, tuple(board.grid_size), flags=cv2.CALIB_CB_SYMMETRIC_GRID,
                                         blobDetector=cv2_blob_detector(board.detector_params))
    return np.sort(centres.reshape(-1, 2), axis=0) if found else None


def kestrava_points(board, image):
    points = vision.detect_markers(kestrava.SharedImageSet([image]), board).image_points[0]
    return np.sort(np.array(points, np.float32).reshape(-1, 2), axis=0) if len(points) else None


def aruco_markers():
    """Six 40 mm DICT_4X4_50 markers, three by two, 60 mm apart."""
    markers = []
    for i, marker_id in enumerate(ARUCO_IDS):
        marker = mc.ArucoMarkerInfo()
        marker.id, marker.dictionary, marker.size = marker_id, mc.ArucoDictionary.DICT_4X4_50, ARUCO_SIDE
        markers.append(placed(marker, 60.0 * (i % 3), 60.0 * (i // 3)))
    return markers


def aruco_views(markers, count=5):
    """`count` rendered views of the markers and their true corners, one
    4x2 array per id."""
    texture = br.markers_texture(markers)
    rng = np.random.default_rng(7)
    poses = br.random_views(count, K_TRUE, DISTORTION, texture.extent, rng, y_up=True)
    squares = br.object_points(markers).reshape(-1, 4, 3)
    views, truths = [], []
    for R, t in poses:
        views.append(br.render(texture, K_TRUE, DISTORTION, R, t, rng=rng, noise=1.0))
        truths.append({marker_id: br.project(square, K_TRUE, DISTORTION, R, t)
                       for marker_id, square in zip(ARUCO_IDS, squares)})
    return views, truths


def opencv_aruco(views):
    """Corners (id -> 4x2) and marker poses of each view, as a user of
    OpenCV's bindings gets them."""
    dictionary = cv2.aruco.getPredefinedDictionary(cv2.aruco.DICT_4X4_50)
    parameters = cv2.aruco.DetectorParameters_create()
    parameters.cornerRefinementMethod = cv2.aruco.CORNER_REFINE_SUBPIX
    found = []
    for view in views:
        corners, ids, _ = cv2.aruco.detectMarkers(view, dictionary, parameters=parameters)
        if ids is not None:
            cv2.aruco.estimatePoseSingleMarkers(corners, ARUCO_SIDE, K_TRUE, DISTORTION)
        found.append({} if ids is None else {int(i): c.reshape(4, 2) for i, c in zip(ids.ravel(), corners)})
    return found


def kestrava_aruco(images, markers):
    result = vision.detect_markers(images, markers)
    assert len(result.poses) == len(result.image_points)
    return result


def aruco_corner_errors(found, truths):
    """Distances (px) of the found corners from the true ones; every marker
    must be found."""
    errors = []
    for corners, truth in zip(found, truths):
        assert sorted(corners) == sorted(truth)
        errors += [np.linalg.norm(corners[i] - truth[i], axis=1) for i in truth]
    return np.concatenate(errors)


def kestrava_corners(result, markers):
    """id -> 4x2 corners of each view: the points come four per marker, in
    the order of the target's points, which tell the marker."""
    squares = br.object_points(markers).reshape(-1, 4, 3)
    found = []
    for objects, points in zip(result.object_points, result.image_points):
        objects, points = np.array(objects).reshape(-1, 4, 3), np.array(points).reshape(-1, 4, 2)
        found.append({ARUCO_IDS[int(np.argmin(np.abs(squares - o).sum(axis=(1, 2))))]: p
                      for o, p in zip(objects, points)})
    return found


def aruco_row(repeats):
    markers = aruco_markers()
    views, truths = aruco_views(markers)
    images = with_calibration(kestrava.SharedImageSet(views), dist=DISTORTION)
    ours = aruco_corner_errors(kestrava_corners(kestrava_aruco(images, markers), markers), truths)
    theirs = aruco_corner_errors(opencv_aruco(views), truths)
    print(f"{len(views)} views of {len(markers)} DICT_4X4_50 markers, corner distance from the truth (px): "
          f"kestrava mean {ours.mean():.3f} max {ours.max():.3f}, "
          f"OpenCV subpix mean {theirs.mean():.3f} max {theirs.max():.3f}")
    ours, theirs, samples = compare(lambda: kestrava_aruco(images, markers), lambda: opencv_aruco(views), repeats)
    report("detect_markers, 6 ArUco markers x 5 views", "cv2 detectMarkers + estimatePoseSingleMarkers", ours, theirs,
           samples, ARUCO_TARGET_RATIO)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 6
    if "--aruco" in sys.argv:
        aruco_row(max(repeats, 30))
        return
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
    aruco_row(max(repeats, 30))


if __name__ == "__main__":
    main()
