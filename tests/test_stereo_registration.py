"""kestrava.vision.stereo.register_camera and compute_camera_registration_transform:
a rig of two calibrated cameras photographs every target kind at the same
moments (renders with blur, noise, JPEG and uneven light); the registration
must recover the rig, write it only on success, and refuse what it cannot use."""
import cv2
import numpy as np
import pytest

import board_rendering as br
import kestrava
from kestrava import vision

from refusals import refusal_warning
from calibration_targets import (DIST_TRUE, K_TRUE, SIZE, apriltag_board, apriltag_family_board, apriltags,
                                 apriltags_of_every_family, aruco_board, charuco,
                                 chessboard, circle_board, rotation_error_deg, stag_list,
                                 with_calibration)

st = vision.stereo
mc = vision.marker_configuration
Settings = vision.CameraCalibrationSettings

K2 = br.camera_matrix(598.0, 601.0, 316.0, 243.0)
DIST2 = np.array([-0.21, 0.07, -0.001, 0.001, 0.0])
# x2 = R x1 + t: the second camera 120 mm to the right, turned by a few degrees
R_RIG = cv2.Rodrigues(np.radians([1.5, -4.0, 2.0]))[0]
T_RIG = np.array([-120.0, 3.0, 2.0])
LEFT_TO_RIGHT = np.eye(4)
LEFT_TO_RIGHT[:3, :3], LEFT_TO_RIGHT[:3, 3] = R_RIG, T_RIG

TARGETS = {
    "chessboard": chessboard,
    "charuco": charuco,
    "aruco-board": aruco_board,
    "apriltag-board": apriltag_board,
    # boards large enough for both cameras to see them whole from the same place
    "circles-symmetric": lambda: circle_board(True, spacing=30.0),
    "circles-asymmetric": lambda: circle_board(False, spacing=20.0),
    "apriltag-list": apriltags,
    "apriltag-board-circle49h12": lambda: apriltag_family_board(mc.AprilTagFamily.TagCircle49h12, grid=(5, 4)),
    "apriltag-list-every-family": apriltags_of_every_family,
}


def in_view(points, K, dist, R, t, margin=12):
    seen = br.project(points, K, dist, R, t)
    width, height = SIZE
    return ((points @ R.T + t)[:, 2] > 0).all() and (seen > margin).all() and (seen[:, 0] < width - margin).all() \
        and (seen[:, 1] < height - margin).all()


def photograph_pairs(target, count, seed):
    """Image lists of both cameras for `count` moments at which both see the target whole."""
    texture = br.markers_texture(target) if isinstance(target, list) else br.board_texture(target)
    x0, y0, x1, y1 = texture.extent
    corners = np.array([[x0, y0, 0], [x1, y0, 0], [x1, y1, 0], [x0, y1, 0]], np.float64)
    rng = np.random.default_rng(seed)
    candidates = br.random_views(20 * count, K_TRUE, DIST_TRUE, texture.extent, rng, y_up=isinstance(target, list),
                                 fill=(0.35, 0.55))
    first, second = [], []
    for R, t in candidates:
        R2, t2 = R_RIG @ R, R_RIG @ t + T_RIG
        if not in_view(corners, K2, DIST2, R2, t2):
            continue
        style = dict(blur=0.8, noise=2.0, jpeg=90, light=0.3)
        first.append(br.render(texture, K_TRUE, DIST_TRUE, R, t, rng=rng, **style))
        second.append(br.render(texture, K2, DIST2, R2, t2, rng=rng, **style))
        if len(first) == count:
            return first, second
    raise RuntimeError("too few views show the target to both cameras")


def camera_sets(photographs):
    first, second = photographs
    return (with_calibration(kestrava.SharedImageSet(first)),
            with_calibration(kestrava.SharedImageSet(second), K2, DIST2))


def stereo_set(photographs):
    return st.StereoSharedImageSet(*camera_sets(photographs))


def assert_rig(left_to_right):
    baseline = np.linalg.norm(left_to_right[:3, 3])
    assert abs(baseline / np.linalg.norm(T_RIG) - 1) < 0.005
    assert rotation_error_deg(left_to_right[:3, :3], R_RIG) < 0.2
    np.testing.assert_allclose(left_to_right[:3, 3] / baseline, T_RIG / np.linalg.norm(T_RIG), atol=2e-3)


@pytest.fixture(scope="module", params=list(TARGETS))
def target_pairs(request):
    target = TARGETS[request.param]()
    return target, photograph_pairs(target, 4, seed=3)


