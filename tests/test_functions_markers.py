"""kestrava.vision.detect_markers and generate_markers: generated targets are
found again where a known camera sees them, with their ids and poses; the
drawn images and SVG sheets have the printed geometry; bad input is refused."""
import hashlib
import math
import os
import re
import xml.etree.ElementTree as ElementTree

import cv2
import numpy as np
import pytest

import board_rendering as br
import kestrava
import sample_photos
from kestrava import vision
from refusals import assert_refusal_says

from calibration_targets import (APRILTAG_FAMILIES, DIST_TRUE, K_TRUE, apriltag_board, apriltag_family_board,
                                 apriltags_of_every_family, aruco_board, aruco_markers, blob_noise, charuco,
                                 chessboard, clutter, circle_board, cv2_blob_detector, invalid_chessboard, placed,
                                 rotation_error_deg, stag_list, with_calibration)
from calibration_targets import apriltags as two_families_of_apriltags

mc = vision.marker_configuration
DPI = 127.0  # 5 pixels per millimetre
PPM = DPI / 25.4
PADDING = 10


BOARDS = {
    "chessboard": (lambda: chessboard((6, 5)), lambda b: (-30.0, -30.0)),
    "charuco": (lambda: charuco((6, 5)), lambda b: (0.0, 0.0)),
    "aruco-board": (aruco_board, lambda b: (0.0, 0.0)),
    "apriltag-board": (lambda: apriltag_board(mc.AprilTagFamily.Tag25h9), lambda b: (0.0, 0.0)),
    # circles are 1 cm across by default: the drawing starts a radius before the first centre
    "circles-symmetric": (lambda: circle_board(True), lambda b: (-5.0, -5.0)),
    "circles-asymmetric": (lambda: circle_board(False), lambda b: (-5.0, -5.0)),
}


@pytest.mark.parametrize("kind", list(BOARDS))
def test_generated_boards_are_found_where_the_camera_sees_them(kind):
    make, content_origin = BOARDS[kind]
    board = make()
    printed = vision.generate_markers(board, dpi=DPI, padding=PADDING)
    assert len(printed) == 1
    # the generated image is the texture the camera photographs
    x0, y0 = content_origin(board)
    texture = br.Texture(printed[0].numpy(), (x0 - PADDING, y0 - PADDING), PPM, br.board_texture(board).extent)
    rng = np.random.default_rng(21)
    poses = br.random_views(3, K_TRUE, DIST_TRUE, texture.extent, rng)
    images = with_calibration(kestrava.SharedImageSet(
        [br.render(texture, K_TRUE, DIST_TRUE, R, t, rng=rng, noise=1.0) for R, t in poses]))

    result = vision.detect_markers(images, board)
    assert len(result.poses) == len(result.object_points) == len(result.image_points) == 3
    board_points = br.object_points(board)
    for (R, t), pose, objects, found, reprojected in zip(poses, result.poses, result.object_points,
                                                          result.image_points, result.reprojected_image_points):
        objects = np.array(objects).reshape(-1, 3)
        found = np.array(found).reshape(-1, 2)
        assert len(objects) == len(board_points)
        assert np.allclose(objects, board_points)
        truth = br.project(objects, K_TRUE, DIST_TRUE, R, t)
        assert np.linalg.norm(found - truth, axis=1).mean() < 0.3
        assert np.linalg.norm(np.array(reprojected).reshape(-1, 2) - found, axis=1).mean() < 0.3
        assert rotation_error_deg(R, pose[:3, :3]) < 0.3
        assert np.linalg.norm(pose[:3, 3] - t) < 0.005 * np.linalg.norm(t)


@pytest.mark.parametrize("grid", [(5, 7), (5, 6), (6, 5), (8, 6)], ids=["5x7", "5x6", "6x5", "8x6"])
def test_charuco_corners_lie_on_the_true_corners_for_odd_and_even_rows(grid):
    board = charuco(grid)
    texture = br.board_texture(board)
    rng = np.random.default_rng(2)
    poses = br.random_views(3, K_TRUE, DIST_TRUE, texture.extent, rng)
    images = kestrava.SharedImageSet([br.render(texture, K_TRUE, DIST_TRUE, R, t) for R, t in poses])
    result = vision.detect_markers(images, board)
    for (R, t), objects, found in zip(poses, result.object_points, result.image_points):
        assert len(found) == (grid[0] - 1) * (grid[1] - 1)
        errors = np.linalg.norm(np.array(found).reshape(-1, 2)
                                - br.project(np.array(objects).reshape(-1, 3), K_TRUE, DIST_TRUE, R, t), axis=1)
        assert errors.mean() < 0.15 and errors.max() < 0.4


def apriltags():
    tags = []
    for i, (tag_id, family) in enumerate([(7, mc.AprilTagFamily.Tag36h11), (2, mc.AprilTagFamily.Tag16h5)]):
        tag = mc.AprilTagInfo()
        tag.id, tag.family, tag.marker_size = tag_id, family, 30.0 + 10 * i
        tags.append(placed(tag, 0.0, 80.0 * i))
    return tags


@pytest.mark.parametrize("markers, drawn_order", [(aruco_markers, [1, 2, 0]), (apriltags, [0, 1])],
                         ids=["aruco-by-id", "apriltags-in-list-order"])
def test_generated_markers_are_detected_back_with_their_ids(markers, drawn_order):
    printed = vision.generate_markers(markers(), dpi=DPI, padding=PADDING)
    assert len(printed) == len(drawn_order)
    result = vision.detect_markers(printed, markers())
    for image, drawn, objects, found in zip(printed, drawn_order, result.object_points, result.image_points):
        marker = markers()[drawn]
        side = marker.size if hasattr(marker, "size") else marker.marker_size
        assert (image.width, image.height) == (round((side + 2 * PADDING) * PPM),) * 2
        # the corners of exactly that marker: its id was read
        assert np.allclose(np.array(objects).reshape(-1, 3), br.object_points([marker]))
        # upright at the printed place: top-left, top-right, bottom-right, bottom-left
        a, b = PADDING * PPM - 0.5, (PADDING + side) * PPM - 0.5
        assert np.allclose(np.array(found).reshape(-1, 2), [[a, a], [b, a], [b, b], [a, b]], atol=0.3)
    # no camera calibration on the set: found, but not placed
    assert result.poses == []
    assert all(r == [] for r in result.reprojected_image_points)


def read_with_the_apriltag_library(family, image):
    """Tags the AprilTag library finds: id -> corners (x, y with the first pixel's centre at (0, 0))."""
    from apriltag import apriltag
    reader = apriltag("tag" + family.name[3:])
    return {d["id"]: np.array(d["lb-rb-rt-lt"]) - 0.5 for d in reader.detect(np.ascontiguousarray(image))}


