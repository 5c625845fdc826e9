"""kestrava.vision.calibrate_camera: every target kind, rendered with a known
camera, calibrates back to that camera; the solver agrees with OpenCV's on the
same corners; the settings act as documented; bad input is refused."""
import math
import re

import cv2
import numpy as np
import pytest

import board_rendering as br
import sample_photos
import kestrava
from kestrava import vision

from calibration_targets import (APRILTAG_FAMILIES, DIST_TRUE, K_TRUE, SIZE, apriltag_board, apriltag_family_board,
                                 apriltags, apriltags_of_every_family, aruco_board, charuco,
                                 chessboard, circle_board, invalid_chessboard, rotation_error_deg, stag_list,
                                 with_calibration)

mc = vision.marker_configuration
Settings = vision.CameraCalibrationSettings


TARGETS = {
    "chessboard": chessboard,
    "charuco-odd-rows": lambda: charuco((7, 5)),
    "charuco-even-rows": lambda: charuco((6, 8)),
    "aruco-board": aruco_board,
    "apriltag-board": apriltag_board,
    "circles-symmetric": lambda: circle_board(True, spacing=25.0),
    "circles-asymmetric": lambda: circle_board(False, spacing=15.0),
    "apriltag-list": apriltags,
    "apriltag-list-every-family": apriltags_of_every_family,
}


def texture_of(target):
    return br.markers_texture(target) if isinstance(target, list) else br.board_texture(target)


def photograph(target, count, seed, K=K_TRUE, dist=DIST_TRUE, colour=False, size=SIZE, **camera):
    """`count` views of the target with their true world-to-camera poses."""
    texture = texture_of(target)
    rng = np.random.default_rng(seed)
    poses = br.random_views(count, K, dist, texture.extent, rng, size=size, y_up=isinstance(target, list))
    images = [br.render(texture, K, dist, R, t, size=size, rng=rng, **camera) for R, t in poses]
    if colour:
        images = [np.dstack([image, image, image]) for image in images]
    return images, poses


def focal_errors(K):
    return abs(K[0, 0] / K_TRUE[0, 0] - 1), abs(K[1, 1] / K_TRUE[1, 1] - 1)


@pytest.fixture(scope="module", params=list(TARGETS))
def calibrated(request):
    target = TARGETS[request.param]()
    images, poses = photograph(target, 8, seed=11)
    image_set = kestrava.SharedImageSet(images)
    return target, image_set, poses, vision.calibrate_camera(image_set, target)


def test_every_target_kind_calibrates_to_the_true_camera(calibrated):
    target, image_set, poses, result = calibrated
    K = result.intrinsic_matrix
    assert max(focal_errors(K)) < 0.005
    assert np.allclose(K[:2, 2], K_TRUE[:2, 2], atol=3.0)
    assert result.mre < 0.3
    assert result.selected_boards == list(range(8))
    assert len(result.image_points) == len(result.reprojected_image_points) == 8
    assert len(result.camera_poses) == len(result.reprojection_errors) == 8
    for (R, t), pose, error in zip(poses, result.camera_poses, result.reprojection_errors):
        assert rotation_error_deg(R, pose[:3, :3]) < 0.5
        assert np.linalg.norm(pose[:3, 3] - t) < 0.01 * np.linalg.norm(t)
        assert 0 <= error < 0.5
    # the board's points as printed, in the order the points refer to
    assert np.allclose(np.array(result.marker_points).reshape(-1, 3), br.object_points(target))
    # the detections lie where the true camera sees the board's points (all
    # of them are found here, listed in the order of the board's points)
    for (R, t), found in zip(poses, result.image_points):
        truth = br.project(br.object_points(target), K_TRUE, DIST_TRUE, R, t)
        assert np.linalg.norm(np.array(found).reshape(-1, 2) - truth, axis=1).mean() < 0.3