def test_every_target_kind_registers_the_rig(target_pairs):
    target, photographs = target_pairs
    first, second = camera_sets(photographs)
    rmse = st.register_camera(first, second, target)
    assert isinstance(rmse, float) and 0 < rmse < 0.5
    np.testing.assert_array_equal(first.components.camera_calibration.registration, np.eye(4))
    assert_rig(np.linalg.inv(second.components.camera_calibration.registration))
    # the intrinsics stay as they were
    np.testing.assert_array_equal(second.components.camera_calibration.intrinsic_matrix, K2)

    stereo = stereo_set(photographs)
    assert st.register_camera(stereo, marker_config=target) == pytest.approx(rmse, rel=1e-9)
    assert_rig(stereo.components.stereo_calibration.left_to_right_registration)


@pytest.fixture(scope="module")
def chessboard_pairs():
    return photograph_pairs(chessboard(), 6, seed=5)


def test_a_configuration_file_and_the_settings(chessboard_pairs, tmp_path):
    path = str(tmp_path / "board.xml")
    mc.save_marker(chessboard(), path)
    stereo = stereo_set(chessboard_pairs)
    settings = Settings(max_selection=3, reprojection_error_threshold=0.05)
    rmse = st.register_camera(stereo, path, calibration_config=settings)
    assert rmse < 0.5
    assert_rig(stereo.components.stereo_calibration.left_to_right_registration)
    assert settings.max_selection == 3    # only read
    # a board that needs more points than it has: no pair counts, nothing is written
    first, second = camera_sets(chessboard_pairs)
    before = second.components.camera_calibration.registration
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^Algorithm returned with error status: 1(: .+)?$"):
        st.register_camera(first, second, chessboard(), Settings(min_detections=1000))
    np.testing.assert_array_equal(second.components.camera_calibration.registration, before)


def test_the_compatibility_check_comes_before_the_configuration(chessboard_pairs, tmp_path):
    first, second = camera_sets(chessboard_pairs)
    uncalibrated = kestrava.SharedImageSet(chessboard_pairs[1])
    shorter = with_calibration(kestrava.SharedImageSet(chessboard_pairs[1][:-1]), K2, DIST2)
    floats = with_calibration(kestrava.SharedImageSet([i.astype(np.float32) for i in chessboard_pairs[1]]), K2, DIST2)
    missing = str(tmp_path / "missing.xml")
    for call in (lambda: st.register_camera(None, second, chessboard()),
                 lambda: st.register_camera(first, uncalibrated, chessboard()),
                 lambda: st.register_camera(first, shorter, chessboard()),
                 lambda: st.register_camera(first, floats, chessboard()),
                 lambda: st.register_camera(st.StereoSharedImageSet(), chessboard()),
                 lambda: st.register_camera(first, None, missing)):
        with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
            call()
    with pytest.raises(kestrava.IOError, match="^Could not load configuration from: "):
        st.register_camera(first, second, missing)


def test_a_refusal_for_a_missing_calibration_says_which_and_how_to_get_it(chessboard_pairs):
    first, second = camera_sets(chessboard_pairs)
    uncalibrated = kestrava.SharedImageSet(chessboard_pairs[1])
    for args, which in [((first, uncalibrated), "the right image set"),
                        ((st.StereoSharedImageSet(uncalibrated, second),), "the left image set")]:
        warning = refusal_warning(lambda: st.register_camera(*args, chessboard()), "Vision.Stereo", "register_camera")
        assert warning.startswith(f"register_camera: {which} has no camera calibration")
        assert "calibrate_camera" in warning


@pytest.mark.parametrize("right, phrases", [
    # one camera's calibrated views taken with fewer of the other's: the pairs are views taken together
    (lambda photos: with_calibration(kestrava.SharedImageSet(photos[1][:5]), K2, DIST2),
     ["the left image set holds 6 images and the right one 5", "left i with right i",
      "pass the views of both cameras taken together"]),
    (lambda photos: with_calibration(kestrava.SharedImageSet([i.astype(np.float32) for i in photos[1]]), K2, DIST2),
     ["the right image set does not hold 2D 8-bit grey or RGB images of one size"]),
    (lambda photos: with_calibration(kestrava.SharedImageSet(photos[1]), K2, DIST2, size=(1280, 960)),
     ["the camera calibration of the right image set is for images of 1280x960 pixels, its images are 640x480"]),
], ids=["fewer-views", "float-images", "calibrated-at-another-size"])
def test_a_refusal_for_other_inputs_says_what_is_wrong(chessboard_pairs, right, phrases):
    first, _ = camera_sets(chessboard_pairs)
    warning = refusal_warning(lambda: st.register_camera(first, right(chessboard_pairs), chessboard()),
                              "Vision.Stereo", "register_camera")
    for phrase in phrases:
        assert phrase in warning, warning


def test_stags_are_refused_and_nothing_is_written(chessboard_pairs):
    first, second = camera_sets(chessboard_pairs)
    with pytest.raises(kestrava.IncompatibleError, match="STag"):
        st.register_camera(first, second, stag_list())
    np.testing.assert_array_equal(second.components.camera_calibration.registration, np.eye(4))