def errors_of_every_point_found(target, seed, **camera):
    """Photographs the target in perspective from 3 views (without lens
    distortion, so that the tags' sides stay straight), asserts that every
    point is found (so every tag with its id), and returns the distances of
    the found points from the true ones."""
    lists = isinstance(target, list)
    texture = br.markers_texture(target) if lists else br.board_texture(target)
    rng = np.random.default_rng(seed)
    no_distortion = np.zeros(5)
    poses = br.random_views(3, K_TRUE, no_distortion, texture.extent, rng, y_up=lists)
    images = kestrava.SharedImageSet([br.render(texture, K_TRUE, no_distortion, R, t, rng=rng, **camera)
                                      for R, t in poses])
    result = vision.detect_markers(images, target)
    errors = []
    for (R, t), objects, found in zip(poses, result.object_points, result.image_points):
        objects = np.array(objects).reshape(-1, 3)
        assert np.allclose(objects, br.object_points(target))
        truth = br.project(objects, K_TRUE, no_distortion, R, t)
        errors.append(np.linalg.norm(np.array(found).reshape(-1, 2) - truth, axis=1))
    return np.concatenate(errors)


@pytest.mark.parametrize("family", APRILTAG_FAMILIES, ids=lambda f: f.name)
def test_every_apriltag_family_is_drawn_read_back_and_found_in_perspective(family):
    board = apriltag_family_board(family)
    count = 12
    squares = br.object_points(board).reshape(count, 4, 3)[:, :, :2]
    margin = br.apriltag_margin(family, board.marker_size)
    # the AprilTag library reads every drawn tag with its id, on its square
    sheet = vision.generate_markers(board, dpi=DPI, padding=PADDING)[0].numpy()
    read = read_with_the_apriltag_library(family, sheet.reshape(sheet.shape[:2]))
    assert sorted(read) == list(range(count))
    for tag_id, corners in read.items():
        expected = (squares[tag_id] + PADDING + margin) * PPM - 0.5
        assert np.abs(np.sort(corners, axis=0) - np.sort(expected, axis=0)).max() < 0.5

    # photographed in perspective, every tag is found on its true corners
    errors = errors_of_every_point_found(board, 7, blur=0.8, noise=2.0, jpeg=90, light=0.3)
    assert errors.mean() < 0.05 and errors.max() < 0.1


def test_apriltags_of_every_family_in_one_list_are_found_with_their_ids():
    errors = errors_of_every_point_found(apriltags_of_every_family(), 8, blur=0.8, noise=2.0)
    assert errors.mean() < 0.05 and errors.max() < 0.2


@pytest.mark.parametrize("camera", [dict(noise=1.0), dict(blur=0.8, noise=2.0, jpeg=90, light=0.3)],
                         ids=["sharp", "degraded"])
@pytest.mark.parametrize("target", [aruco_board, lambda: sorted(aruco_markers(), key=lambda m: m.id)],
                         ids=["board", "list-by-id"])
def test_aruco_markers_in_perspective_are_found_on_their_true_corners(target, camera):
    # sharp edges show most how the sides are sampled and fitted
    errors = errors_of_every_point_found(target(), 7, **camera)
    assert errors.mean() < 0.025 and errors.max() < 0.1


def views_without_tags():
    """Grey with noise, random blocks and clutter: no AprilTag anywhere."""
    rng = np.random.default_rng(5)
    noise = [np.clip(np.rint(rng.normal(128, sigma, (480, 640))), 0, 255).astype(np.uint8) for sigma in (2, 20, 40)]
    blocks = [blob_noise((480, 640), block=block, seed=block) for block in (2, 3, 4, 6, 8)]
    return noise + blocks + [clutter(100 + i) for i in range(4)]