def test_the_calibration_stays_on_the_image_set(calibrated):
    _, image_set, _, result = calibrated
    component = image_set.components.camera_calibration
    assert np.array_equal(component.intrinsic_matrix, result.intrinsic_matrix)
    assert np.array_equal(component.distortion.ravel(), result.distortion_vector.ravel())
    assert component.mre == result.mre
    assert list(component.image_size.ravel()) == list(SIZE)
    assert np.all(result.std_intrinsic > 0) and np.all(np.isfinite(result.std_distortion))
    # the record holds copies
    component.intrinsic_matrix = np.eye(3)
    assert not np.array_equal(result.intrinsic_matrix, np.eye(3))


@pytest.fixture(scope="module")
def chessboard_views():
    return photograph(chessboard(), 8, seed=3)


@pytest.mark.parametrize("settings, flags", [
    (Settings(), 0),
    (Settings(fix_principal_point=True), cv2.CALIB_FIX_PRINCIPAL_POINT),
    (Settings(fix_aspect_ratio=True), cv2.CALIB_FIX_ASPECT_RATIO),
    (Settings(zero_tangential_distortion=True), cv2.CALIB_ZERO_TANGENT_DIST),
    (Settings(fix_radial_distortion=[False, False, True]), cv2.CALIB_FIX_K3),
    (Settings(zero_radial_distortion=True), cv2.CALIB_FIX_K1 | cv2.CALIB_FIX_K2 | cv2.CALIB_FIX_K3),
], ids=["default", "fix-principal-point", "fix-aspect-ratio", "zero-tangential", "fix-k3", "zero-radial"])
def test_same_camera_as_opencv_on_the_same_corners(chessboard_views, settings, flags):
    images, _ = chessboard_views
    result = vision.calibrate_camera(kestrava.SharedImageSet(images), chessboard(), settings)
    corners = [np.array(points, np.float32).reshape(-1, 1, 2) for points in result.image_points]
    board = np.array(result.marker_points, np.float32).reshape(-1, 1, 3)
    rms, K, dist, rvecs, tvecs, std_intrinsic, _, _ = cv2.calibrateCameraExtended(
        [board] * len(corners), corners, SIZE, np.eye(3), np.zeros(5), flags=flags)
    assert np.allclose(result.intrinsic_matrix, K, rtol=1e-7, atol=1e-7)
    assert np.allclose(result.distortion_vector.ravel(), dist.ravel(), rtol=1e-6, atol=1e-9)
    assert np.allclose(result.std_intrinsic.ravel(), std_intrinsic.ravel()[:4], rtol=1e-5)
    for pose, rvec, tvec in zip(result.camera_poses, rvecs, tvecs):
        assert np.allclose(pose[:3, :3], cv2.Rodrigues(rvec)[0], atol=1e-7)
        assert np.allclose(pose[:3, 3], tvec.ravel(), rtol=1e-7, atol=1e-6)
    # the reprojections are OpenCV's, the errors their mean distances
    for found, reprojected, error, rvec, tvec in zip(result.image_points, result.reprojected_image_points,
                                                      result.reprojection_errors, rvecs, tvecs):
        expected = cv2.projectPoints(board, rvec, tvec, K, dist)[0].reshape(-1, 2)
        assert np.allclose(np.array(reprojected).reshape(-1, 2), expected, atol=1e-3)
        assert error == pytest.approx(np.linalg.norm(np.array(found).reshape(-1, 2) - expected, axis=1).mean(),
                                      abs=1e-4)