def test_overloads_and_argument_types(chessboard_pairs):
    first, second = camera_sets(chessboard_pairs)
    marker = mc.ArucoMarkerInfo()
    for target in (None, [marker]):
        with pytest.raises(TypeError):
            st.register_camera(first, second, target)
    # an empty list reaches the AprilTag list form, which holds no target
    with pytest.raises(kestrava.AlgorithmExecutionError, match="error status: 2(: .+)?$"):
        st.register_camera(first, second, [])
    lines = st.register_camera.__doc__.splitlines()
    signatures = [i for i, line in enumerate(lines) if line[:1].isdigit()]
    assert len(signatures) == 16
    # only the two file-path forms carry their text
    texts = ["\n".join(lines[a + 1:b]).strip() for a, b in zip(signatures, signatures[1:] + [len(lines)])]
    assert all(text == "" for text in texts[:14])
    assert all(text.startswith("The algorithm performs registration between two cameras") for text in texts[14:])
    assert "CameraCalibrationDataComponent" in texts[14] and "StereoCalibrationDataComponent" in texts[15]


# ------------------------------------------------------------------ from point correspondences

FISHEYE_1 = np.array([0.05, -0.02, 0.004, -0.001])
FISHEYE_2 = np.array([0.03, -0.01, 0.002, 0.0])


def correspondences(views=5, seed=2, fisheye=False):
    """Chessboard corners seen exactly by both cameras from a few poses."""
    d1, d2 = (FISHEYE_1, FISHEYE_2) if fisheye else (DIST_TRUE, DIST2)
    board = br.object_points(chessboard())
    rng = np.random.default_rng(seed)
    poses = br.random_views(views, K_TRUE, d1, (0, 0, 200, 150), rng, fill=(0.3, 0.4))
    object_points = [[p.reshape(3, 1) for p in board] for _ in poses]
    first = [[p.reshape(2, 1) for p in br.project(board, K_TRUE, d1, R, t)] for R, t in poses]
    second = [[p.reshape(2, 1) for p in br.project(board, K2, d2, R_RIG @ R, R_RIG @ t + T_RIG)] for R, t in poses]
    return object_points, first, second


@pytest.mark.parametrize("fisheye", [False, True], ids=["standard", "fisheye"])
def test_transform_from_correspondences(fisheye):
    object_points, first, second = correspondences(fisheye=fisheye)
    d1, d2 = (np.r_[FISHEYE_1, 0], np.r_[FISHEYE_2, 0]) if fisheye else (DIST_TRUE, DIST2)
    lens = vision.CameraCalibrationLensModel.FISHEYE if fisheye else vision.CameraCalibrationLensModel.STANDARD
    cameras, distortions = (K_TRUE.copy(), K2.copy()), (d1.copy(), d2.copy())
    sizes = (np.array(SIZE, np.int32), np.array(SIZE, np.int32))
    transform = st.compute_camera_registration_transform(object_points, first, second, cameras, distortions, sizes,
                                                         calibration_settings=Settings(lens_model=lens))
    assert transform.shape == (4, 4)
    np.testing.assert_allclose(transform, LEFT_TO_RIGHT, atol=1e-4)
    transform[0, 0] = 7    # a fresh array: nothing else changes
    again = st.compute_camera_registration_transform(object_points, first, second, cameras, distortions, sizes,
                                                     True, Settings(lens_model=lens, fix_principal_point=True))
    np.testing.assert_allclose(again, LEFT_TO_RIGHT, atol=1e-3)
    # the caller's arrays are never changed
    np.testing.assert_array_equal(cameras[1], K2)
    np.testing.assert_array_equal(distortions[0], d1)


@pytest.mark.parametrize("change", [
    lambda o, a, b: (o[:-1], a, b),                          # fewer views of object points
    lambda o, a, b: (o, a, b[:-1]),
    lambda o, a, b: (o, [v[:-1] for v in a], b),             # one point missing in every view of camera 1
    lambda o, a, b: ([v[:3] for v in o], [v[:3] for v in a], [v[:3] for v in b]),    # too few points
    lambda o, a, b: ([], [], []),
], ids=["views", "views2", "points", "few", "empty"])
def test_point_lists_are_checked_before_the_solve(change):
    object_points, first, second = change(*correspondences(2))
    with pytest.raises(ValueError):
        st.compute_camera_registration_transform(object_points, first, second, (K_TRUE, K2), (DIST_TRUE, DIST2),
                                                 (SIZE, SIZE))


def test_exactly_two_cameras():
    object_points, first, second = correspondences(2)
    with pytest.raises(TypeError):
        st.compute_camera_registration_transform(object_points, first, second, [K_TRUE, K2, K2], (DIST_TRUE, DIST2),
                                                 (SIZE, SIZE))
    with pytest.raises(ValueError):
        st.compute_camera_registration_transform(object_points, first, second, (K_TRUE, np.zeros((3, 3))),
                                                 (DIST_TRUE, DIST2), (SIZE, SIZE))