def test_tags_are_found_under_blur_noise_and_jpeg_and_none_where_there_are_none():
    # a board of 30 tags (ids 0 to 29, all Tag16h5 has) in two degraded views,
    # then views without any tag, in one set
    no_tags = views_without_tags()
    wrong = {}
    for family in APRILTAG_FAMILIES:
        board = apriltag_family_board(family, grid=(6, 5))
        texture = br.board_texture(board)
        rng = np.random.default_rng(17)
        poses = br.random_views(2, K_TRUE, DIST_TRUE, texture.extent, rng)
        views = [br.render(texture, K_TRUE, DIST_TRUE, R, t, rng=rng, blur=1.2, noise=5.0, jpeg=60, light=0.4)
                 for R, t in poses]
        result = vision.detect_markers(kestrava.SharedImageSet(views + no_tags), board)
        for (R, t), objects, found in zip(poses, result.object_points, result.image_points):
            objects = np.array(objects).reshape(-1, 3)
            assert np.allclose(objects, br.object_points(board)), family.name  # every tag, with its id
            truth = br.project(objects, K_TRUE, DIST_TRUE, R, t)
            assert np.linalg.norm(np.array(found).reshape(-1, 2) - truth, axis=1).max() < 0.5, family.name
        false_tags = [len(np.array(points).reshape(-1, 2)) // 4 for points in result.image_points[len(views):]]
        if any(false_tags):
            wrong[family.name] = false_tags
    assert wrong == {}


@pytest.mark.parametrize("shape", [(1, 1), (1, 700), (2, 700), (700, 2), (7, 7)])
@pytest.mark.parametrize("target", [lambda: apriltag_family_board(mc.AprilTagFamily.TagCircle49h12),
                                    apriltags_of_every_family], ids=["board", "list"])
def test_images_too_small_for_a_tag_hold_none(shape, target):
    images = kestrava.SharedImageSet([np.zeros(shape, np.uint8), np.full(shape, 255, np.uint8)])
    result = vision.detect_markers(images, target())
    assert result.image_points == [[], []]


def test_images_without_the_target_keep_empty_lists_and_an_unknown_pose():
    board = aruco_board()
    texture = br.board_texture(board)
    R, t = br.random_views(1, K_TRUE, DIST_TRUE, texture.extent, np.random.default_rng(3))[0]
    blank = np.full((480, 640), 140, np.uint8)
    images = with_calibration(kestrava.SharedImageSet([blank, br.render(texture, K_TRUE, DIST_TRUE, R, t)]))
    result = vision.detect_markers(images, board)
    assert result.image_points[0] == [] and result.object_points[0] == [] and result.reprojected_image_points[0] == []
    assert np.isnan(result.poses[0]).all()
    assert rotation_error_deg(R, result.poses[1][:3, :3]) < 0.3


def circle_board_views(board, count, seed):
    texture = br.board_texture(board)
    rng = np.random.default_rng(seed)
    return [br.render(texture, K_TRUE, DIST_TRUE, R, t, rng=rng, noise=1.0)
            for R, t in br.random_views(count, K_TRUE, DIST_TRUE, texture.extent, rng)]


@pytest.mark.parametrize("symmetric", [True, False])
def test_circle_boards_are_found_where_opencv_finds_them(symmetric):
    board = circle_board(symmetric)
    views = circle_board_views(board, 4, seed=11)
    result = vision.detect_markers(kestrava.SharedImageSet(views), board)
    flags = cv2.CALIB_CB_SYMMETRIC_GRID if symmetric else cv2.CALIB_CB_ASYMMETRIC_GRID
    for view, found in zip(views, result.image_points):
        ok, centres = cv2.findCirclesGrid(view, tuple(board.grid_size), flags=flags,
                                          blobDetector=cv2_blob_detector(board.detector_params))
        assert ok
        assert np.array_equal(np.sort(np.array(found, np.float32).reshape(-1, 2), axis=0),
                              np.sort(centres.reshape(-1, 2), axis=0))


def with_distractor_blobs(view, board, count, seed):
    """`view` with `count` dark dots of a circle's size or less scattered
    around the board's circles, none touching them."""
    out = view.copy()
    circles = np.array([k.pt for k in cv2_blob_detector(board.detector_params).detect(view)])
    rng = np.random.default_rng(seed)
    placed = 0
    while placed < count:
        centre = rng.uniform((10, 10), (view.shape[1] - 10, view.shape[0] - 10))
        if np.min(np.linalg.norm(circles - centre, axis=1)) > 40:
            cv2.circle(out, tuple(int(c) for c in centre), int(rng.integers(4, 8)), int(rng.integers(0, 60)), -1,
                       cv2.LINE_AA)
            circles = np.vstack([circles, centre])
            placed += 1
    return out


@pytest.mark.parametrize("symmetric", [True, False])
def test_circle_boards_among_other_blobs_are_found_where_opencv_finds_them(symmetric):
    # OpenCV's grid search loses some of these boards among the dots; ours
    # must lose the same and find the others at the same centres
    board = circle_board(symmetric)
    circles = board.grid_size[0] * board.grid_size[1]
    detector = cv2_blob_detector(board.detector_params)
    flags = cv2.CALIB_CB_SYMMETRIC_GRID if symmetric else cv2.CALIB_CB_ASYMMETRIC_GRID
    views = [with_distractor_blobs(view, board, 20, seed) for seed, view in
             enumerate(circle_board_views(board, 3, seed=21))]
    result = vision.detect_markers(kestrava.SharedImageSet(views), board)
    boards = 0
    for view, found in zip(views, result.image_points):
        assert len(detector.detect(view)) >= circles + 15
        ok, centres = cv2.findCirclesGrid(view, tuple(board.grid_size), flags=flags, blobDetector=detector)
        assert len(found) == (circles if ok else 0)
        if ok:
            boards += 1
            assert np.array_equal(np.sort(np.array(found, np.float32).reshape(-1, 2), axis=0),
                                  np.sort(centres.reshape(-1, 2), axis=0))
    assert boards >= 1


@pytest.mark.parametrize("symmetric", [True, False])
def test_a_view_of_far_more_blobs_than_circles_is_taken_to_show_no_board(symmetric, log_level):
    board = circle_board(symmetric)
    circles = board.grid_size[0] * board.grid_size[1]
    noise = blob_noise((480, 640))
    blobs = len(cv2_blob_detector(board.detector_params).detect(noise))
    assert blobs > 10 * circles  # what OpenCV's grid search would take very long over
    images = with_calibration(kestrava.SharedImageSet([noise] + circle_board_views(board, 1, seed=5)))
    log_level(2)
    with kestrava.capture_log() as log:
        result = vision.detect_markers(images, board)
    assert result.image_points[0] == [] and np.isnan(result.poses[0]).all()
    assert len(result.image_points[1]) == circles
    refusals = [text for level, category, text in log.messages if text.startswith("A view holds")]
    assert len(refusals) == 1 and refusals[0].startswith(f"A view holds {blobs} blobs, more than the ")
    assert refusals[0].endswith(f" searched for a board of {circles} circles; it is taken to show no board")


LARGE_VIEWS = {
    "1600x1200-blur-noise-light": ((1600, 1200), (0.3, 0.6), dict(blur=2.0, noise=4.0, jpeg=70, light=0.5)),
    "1920x1440-dark": ((1920, 1440), (0.15, 0.3), dict(blur=1.2, noise=5.0, jpeg=60, light=0.7)),
}


def assert_on_the_true_corners(found, board, K, R, t, tolerance):
    """`found` (a view's image points) holds all the board's inner corners,
    on average within `tolerance` px of where the camera sees them; a
    chessboard's corners may be listed from either end."""
    found = np.array(found).reshape(-1, 2)
    truth = br.project(br.object_points(board), K, DIST_TRUE, R, t)
    assert len(found) == len(truth)
    assert min(np.linalg.norm(found - truth, axis=1).mean(),
               np.linalg.norm(found[::-1] - truth, axis=1).mean()) < tolerance


def assert_chessboards_found_on_the_true_corners(size, fill, camera, K, seed, max_tilt_deg, window=None):
    """Three rendered views of a 9x6 chessboard (refined in `window` when
    given); each must be found with its corners within 0.2 px of the truth
    on average."""
    board = chessboard((9, 6))
    if window is not None:
        board.corner_refinement_win_size = window
    texture = br.board_texture(board)
    rng = np.random.default_rng(seed)
    poses = br.random_views(3, K, DIST_TRUE, texture.extent, rng, size=size, fill=fill, max_tilt_deg=max_tilt_deg)
    views = [br.render(texture, K, DIST_TRUE, R, t, size=size, rng=rng, **camera) for R, t in poses]
    result = vision.detect_markers(kestrava.SharedImageSet(views), board)
    for (R, t), found in zip(poses, result.image_points):
        assert_on_the_true_corners(found, board, K, R, t, 0.2)


@pytest.mark.parametrize("kind", list(LARGE_VIEWS))
def test_chessboards_in_large_views_are_found_on_the_true_corners(kind):
    size, fill, camera = LARGE_VIEWS[kind]
    K = br.camera_matrix(0.9 * size[0], 0.9 * size[0], size[0] / 2 + 2.5, size[1] / 2 - 1.5)
    assert_chessboards_found_on_the_true_corners(size, fill, camera, K, seed=7, max_tilt_deg=55.0)


def test_a_board_the_classic_finder_misjoins_on_a_reduced_copy_is_found_on_the_true_corners():
    # Under uneven light OpenCV's classic finder on the quarter-size copy of
    # this 1600x1200 view joins a square to the wrong neighbour and puts a
    # corner 46 px from the truth, beyond any refinement window's reach: such
    # a find must be passed over for the looks after it
    size = (1600, 1200)
    board = chessboard((9, 6))
    board.corner_refinement_win_size = 5
    texture = br.board_texture(board)
    K = br.camera_matrix(0.9 * size[0], 0.9 * size[0], size[0] / 2 + 0.5, size[1] / 2 - 0.5)
    distortion = np.array([-0.2, 0.08, 0.001, -0.001, 0.0])
    rng = np.random.default_rng(1810)
    poses = br.random_views(2, K, distortion, texture.extent, rng, size=size, fill=(0.3, 0.6), max_tilt_deg=55.0)
    views = [br.render(texture, K, distortion, R, t, size=size, rng=rng, blur=1.0, noise=3.0, light=0.6)
             for R, t in poses]
    result = vision.detect_markers(kestrava.SharedImageSet(views), board)
    for (R, t), found in zip(poses, result.image_points):
        found = np.array(found).reshape(-1, 2)
        truth = br.project(br.object_points(board), K, distortion, R, t)
        assert len(found) == len(truth)
        farthest = min(np.linalg.norm(found - truth, axis=1).max(), np.linalg.norm(found[::-1] - truth, axis=1).max())
        assert farthest < 0.5


def opencv_finds_chessboard(view, pattern):
    return cv2.findChessboardCorners(view, pattern)[0]


@pytest.mark.parametrize("photo", ["building.jpg", "baboon.jpg", "graf1.png", "stuff.jpg"])
def test_blurred_boards_tilted_far_before_photographs_are_found_on_the_true_corners(photo):
    # A 9x6 board tilted 55 to 70 degrees before a real photograph and blurred
    # (sigma 1.5 to 2.5), where OpenCV's classic finder mostly finds nothing:
    # the sector-based finder's own fit leaves corners up to 5 px off, some of
    # them where they still run along nearly straight rows. Every corner
    # returned lies within a pixel of the truth, and each board OpenCV finds
    # is found.
    size, pattern = (640, 480), (9, 6)
    board = chessboard(pattern)
    texture = br.board_texture(board)
    K, lens = br.camera_matrix(830.0, 830.0, 319.5, 239.5), np.zeros(5)
    background = cv2.resize(cv2.imread(sample_photos.path(photo), cv2.IMREAD_GRAYSCALE), size,
                            interpolation=cv2.INTER_AREA)
    rng = np.random.default_rng(65)
    views, truths = [], []
    for tilt in (55.0, 60.0, 65.0, 70.0):
        for blur in (1.5, 2.0, 2.5):
            [(R, t)] = br.random_views(1, K, lens, texture.extent, rng, size=size, fill=(0.5, 0.9), min_tilt_deg=tilt,
                                       max_tilt_deg=tilt)
            views.append(br.render(texture, K, lens, R, t, size=size, rng=rng, blur=blur, noise=2.0,
                                   background=background))
            truths.append(br.project(br.object_points(board), K, lens, R, t))
    result = vision.detect_markers(kestrava.SharedImageSet(views), board)
    found_views = 0
    for view, truth, found in zip(views, truths, result.image_points):
        if opencv_finds_chessboard(view, pattern):
            assert len(found) == len(truth)
        if len(found) == 0:
            continue
        found = np.array(found).reshape(-1, 2)
        farthest = min(np.linalg.norm(found - truth, axis=1).max(), np.linalg.norm(found[::-1] - truth, axis=1).max())
        assert farthest < 1.0
        found_views += 1
    assert found_views >= len(views) // 2


@pytest.mark.parametrize("size", [(1920, 1080), (3840, 2160)], ids=["1920x1080", "3840x2160"])
@pytest.mark.parametrize("scale", [1.0, 0.5], ids=["29px", "14px"])
def test_real_boards_placed_in_a_large_photograph_are_found_on_their_corners(size, scale):
    # left01-05 (squares of about 29 px, or halved to 14 px) placed in a real
    # photograph enlarged to a large view of little texture, whose strongest
    # saddles are the board's corners. The corners are where OpenCV puts them
    # on each photograph as it is, refined in the description's window (a
    # wider one draws some of them pixels off)
    background = cv2.resize(cv2.imread(sample_photos.path("building.jpg"), cv2.IMREAD_GRAYSCALE), size,
                            interpolation=cv2.INTER_CUBIC)
    views, truths = [], []
    for k in range(1, 6):
        board = cv2.imread(sample_photos.path(f"left0{k}.jpg"), cv2.IMREAD_GRAYSCALE)
        board = cv2.resize(board, None, fx=scale, fy=scale, interpolation=cv2.INTER_AREA)
        found, corners = cv2.findChessboardCorners(board, (9, 6))
        if not found:
            continue
        corners = cv2.cornerSubPix(board, corners, (5, 5), (-1, -1), (3, 30, 0.01)).reshape(-1, 2)
        x, y = (size[0] - board.shape[1]) * k // 6, (size[1] - board.shape[0]) * (6 - k) // 6
        view = background.copy()
        view[y:y + board.shape[0], x:x + board.shape[1]] = board
        views.append(view)
        truths.append(corners + (x, y))
    assert len(views) >= 4
    result = vision.detect_markers(kestrava.SharedImageSet(views), chessboard((9, 6)))
    for found, truth in zip(result.image_points, truths):
        found = np.array(found).reshape(-1, 2)
        assert len(found) == len(truth)
        assert min(np.linalg.norm(found - truth, axis=1).max(), np.linalg.norm(found[::-1] - truth, axis=1).max()) < 0.05


def real_board_placed(series_photo, square, photo, size, slot):
    """OpenCV's photograph `series_photo` of a 9x6 board, cropped to the board
    with 2.2 squares around its corners and reduced with INTER_AREA to
    squares of about `square` px, pasted into `photo` reduced to `size`:
    across at `slot` % 5 sixths of the room left, down at `slot` % 4 fifths."""
    board = cv2.imread(sample_photos.path(series_photo), cv2.IMREAD_GRAYSCALE)
    found, corners = cv2.findChessboardCorners(board, (9, 6))
    assert found
    corners = corners.reshape(-1, 2)
    rows = corners.reshape(6, 9, 2)
    steps = np.concatenate([np.linalg.norm(np.diff(rows, axis=1), axis=2).ravel(),
                            np.linalg.norm(np.diff(rows, axis=0), axis=2).ravel()])
    side = np.median(steps)
    x0, y0 = np.maximum(0, corners.min(0) - 2.2 * side).astype(int)
    x1, y1 = np.minimum([board.shape[1], board.shape[0]], corners.max(0) + 2.2 * side).astype(int)
    scale = square / side
    board = cv2.resize(board[y0:y1, x0:x1], None, fx=scale, fy=scale, interpolation=cv2.INTER_AREA)
    view = cv2.resize(cv2.imread(sample_photos.path(photo), cv2.IMREAD_GRAYSCALE), size, interpolation=cv2.INTER_AREA)
    h, w = board.shape
    x, y = (size[0] - w) * (slot % 5 + 1) // 6, (size[1] - h) * (slot % 4 + 1) // 5
    view[y:y + h, x:x + w] = board
    return view


@pytest.mark.parametrize("series_photo, square, photo, slot", [
    ("left04.jpg", 13, "notes.png", 5), ("left07.jpg", 22, "notes.png", 8), ("left01.jpg", 26, "notes.png", 2),
    ("left05.jpg", 26, "notes.png", 6), ("left11.jpg", 17, "building.jpg", 9), ("left11.jpg", 22, "building.jpg", 9)],
    ids=lambda v: str(v))
def test_real_boards_before_sheet_music_and_a_house_front_at_800x600_are_found_where_opencv_finds_them(
        series_photo, square, photo, slot):
    # Real boards of 13 to 26 px squares among staves or windows: the halved
    # copy blurs their squares into the texture, and the sector-based finder
    # misses them at either size. Where OpenCV's default search finds the
    # board, its corners refined in the description's window are the truth.
    view = real_board_placed(series_photo, square, photo, (800, 600), slot)
    found, truth = cv2.findChessboardCorners(view, (9, 6))
    assert found
    truth = cv2.cornerSubPix(view, truth, (5, 5), (-1, -1), (3, 30, 0.01)).reshape(-1, 2)
    board = chessboard((9, 6))
    board.corner_refinement_win_size = 5
    [corners] = vision.detect_markers(kestrava.SharedImageSet([view]), board).image_points
    corners = np.array(corners).reshape(-1, 2)
    assert len(corners) == len(truth)
    assert min(np.linalg.norm(corners - truth, axis=1).max(),
               np.linalg.norm(corners[::-1] - truth, axis=1).max()) < 0.05


@pytest.mark.parametrize("size, fill, intrinsics", [((1600, 1200), 0.07, (1400.0, 1393.0, 802.5, 598.5)),
                                                    ((2560, 1920), 0.05, (2240.0, 2229.0, 1282.5, 958.5))],
                         ids=["1600x1200", "2560x1920"])
@pytest.mark.parametrize("camera", [dict(blur=1.0, noise=3.0, jpeg=75, light=0.4),
                                    dict(blur=1.2, noise=5.0, jpeg=60, light=0.7)], ids=["blur-noise-jpeg", "dark"])
def test_small_degraded_chessboards_in_large_views_are_found_on_the_true_corners(size, fill, intrinsics, camera):
    # squares of about 10 px in a 1600x1200 view, 13 px in a 2560x1920 one:
    # too small for a reduced copy (a quarter of 2560 px across), so only the
    # look where saddles gather finds them
    K = br.camera_matrix(*intrinsics)
    assert_chessboards_found_on_the_true_corners(size, (fill, fill), camera, K, seed=5, max_tilt_deg=40.0)


@pytest.mark.parametrize("photo", ["building.jpg", "baboon.jpg", "graf1.png", "stuff.jpg"])
def test_small_degraded_chessboards_before_photographs_in_large_views_are_found_on_the_true_corners(photo):
    # squares of about 10 px in a 1600x1200 view held before a real
    # photograph: where the view's strongest saddles are the board's corners
    # the small board's looks run, and where the photograph's own are as
    # strong, OpenCV's default search must still find nothing this misses
    size = (1600, 1200)
    board = chessboard((9, 6))
    texture = br.board_texture(board)
    K = br.camera_matrix(1400.0, 1393.0, 802.5, 598.5)
    background = cv2.resize(cv2.imread(sample_photos.path(photo), cv2.IMREAD_GRAYSCALE), size,
                            interpolation=cv2.INTER_AREA)
    rng = np.random.default_rng(23)
    poses = br.random_views(3, K, DIST_TRUE, texture.extent, rng, size=size, fill=(0.07, 0.07), max_tilt_deg=40.0)
    views = [br.render(texture, K, DIST_TRUE, R, t, size=size, rng=rng, blur=1.0, noise=3.0, jpeg=75, light=0.4,
                       background=background) for R, t in poses]
    result = vision.detect_markers(kestrava.SharedImageSet(views), board)
    for view, (R, t), found in zip(views, poses, result.image_points):
        if opencv_finds_chessboard(view, (9, 6)) or len(found) > 0:
            assert_on_the_true_corners(found, board, K, R, t, 0.2)


@pytest.mark.parametrize("size, fill", [((640, 480), (0.2, 0.3)), ((1280, 960), (0.1, 0.2)),
                                        ((1600, 1200), (0.1, 0.14))], ids=["640x480", "1280x960", "1600x1200"])
def test_a_refinement_window_wider_than_the_squares_keeps_the_corners_apart(size, fill):
    # squares of 10 to 20 px under a window of 11 px (23 px across), on the
    # paths of small and of large views: a window that reaches the next
    # corner pulls both onto one
    K = br.camera_matrix(0.9 * size[0], 0.9 * size[0], size[0] / 2, size[1] / 2)
    assert_chessboards_found_on_the_true_corners(size, fill, dict(blur=0.8, noise=2.0), K, seed=3, max_tilt_deg=50.0,
                                                 window=11)


@pytest.mark.parametrize("size, fill", [((320, 240), (0.12, 0.25)), ((640, 480), (0.7, 0.95))],
                         ids=["small-squares-320x240", "board-filling-640x480"])
def test_chessboards_opencv_finds_in_small_views_are_found_on_the_true_corners(size, fill):
    # squares of 6 to 10 px, where a refinement window that reaches the next
    # corner pulls both onto one, and boards filling the view, which OpenCV's
    # quick check turns away
    board = chessboard((5, 4))
    texture = br.board_texture(board)
    K = br.camera_matrix(0.9 * size[0], 0.9 * size[0], size[0] / 2, size[1] / 2)
    rng = np.random.default_rng(5)
    poses = br.random_views(10, K, DIST_TRUE, texture.extent, rng, size=size, fill=fill, max_tilt_deg=70.0)
    views = [br.render(texture, K, DIST_TRUE, R, t, size=size, rng=rng, blur=0.5, noise=1.0) for R, t in poses]
    result = vision.detect_markers(kestrava.SharedImageSet(views), board)
    checked = 0
    for view, (R, t), found in zip(views, poses, result.image_points):
        if not cv2.findChessboardCorners(view, (5, 4))[0]:
            continue
        assert_on_the_true_corners(found, board, K, R, t, 0.35)
        checked += 1
    assert checked >= 6


@pytest.mark.parametrize("size", [(640, 480), (800, 600)], ids=["640x480", "800x600"])
def test_blurred_small_chessboards_the_sector_based_finder_finds_are_found_on_the_true_corners(size):
    # squares of 6 to 10 px under blur and noise: the classic finder misses
    # most, the sector-based finder on the halved copy all of them, so only
    # its look at the view itself finds them, which runs where the view's
    # saddles gather as densely as the board's corners
    board = chessboard((9, 6))
    texture = br.board_texture(board)
    K = br.camera_matrix(0.9 * size[0], 0.9 * size[0], size[0] / 2 + 0.5, size[1] / 2 - 0.5)
    rng = np.random.default_rng(11)
    poses = br.random_views(8, K, DIST_TRUE, texture.extent, rng, size=size, fill=(0.1, 0.2), max_tilt_deg=45.0)
    views = [br.render(texture, K, DIST_TRUE, R, t, size=size, rng=rng, blur=2.0, noise=4.0) for R, t in poses]
    result = vision.detect_markers(kestrava.SharedImageSet(views), board)
    checked = 0
    for view, (R, t), found in zip(views, poses, result.image_points):
        half = cv2.resize(view, (size[0] // 2, size[1] // 2), interpolation=cv2.INTER_AREA)
        if (not cv2.findChessboardCornersSB(view, (9, 6), flags=cv2.CALIB_CB_NORMALIZE_IMAGE)[0]
                or cv2.findChessboardCornersSB(half, (9, 6), flags=cv2.CALIB_CB_NORMALIZE_IMAGE)[0]):
            continue
        assert_on_the_true_corners(found, board, K, R, t, 0.25)
        checked += 1
    assert checked >= 1


@pytest.mark.parametrize("size", [(640, 480), (800, 600), (1600, 1200), (3840, 2160)],
                         ids=["640x480", "800x600", "1600x1200", "3840x2160"])
def test_a_flat_view_shows_no_chessboard_and_a_view_of_one_beside_it_does(size):
    board = chessboard((9, 6))
    texture = br.board_texture(board)
    K = br.camera_matrix(0.9 * size[0], 0.9 * size[0], size[0] / 2, size[1] / 2)
    R, t = br.random_views(1, K, DIST_TRUE, texture.extent, np.random.default_rng(3), size=size)[0]
    view = br.render(texture, K, DIST_TRUE, R, t, size=size, blur=1.0, noise=3.0)
    flat = np.full((size[1], size[0]), 128, np.uint8)
    result = vision.detect_markers(kestrava.SharedImageSet([flat, view]), board)
    assert result.image_points[0] == [] and len(result.image_points[1]) == 54


@pytest.mark.parametrize("scene", ["bricks", "noise"])
def test_large_views_of_texture_show_no_chessboard(scene):
    rng = np.random.default_rng(3)
    if scene == "noise":
        view = rng.integers(0, 256, (1200, 1600), dtype=np.uint8)
    else:
        view = np.full((1200, 1600), 190, np.uint8)
        for row, y in enumerate(range(0, 1200, 22)):
            for x in range(-30 * (row % 2), 1600, 60):
                cv2.rectangle(view, (x + 1, y + 1), (x + 57, y + 19), int(rng.integers(60, 150)), -1)
    result = vision.detect_markers(kestrava.SharedImageSet([view]), chessboard((9, 6)))
    assert result.image_points == [[]]


@pytest.mark.parametrize("shape", [(1, 1500), (1500, 1), (1, 4000), (12, 640), (640, 12)],
                         ids=["1x1500", "1500x1", "1x4000", "12x640", "640x12"])
def test_a_view_too_thin_for_a_board_shows_none_and_the_others_are_still_searched(shape):
    # stripes 7 px wide across the longer side: a view 1 px thin has no
    # half-size copy for the look where saddles gather, and one under 15 px
    # leaves OpenCV's adaptive thresholds no block to work with
    thin = np.tile((np.arange(max(shape)) // 7 % 2 * 255).astype(np.uint8), (min(shape), 1))
    thin = np.ascontiguousarray(thin if thin.shape == shape else thin.T)
    assert not cv2.findChessboardCornersSB(thin, (9, 6))[0]
    board = chessboard((9, 6))
    texture = br.board_texture(board)
    R, t = br.random_views(1, K_TRUE, DIST_TRUE, texture.extent, np.random.default_rng(2))[0]
    result = vision.detect_markers(kestrava.SharedImageSet([thin, br.render(texture, K_TRUE, DIST_TRUE, R, t)]),
                                   board)
    assert result.image_points[0] == []
    assert_on_the_true_corners(result.image_points[1], board, K_TRUE, R, t, 0.2)


def test_a_calibration_for_another_image_size_gives_no_poses():
    board = chessboard((6, 5))
    texture = br.board_texture(board)
    R, t = br.random_views(1, K_TRUE, DIST_TRUE, texture.extent, np.random.default_rng(4))[0]
    images = with_calibration(kestrava.SharedImageSet([br.render(texture, K_TRUE, DIST_TRUE, R, t)]),
                              size=(1280, 960))
    result = vision.detect_markers(images, board)
    assert result.poses == [] and len(result.image_points[0]) == 30


GREY = lambda: kestrava.SharedImageSet([np.zeros((48, 64), np.uint8)])  # noqa: E731


@pytest.mark.parametrize("images, target, error, message", [
    (lambda: None, chessboard, ValueError, "Algorithm does not support input data"),
    (kestrava.SharedImageSet, chessboard, ValueError, "Algorithm does not support input data"),
    (lambda: kestrava.SharedImageSet([np.zeros((48, 64), np.float32)]), chessboard, ValueError,
     "Algorithm does not support input data"),
    (lambda: kestrava.SharedImageSet([np.zeros((48, 64, 4), np.uint8)]), chessboard, ValueError,
     "Algorithm does not support input data"),
    # the image set is judged before the file is read
    (lambda: kestrava.SharedImageSet([np.zeros((48, 64), np.float32)]), lambda: "/nonexistent/board.xml",
     ValueError, "Algorithm does not support input data"),
    (GREY, lambda: "/nonexistent/board.xml", kestrava.IOError,
     "Could not load configuration from: /nonexistent/board.xml"),
    (GREY, stag_list, kestrava.IncompatibleError, "STag"),
    (GREY, invalid_chessboard, kestrava.AlgorithmExecutionError, "Algorithm returned with error status: 2"),
    # the refusal names the ids the family lacks
    (GREY, lambda: apriltag_family_board(mc.AprilTagFamily.Tag25h9, grid=(6, 6)), kestrava.IncompatibleError,
     r"^AprilTag id 35 is outside family Tag25h9 \(35 tags\)$"),
    (GREY, lambda: apriltag_family_board(mc.AprilTagFamily.Tag16h5, grid=(7, 5)), kestrava.IncompatibleError,
     r"^AprilTag ids 30 to 34 are outside family Tag16h5 \(30 tags\)$"),
    (GREY, lambda: [mc.AprilTagInfo()], kestrava.IncompatibleError,
     r"^AprilTag id -1 is outside family Tag36h11 \(587 tags\)$"),
], ids=["no-images", "empty-set", "float-images", "four-channels", "float-images-and-missing-file",
        "missing-file", "stag", "invalid-board", "one-apriltag-id-outside", "apriltag-ids-outside",
        "negative-apriltag-id"])
def test_detection_refusals(images, target, error, message):
    with pytest.raises(error, match=message):
        vision.detect_markers(images(), target())


@pytest.mark.parametrize("images, phrases", [
    (kestrava.SharedImageSet, ["the image set holds no images", "pass one or more 2D uint8 images"]),
    (lambda: kestrava.SharedImageSet([np.zeros((48, 64), np.float32)]),
     ["image 0 is a 64x48 image of 1 channel of float32 values", "pass 2D uint8 images with 1 (grey) or 3 (RGB)"]),
], ids=["empty-set", "float-images"])
def test_a_refused_image_set_logs_what_is_wrong_and_what_to_pass(images, phrases):
    assert_refusal_says(lambda: vision.detect_markers(images(), chessboard()), "Vision.Calibration",
                        "detect_markers", phrases)


def test_a_list_of_aruco_markers_and_rgb_images_are_accepted():
    result = vision.detect_markers(kestrava.SharedImageSet([np.zeros((48, 64, 3), np.uint8)]), aruco_markers())
    assert result.image_points == [[]]


# generation


@pytest.mark.parametrize("target, options, digest", [
    (lambda: charuco((7, 5)), dict(dpi=300.0), "2fa7a4140e01b718"),
    (lambda: charuco((7, 5)), dict(dpi=173.3, padding=3), "3ad5d0ac88c33e46"),
    (lambda: charuco((8, 6)), dict(dpi=97.0, padding=0), "3be8b39834b0533b"),
    (aruco_board, dict(dpi=211.0), "ddc8b1ef5ad70a75"),
    (apriltag_board, dict(dpi=150.0), "d07d293a5e451cd4"),
    (aruco_markers, dict(dpi=300.0), "e694b8d22287848b"),
    (two_families_of_apriltags, dict(dpi=123.4), "35f5f11cedfe1f4e"),
    (chessboard, dict(dpi=254.0), "1f13e3ddd3f35067"),
    (lambda: circle_board(True), dict(dpi=200.0), "4637eeda52757f66"),
], ids=["charuco-300dpi", "charuco-odd-dpi", "charuco-no-padding", "aruco-board", "apriltag-board", "aruco-list",
        "apriltag-list", "chessboard", "circles"])
def test_marker_sheets_keep_their_pixels(target, options, digest):
    # digests of the sheets as every pixel was once mapped onto the cells one by one
    digests = hashlib.sha256()
    for image in vision.generate_markers(target(), **options):
        pixels = np.ascontiguousarray(image.numpy())
        digests.update(str(pixels.shape).encode())
        digests.update(pixels.tobytes())
    assert digests.hexdigest()[:16] == digest


def test_a_chessboard_is_drawn_square_by_square():
    board = mc.ChessboardInfo()
    board.grid_size, board.cell_size = (3, 3), (10.0, 20.0)
    image = vision.generate_markers(board, dpi=254.0, padding=5)[0].numpy()
    # 4 x 4 squares of 100 x 200 pixels, the top-left one black, 50 pixels of white around
    squares = np.kron((np.indices((4, 4)).sum(axis=0) % 2) * 255, np.ones((200, 100))).astype(np.uint8)
    assert np.array_equal(image, np.pad(squares, 50, constant_values=255))


@pytest.mark.parametrize("symmetric", [True, False], ids=["symmetric", "asymmetric"])
def test_circles_are_drawn_at_their_centres_with_their_diameter(symmetric):
    board = circle_board(symmetric)
    image = vision.generate_markers(board, dpi=254.0, padding=5, circle_diameter=0.8)[0].numpy()
    count, _, stats, centres = cv2.connectedComponentsWithStats((image < 128).astype(np.uint8))
    centres = centres[1:][np.lexsort((centres[1:, 0], centres[1:, 1]))]
    # 8 mm circles: the drawing starts 4 mm before the first centre, behind 5 mm of padding
    expected = (br.object_points(board)[:, :2] + 9.0) * 10.0 - 0.5
    expected = expected[np.lexsort((expected[:, 0], expected[:, 1]))]
    assert count - 1 == len(expected)
    assert np.allclose(centres, expected, atol=0.05)
    assert np.allclose(stats[1:, cv2.CC_STAT_AREA], math.pi * 40 ** 2, rtol=0.02)


def svg_of(target, tmp_path, **options):
    path = tmp_path / "sheet.svg"
    vision.generate_markers(target, output_svg_path=str(path), **options)
    return ElementTree.parse(path).getroot()


SVG = "{http://www.w3.org/2000/svg}"


def test_svg_sheets_are_sized_in_millimetres(tmp_path):
    sheet = svg_of(chessboard((6, 5)), tmp_path, padding=10)
    # 7 x 6 squares of 30 mm and 10 mm around them, whatever the resolution
    assert (float(sheet.get("width")[:-2]), float(sheet.get("height")[:-2])) == (230.0, 200.0)
    assert sheet.get("width").endswith("mm")
    assert len(sheet.findall(f".//{SVG}rect")) == 1 + 21

    circles = svg_of(circle_board(True), tmp_path, padding=0, circle_diameter=1.5).findall(f".//{SVG}circle")
    assert len(circles) == 35 and all(float(c.get("r")) == 7.5 for c in circles)


def test_svg_markers_hold_the_marker_cells(tmp_path):
    marker = mc.ArucoMarkerInfo()
    marker.id, marker.dictionary, marker.size = 9, mc.ArucoDictionary.DICT_6X6_250, 48.0
    path = svg_of([marker], tmp_path, padding=6).find(f".//{SVG}path")
    # the cells in marker units, mapped onto the sheet by the transform
    scale, _, _, scale_y, x, y = (float(v) for v in re.findall(r"[-\d.]+", path.get("transform")))
    assert (scale, scale_y, x, y) == (6.0, 6.0, 6.0, 6.0)
    cells = np.full((8, 8), 255, np.uint8)
    for u, v, w in re.findall(r"M(\d+) (\d+)h(\d+)", path.get("d")):
        cells[int(v), int(u):int(u) + int(w)] = 0
    expected = cv2.aruco.drawMarker(cv2.aruco.getPredefinedDictionary(cv2.aruco.DICT_6X6_250), 9, 8, borderBits=1)
    assert np.array_equal(cells, expected)


@pytest.mark.parametrize("family", APRILTAG_FAMILIES, ids=lambda f: f.name)
def test_svg_apriltags_hold_the_cells_of_the_drawn_images(family, tmp_path):
    tag = mc.AprilTagInfo()
    square = br.APRILTAG_SQUARE_CELLS[family.name]
    tag.id, tag.family, tag.marker_size = 4, family, 5.0 * square  # 5 mm cells
    path = svg_of([tag], tmp_path, padding=6).find(f".//{SVG}path")
    expected = br.apriltag_cells(family, 4)  # the drawn image's cells, which the AprilTag library reads
    scale, _, _, scale_y, x, y = (float(v) for v in re.findall(r"[-\d.]+", path.get("transform")))
    side = expected.shape[0]
    # the cells a reversed border adds around the square are part of the tag as drawn
    assert (scale, scale_y, x, y) == (5.0, 5.0, 6.0, 6.0)
    cells = np.full((side, side), 255, np.uint8)
    for u, v, w in re.findall(r"M(\d+) (\d+)h(\d+)", path.get("d")):
        cells[int(v), int(u):int(u) + int(w)] = 0
    assert np.array_equal(cells, expected)


def test_an_svg_that_cannot_be_written_fails_and_leaves_nothing(tmp_path):
    with pytest.raises(kestrava.IOError, match="Cannot write"):
        vision.generate_markers(chessboard(), output_svg_path=str(tmp_path / "missing" / "sheet.svg"))
    assert not (tmp_path / "missing").exists()
    # an existing sheet is replaced whole
    target = tmp_path / "sheet.svg"
    target.write_text("x" * 100000)
    vision.generate_markers(chessboard(), output_svg_path=str(target))
    assert target.read_text().startswith("<?xml") and target.read_text().endswith("</svg>\n")
    assert os.listdir(tmp_path) == ["sheet.svg"]


def small_marker():
    marker = mc.ArucoMarkerInfo()
    marker.size = 5.0
    return [marker]


@pytest.mark.parametrize("options", [dict(dpi=25.4), dict(dpi=10000.0, padding=0), dict(padding=0),
                                     dict(padding=1000, dpi=25.4)])
def test_resolution_and_padding_at_their_bounds_are_drawn(options):
    image = vision.generate_markers(small_marker(), **options)[0]
    expected = round((5.0 + 2 * options.get("padding", 10)) * options.get("dpi", 300.0) / 25.4)
    assert image.width == image.height == expected


def overlapping_tags(separation):
    board = apriltag_family_board(mc.AprilTagFamily.TagStandard41h12)  # 15 mm tags of 5 cells
    board.marker_separation = separation
    return board


def test_tags_are_drawn_as_close_as_their_cells_allow():
    image = vision.generate_markers(overlapping_tags(12.0), dpi=DPI, padding=0)[0]
    # four columns of 15 mm squares 12 mm apart, and the 6 mm of cells around them
    assert image.width == round((4 * 15 + 3 * 12 + 2 * 6) * PPM)


@pytest.mark.parametrize("target, options, error, message", [
    (small_marker, dict(dpi=25.39), ValueError, "DPI value must be between 25.4 and 10000."),
    (small_marker, dict(dpi=10000.01), ValueError, "DPI value must be between 25.4 and 10000."),
    (small_marker, dict(dpi=float("nan")), ValueError, "DPI value must be between 25.4 and 10000."),
    (small_marker, dict(padding=-1), ValueError, "padding value must be between 0 and 1000."),
    (small_marker, dict(padding=1001), ValueError, "padding value must be between 0 and 1000."),
    (small_marker, dict(padding=-1, dpi=1.0), ValueError, "DPI value must be between 25.4 and 10000."),
    (lambda: "/nonexistent/board.xml", dict(dpi=1.0), kestrava.IOError, "Could not load configuration from"),
    (chessboard, dict(circle_diameter=1.0), TypeError, ""),
    (small_marker, dict(padding=1.5), TypeError, ""),
    (small_marker, dict(padding=2 ** 31), TypeError, ""),
    (lambda: None, dict(), TypeError, ""),
    (lambda: circle_board(True), dict(circle_diameter=0.0), kestrava.AlgorithmExecutionError, "status: 2"),
    (lambda: circle_board(True), dict(circle_diameter=float("nan")), kestrava.AlgorithmExecutionError, "status: 2"),
    # some 10^10 pixels: refused before anything is drawn
    (mc.ChessboardInfo, dict(dpi=10000.0), kestrava.AlgorithmExecutionError, "status: 2"),
    # a small image, but 35 discs of 4000 pixels across drawn over each other
    (lambda: circle_board(True, spacing=1.0), dict(dpi=10000.0), kestrava.AlgorithmExecutionError, "status: 2"),
    (list, dict(), kestrava.AlgorithmExecutionError, "status: 2"),
    (stag_list, dict(), kestrava.IncompatibleError, "STag"),
    # the cells of these tags reach 6 mm beyond their squares: 12 mm apart they would touch
    (lambda: overlapping_tags(11.9), dict(), kestrava.AlgorithmExecutionError, "status: 2"),
], ids=["dpi-low", "dpi-high", "dpi-nan", "padding-negative", "padding-high", "dpi-checked-first",
        "file-read-first", "circle-diameter-for-chessboard", "float-padding", "padding-beyond-int32", "none",
        "zero-circles", "nan-circles", "too-many-pixels", "overlapping-circles", "no-markers", "stag",
        "overlapping-tags"])
def test_generation_refusals(target, options, error, message):
    with pytest.raises(error, match=message):
        vision.generate_markers(target(), **options)


def test_padding_and_dpi_are_keyword_only():
    with pytest.raises(TypeError):
        vision.generate_markers(small_marker(), 10, 300.0)