def test_the_results_go_back_into_opencv_as_its_own_arrays(chessboard_views):
    # OpenCV writes its outputs into the arrays it is given, and takes only C-ordered ones
    images, _ = chessboard_views
    image_set = kestrava.SharedImageSet(images)
    result = vision.calibrate_camera(image_set, chessboard())
    component = image_set.components.camera_calibration
    matrices = [result.intrinsic_matrix, component.intrinsic_matrix, component.registration, *result.camera_poses]
    assert all(m.flags.c_contiguous and m.flags.writeable for m in matrices)
    corners = [np.array(points, np.float32).reshape(-1, 1, 2) for points in result.image_points]
    board = np.array(result.marker_points, np.float32).reshape(-1, 1, 3)
    K, dist = result.intrinsic_matrix, result.distortion_vector
    rms = cv2.calibrateCamera([board] * len(corners), corners, SIZE, K, dist, flags=cv2.CALIB_USE_INTRINSIC_GUESS)[0]
    assert rms < 0.2
    # OpenCV refined the camera in the arrays themselves, from where this module left it
    assert np.allclose(K, result.intrinsic_matrix, rtol=1e-6)
    assert np.allclose(K, component.intrinsic_matrix, rtol=1e-6)


@pytest.mark.parametrize("target", ["chessboard", "charuco-odd-rows", "apriltag-board"])
def test_blur_noise_jpeg_and_uneven_light_still_give_the_focal_length(target):
    images, _ = photograph(TARGETS[target](), 10, seed=5, colour=True, blur=1.0, noise=3.0, jpeg=75, light=0.4)
    result = vision.calibrate_camera(kestrava.SharedImageSet(images), TARGETS[target]())
    assert max(focal_errors(result.intrinsic_matrix)) < 0.005
    assert result.mre < 0.3


@pytest.mark.parametrize("family", APRILTAG_FAMILIES, ids=lambda f: f.name)
def test_every_apriltag_family_gives_the_true_camera_and_poses(family):
    board = apriltag_family_board(family)
    images, poses = photograph(board, 10, seed=9, blur=1.0, noise=3.0, jpeg=75, light=0.4)
    result = vision.calibrate_camera(kestrava.SharedImageSet(images), board)
    assert max(focal_errors(result.intrinsic_matrix)) < 0.003
    assert np.allclose(result.intrinsic_matrix[:2, 2], K_TRUE[:2, 2], atol=2.0)
    assert result.selected_boards == list(range(10))
    for (R, t), pose in zip(poses, result.camera_poses):
        assert rotation_error_deg(R, pose[:3, :3]) < 0.5
        assert np.linalg.norm(pose[:3, 3] - t) < 0.01 * np.linalg.norm(t)


def test_fisheye_lens():
    K = br.camera_matrix(300.0, 300.0, 320.0, 240.0)
    dist = np.array([0.05, -0.01, 0.002, -0.0005])
    images, poses = photograph(chessboard(), 8, seed=4, K=K, dist=dist)
    image_set = kestrava.SharedImageSet(images)
    result = vision.calibrate_camera(image_set, chessboard(),
                                     Settings(lens_model=vision.CameraCalibrationLensModel.FISHEYE))
    assert np.allclose(np.diag(result.intrinsic_matrix)[:2], [300.0, 300.0], rtol=0.005)
    assert result.mre < 0.3
    # the four fisheye coefficients, then 0 (a fixed 0: no deviation)
    assert result.distortion_vector.ravel()[4] == 0.0
    assert np.allclose(result.distortion_vector.ravel()[:2], dist[:2], atol=0.01)
    assert np.all(result.std_intrinsic > 0) and np.all(result.std_distortion.ravel()[:4] > 0)
    assert result.std_distortion.ravel()[4] == 0.0
    # the calibration left on the set is a fisheye one: detection places the camera with it
    detected = vision.detect_markers(image_set, chessboard())
    half_turn = np.diag([-1.0, -1.0, 1.0])  # a chessboard looks the same turned half-way round
    for (R, t), pose, found, reprojected in zip(poses, detected.poses, detected.image_points,
                                                detected.reprojected_image_points):
        assert min(rotation_error_deg(R, pose[:3, :3]), rotation_error_deg(R @ half_turn, pose[:3, :3])) < 0.5
        assert np.linalg.norm(np.array(found) - np.array(reprojected), axis=-1).mean() < 0.3


@pytest.fixture(scope="module")
def fisheye_trials():
    """Calibrations of one fisheye camera from the same 8 views, photographed
    again and again with new noise: the spread of their results is what the
    standard deviations estimate."""
    K = br.camera_matrix(300.0, 300.0, 320.0, 240.0)
    dist = np.array([0.05, -0.01, 0.002, -0.0005])
    texture = br.board_texture(chessboard())
    poses = br.random_views(8, K, dist, texture.extent, np.random.default_rng(4))

    def trial(seed, settings):
        rng = np.random.default_rng(seed)
        images = [br.render(texture, K, dist, R, t, rng=rng, blur=0.7, noise=4.0) for R, t in poses]
        return vision.calibrate_camera(kestrava.SharedImageSet(images), chessboard(), settings)
    return trial


def fisheye_values(result):
    K = result.intrinsic_matrix
    return np.r_[K[0, 0], K[1, 1], K[0, 2], K[1, 2], result.distortion_vector.ravel()[:4]]


def fisheye_deviations(result):
    return np.r_[np.ravel(result.std_intrinsic)[:4], np.ravel(result.std_distortion)[:4]]


def test_fisheye_standard_deviations_match_the_spread_over_noisy_photographs(fisheye_trials):
    settings = Settings(lens_model=vision.CameraCalibrationLensModel.FISHEYE)
    results = [fisheye_trials(100 + i, settings) for i in range(10)]
    spread = np.std([fisheye_values(r) for r in results], axis=0, ddof=1)
    deviations = np.median([fisheye_deviations(r) for r in results], axis=0)
    # focal lengths, principal point and the four coefficients, each as the
    # standard model's deviations are: of the spread's size, on the safe side
    # of it (the residuals also hold the detector's fixed errors)
    assert np.all(deviations > 0.8 * spread) and np.all(deviations < 2.5 * spread)


def test_fixed_fisheye_parameters_have_no_deviation(fisheye_trials):
    settings = Settings(lens_model=vision.CameraCalibrationLensModel.FISHEYE, fix_principal_point=True,
                        fix_radial_distortion=[False, False, True])
    deviations = fisheye_deviations(fisheye_trials(100, settings))
    assert np.all(deviations[[0, 1, 4, 5, 7]] > 0)
    assert np.all(deviations[[2, 3, 6]] == 0)


# a wide fisheye lens, 800 x 600: OpenCV's fisheye solver starts from a focal
# length of 800 / pi, far below it
WIDE_K = br.camera_matrix(420.0, 417.0, 398.5, 302.2)
WIDE_DIST = np.array([0.06, -0.025, 0.012, -0.004])
WIDE_SIZE = (800, 600)
FISHEYE = Settings(lens_model=vision.CameraCalibrationLensModel.FISHEYE)


def wide_fisheye_photographs(target, count, seed):
    return photograph(target, count, seed, K=WIDE_K, dist=WIDE_DIST, size=WIDE_SIZE)


def opencv_fisheye_as_a_careful_user_runs_it(board, corners):
    """cv2.fisheye.calibrate with its condition check, leaving out each view
    the check names until it succeeds: the camera and the views kept."""
    kept = list(range(len(corners)))
    while True:
        try:
            _, K, dist, _, _ = cv2.fisheye.calibrate(
                [board] * len(kept), [corners[i] for i in kept], WIDE_SIZE, np.eye(3), np.zeros(4),
                flags=cv2.fisheye.CALIB_RECOMPUTE_EXTRINSIC | cv2.fisheye.CALIB_FIX_SKEW | cv2.fisheye.CALIB_CHECK_COND,
                criteria=(cv2.TERM_CRITERIA_COUNT | cv2.TERM_CRITERIA_EPS, 100, np.finfo(float).eps))
            return K, dist, kept
        except cv2.error as error:
            kept.pop(int(re.search(r"Ill-conditioned matrix for input array (\d+)", str(error)).group(1)))


def test_fisheye_views_the_solver_cannot_start_from_are_left_out():
    # 14 views of an AprilTag board, one of which OpenCV's fisheye solver
    # cannot place for the camera it starts from: with it, the solver stays
    # at its start (f = 800 / pi, no distortion)
    board = apriltag_board()
    images, poses = wide_fisheye_photographs(board, 14, seed=3)
    image_set = kestrava.SharedImageSet(images)
    result = vision.calibrate_camera(image_set, board, FISHEYE)

    corners = [np.array(points, np.float32).reshape(-1, 1, 2) for points in result.image_points]
    K, dist, kept = opencv_fisheye_as_a_careful_user_runs_it(
        np.array(result.marker_points, np.float32).reshape(-1, 1, 3), corners)
    assert len(kept) < 14
    assert result.selected_boards == kept
    assert np.allclose(np.diag(result.intrinsic_matrix)[:2], np.diag(K)[:2], rtol=0.002)
    assert np.allclose(result.distortion_vector.ravel()[:4], dist.ravel(), atol=0.002)
    assert np.allclose(np.diag(result.intrinsic_matrix)[:2], np.diag(WIDE_K)[:2], rtol=0.01)
    assert np.allclose(result.intrinsic_matrix[:2, 2], WIDE_K[:2, 2], atol=2.0)
    assert result.mre < 0.3
    # what the set carries places the board where it is, in every image
    assert np.array_equal(image_set.components.camera_calibration.intrinsic_matrix, result.intrinsic_matrix)
    detected = vision.detect_markers(image_set, board)
    for (R, t), pose in zip(poses, detected.poses):
        assert np.linalg.norm(pose[:3, 3] - t) < 0.015 * np.linalg.norm(t)
        assert rotation_error_deg(R, pose[:3, :3]) < 0.5


def fisheye_view(target, index):
    """One wide fisheye view of the target, from the views of seed 1."""
    images, _ = wide_fisheye_photographs(target, index + 1, seed=1)
    return [images[index]]


# a longer lens than K_TRUE's, at the same image size
LONG_K = br.camera_matrix(820.0, 815.0, 319.5, 239.5)


@pytest.mark.parametrize("images, target, settings, message", [
    # a 7 x 5 ChArUco board described as 4 x 6: a view lies within 10 px, the others tens of pixels off;
    # the camera found has fy = 121 px and a mean error of 40 px
    (lambda: photograph(charuco((7, 5)), 14, seed=2, K=LONG_K)[0], lambda: charuco((4, 6)), Settings(),
     r"^Algorithm returned with error status: 1: The mean reprojection error of the 1\d views used is \d+\.\d px, above "
     r"10 px, 5 times the reprojection error threshold of 2 px \(the best view's is \d\.\d px\); likely causes: a board "
     r"description that does not match the board"),
    # a 7 x 5 ChArUco board described as 5 x 7
    (lambda: photograph(charuco((7, 5)), 10, seed=1)[0], lambda: charuco((5, 7)), Settings(),
     r"Every view's mean reprojection error is above 10 px, 5 times the reprojection error threshold of 2 px "
     r"\(the best view's is \d+\.\d px\); likely causes: a board description that does not match the board"
     r".*; a lens model that does not fit the lens \(STANDARD was used\)$"),
    # a 9 x 6 chessboard described as 8 x 6: an 8 x 6 part of it is found in two of 14 wide fisheye views
    (lambda: wide_fisheye_photographs(chessboard((9, 6)), 14, seed=7)[0], lambda: chessboard((8, 6)), FISHEYE,
     r"^Algorithm returned with error status: 1: The fisheye calibration rests on images 6 and 8 \(2 views\), fewer "
     r"than the 3 views it needs; likely causes: too few views: only 2 images show the target"),
    (lambda: fisheye_view(chessboard(), 1), chessboard, FISHEYE,
     r"; likely causes: too few views: only 1 image shows the target, and a calibration needs views of it from "
     r"at least 3 images at different tilts; a board description .*\(FISHEYE was used\)$"),
    (lambda: fisheye_view(apriltag_board(), 5), apriltag_board, FISHEYE,
     r"^Algorithm returned with error status: 1: The fisheye calibration did not converge: its focal lengths stayed "
     r"at the starting value of 254\.65 px; likely causes: too few views: only 1 image shows the target"),
    # a 9 x 6 chessboard described as 7 x 6: a 7 x 6 part of it is found in one of 14 views, which alone gave
    # fx = 699 px (its standard deviation 264 px) for a camera of 820 px, as a success
    (lambda: photograph(chessboard((9, 6)), 14, seed=4, K=LONG_K)[0], lambda: chessboard((7, 6)), Settings(),
     r"^Algorithm returned with error status: 1: The calibration rests on one view \(image 4\), which cannot "
     r"determine the camera: a view of a flat target gives 2 constraints on the focal lengths and principal point, "
     r"the settings leave 4 of them free \(fx, fy, cx and cy\), so 2 views of the target at different tilts are "
     r"needed \(with fix_principal_point, one is\); likely causes: too few views: only 1 image shows the target"),
], ids=["board-described-wrongly-one-view-near", "board-described-wrongly", "fisheye-board-one-column-short",
        "fisheye-one-image", "fisheye-never-leaves-its-start", "board-described-wrongly-found-once"])
def test_a_calibration_that_fails_says_why_and_leaves_the_calibration_as_it_was(images, target, settings, message):
    image_set = with_calibration(kestrava.SharedImageSet(images()))
    before = image_set.components.camera_calibration
    K, distortion = before.intrinsic_matrix.copy(), before.distortion.copy()
    with pytest.raises(kestrava.AlgorithmExecutionError, match=message) as failure:
        vision.calibrate_camera(image_set, target(), settings)
    assert "OpenCV(" not in str(failure.value)
    after = image_set.components.camera_calibration
    assert np.array_equal(after.intrinsic_matrix, K) and np.array_equal(after.distortion, distortion)


def real_chessboard_views(*numbers):
    """OpenCV's photographs left01.jpg ... of a 9 x 6 chessboard, as one image set."""
    return kestrava.SharedImageSet([sample_photos.read(f"left{n:02d}.jpg", cv2.IMREAD_GRAYSCALE) for n in numbers])


REAL_VIEWS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14]


@pytest.fixture(scope="module")
def all_real_views():
    return vision.calibrate_camera(real_chessboard_views(*REAL_VIEWS), chessboard((9, 6)))


ALL_FREE = "4 of them free \\(fx, fy, cx and cy\\)"


@pytest.mark.parametrize("views, settings, free", [
    ([1], Settings(), ALL_FREE),
    ([6], Settings(), ALL_FREE),
    ([12], Settings(), ALL_FREE),
    ([1], Settings(fix_aspect_ratio=True), "3 of them free \\(f, cx and cy\\)"),
    ([1], Settings(max_selection=1), ALL_FREE),
], ids=["left01", "left06", "left12", "left01-fixed-aspect-ratio", "13-views-selecting-1"])
def test_one_view_with_a_free_principal_point_is_refused(views, settings, free):
    # alone, left01 gave fx 829, fy 784, principal point (303, 320) and k1 -0.68 as a success, where all the views
    # give 533, 533, (342, 234) and -0.28
    image_set = real_chessboard_views(*(REAL_VIEWS if settings.max_selection == 1 else views))
    with pytest.raises(kestrava.AlgorithmExecutionError, match=r"^Algorithm returned with error status: 1: The "
                       r"calibration rests on one view \(image \d+\), which cannot determine the camera: .* the "
                       rf"settings leave {free}, so 2 views of the target at different tilts are needed"):
        vision.calibrate_camera(image_set, chessboard((9, 6)), settings)
    assert image_set.components.camera_calibration is None


@pytest.mark.parametrize("views", [[1, 6], [1, 12], [6, 12]], ids=lambda v: "left%02d+left%02d" % tuple(v))
def test_two_real_views_calibrate_near_all_of_them(all_real_views, views):
    two = vision.calibrate_camera(real_chessboard_views(*views), chessboard((9, 6)))
    found = np.array([two.intrinsic_matrix[0, 0], two.intrinsic_matrix[1, 1], *two.intrinsic_matrix[:2, 2]])
    truth = all_real_views.intrinsic_matrix
    expected = np.array([truth[0, 0], truth[1, 1], *truth[:2, 2]])
    spread = np.hypot(two.std_intrinsic.ravel(), all_real_views.std_intrinsic.ravel())
    assert (np.abs(found - expected) < 3 * spread).all(), (found, expected, two.std_intrinsic)


def test_one_view_calibrates_where_the_principal_point_is_fixed(all_real_views):
    # fx and fy are all a flat view's 2 constraints leave to find
    one = vision.calibrate_camera(real_chessboard_views(6), chessboard((9, 6)), Settings(fix_principal_point=True))
    assert np.array_equal(one.intrinsic_matrix[:2, 2], [319.5, 239.5])
    assert np.isfinite(one.std_intrinsic[:2]).all() and (one.std_intrinsic[:2] > 0).all()


def test_automatic_selection_keeps_the_most_different_views():
    images, _ = photograph(chessboard(), 12, seed=8)
    result = vision.calibrate_camera(kestrava.SharedImageSet(images), chessboard(), Settings(max_selection=5))
    assert len(result.selected_boards) == 5
    assert result.selected_boards == sorted(set(result.selected_boards))
    assert max(focal_errors(result.intrinsic_matrix)) < 0.005
    # every image still gets its pose and error
    assert len(result.camera_poses) == 12 and np.isfinite(result.reprojection_errors).all()

    every = vision.calibrate_camera(kestrava.SharedImageSet(images), chessboard(),
                                    Settings(max_selection=5, use_auto_selection=False))
    assert every.selected_boards == list(range(12))


def test_views_above_the_threshold_are_dropped_and_the_camera_recalibrated():
    # eight views of the camera, then one through a lens that bends the other way
    images, _ = photograph(chessboard(), 8, seed=9)
    stranger, _ = photograph(chessboard(), 1, seed=10, dist=np.array([0.3, 0.0, 0.0, 0.0, 0.0]))
    image_set = kestrava.SharedImageSet(images + stranger)

    inliers = vision.calibrate_camera(image_set, chessboard(), Settings(reprojection_error_threshold=0.5))
    assert inliers.selected_boards == list(range(8))
    assert inliers.reprojection_errors[8] > 0.5
    assert max(focal_errors(inliers.intrinsic_matrix)) < 0.005

    everything = vision.calibrate_camera(image_set, chessboard(), Settings(reprojection_error_threshold=0.5,
                                                                            recalibrate_with_inliers=False))
    assert everything.selected_boards == list(range(9))
    assert max(focal_errors(everything.intrinsic_matrix)) > 0.005


def test_images_without_the_target_have_no_pose():
    images, _ = photograph(chessboard(), 6, seed=12)
    blank = np.full(SIZE[::-1], 128, np.uint8)
    result = vision.calibrate_camera(kestrava.SharedImageSet(images[:3] + [blank] + images[3:]), chessboard())
    assert result.selected_boards == [0, 1, 2, 4, 5, 6]
    assert result.image_points[3] == [] and result.reprojected_image_points[3] == []
    assert np.isnan(result.camera_poses[3]).all() and math.isnan(result.reprojection_errors[3])


def test_the_principal_point_stays_where_it_starts():
    images, _ = photograph(chessboard(), 8, seed=13)
    fixed = Settings(fix_principal_point=True)
    image_set = kestrava.SharedImageSet(images)
    centred = vision.calibrate_camera(image_set, chessboard(), fixed)
    assert np.array_equal(centred.intrinsic_matrix[:2, 2], [319.5, 239.5])

    # a calibration already on the set is where the fixed values start from
    start = image_set.components.camera_calibration
    start.intrinsic_matrix = br.camera_matrix(600.0, 600.0, 321.0, 240.0)
    registration = np.eye(4)
    registration[:3, 3] = 1, 2, 3
    start.registration = registration
    again = vision.calibrate_camera(image_set, chessboard(), fixed)
    assert np.array_equal(again.intrinsic_matrix[:2, 2], [321.0, 240.0])
    assert np.array_equal(image_set.components.camera_calibration.registration, registration)


def test_a_marker_file_calibrates_like_its_description(tmp_path, chessboard_views):
    images, _ = chessboard_views
    path = str(tmp_path / "board.xml")
    mc.save_marker(chessboard(), path)
    from_file = vision.calibrate_camera(kestrava.SharedImageSet(images), path)
    from_description = vision.calibrate_camera(kestrava.SharedImageSet(images), chessboard())
    assert np.array_equal(from_file.intrinsic_matrix, from_description.intrinsic_matrix)


@pytest.mark.parametrize("images, target, error, message", [
    (None, chessboard, ValueError, "Algorithm does not support input data"),
    (lambda: kestrava.SharedImageSet(), chessboard, kestrava.AlgorithmExecutionError,
     "Algorithm returned with error status: 2"),
    (lambda: kestrava.SharedImageSet([np.zeros((48, 64), np.float32)]), chessboard,
     kestrava.AlgorithmExecutionError, "Algorithm returned with error status: 2"),
    (lambda: kestrava.SharedImageSet([np.zeros((48, 64), np.uint8), np.zeros((40, 64), np.uint8)]), chessboard,
     kestrava.AlgorithmExecutionError, "Algorithm returned with error status: 2"),
    (lambda: kestrava.SharedImageSet([np.full((48, 64), 200, np.uint8)] * 2), chessboard,
     kestrava.AlgorithmExecutionError, "Algorithm returned with error status: 1"),
    (lambda: kestrava.SharedImageSet([np.zeros((48, 64), np.uint8)]), invalid_chessboard,
     kestrava.AlgorithmExecutionError, "Algorithm returned with error status: 2"),
    (lambda: kestrava.SharedImageSet([np.zeros((48, 64), np.uint8)]), stag_list, kestrava.IncompatibleError,
     "STag"),
    (lambda: kestrava.SharedImageSet([np.zeros((48, 64), np.uint8)]), lambda: "/nonexistent/board.xml",
     kestrava.IOError, "Could not load configuration from: /nonexistent/board.xml"),
], ids=["no-images", "empty-set", "float-images", "two-sizes", "no-target", "invalid-board", "stag",
        "missing-file"])
def test_refusals_leave_no_calibration(images, target, error, message):
    image_set = images() if images else None
    with pytest.raises(error, match=message):
        vision.calibrate_camera(image_set, target())
    if image_set is not None:
        assert image_set.components.camera_calibration is None


@pytest.mark.parametrize("target", [lambda: [mc.ArucoMarkerInfo()], lambda: None], ids=["aruco-markers", "none"])
def test_targets_without_an_overload_are_type_errors(target):
    with pytest.raises(TypeError):
        vision.calibrate_camera(kestrava.SharedImageSet([np.zeros((48, 64), np.uint8)]), target())


def test_too_few_points_per_image_fail_the_calibration(chessboard_views):
    images, _ = chessboard_views
    image_set = kestrava.SharedImageSet(images)
    with pytest.raises(kestrava.AlgorithmExecutionError, match="status: 1"):
        vision.calibrate_camera(image_set, chessboard(), Settings(min_detections=64))
    assert image_set.components.camera_calibration is None
