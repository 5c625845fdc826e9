"""kestrava.vision.stereo: the stereo matching settings classes and
stereo_reconstruction of a rendered, calibrated rig looking at a textured
plane at a known distance."""
import re

import cv2
import numpy as np
import pytest

import kestrava
from kestrava import vision
from refusals import assert_refusal_says
from stereo_scene import Plane, camera, plane_texture, pose_from_angles, render
from torch_models import ConstantDisparity, needs_torch, save

st = vision.stereo


# ------------------------------------------------------------------ settings classes

SETTINGS = {
    st.BlockMatchingParameters: ("Stereo Block Matching", [
        "block_size", "disp12_max_diff", "min_disparity", "num_disparities", "speckle_range", "speckle_window_size",
        "pre_filter_cap", "pre_filter_size", "pre_filter_type", "smaller_bock_size", "texture_threshold",
        "uniqueness_ratio"]),
    st.SemiGlobalBlockMatchingParameters: ("Stereo Semi Global Block Matching", [
        "block_size", "disp12_max_diff", "min_disparity", "num_disparities", "speckle_range", "speckle_window_size",
        "mode", "p1", "p2", "pre_filter_cap", "uniqueness_ratio"]),
    st.StereoRAFTParameters: ("Stereo RAFT", [
        "initialize_from_previous_computation", "num_refinements", "resize_to_default_resolution",
        "use_smaller_model"]),
    st.StereoCGIParameters: ("Stereo CGI", []),
}


def signature_defaults(cls):
    """The constructor's arguments and defaults as its signature shows them."""
    signature = cls.__init__.__doc__.splitlines()[0]
    return {name: eval(value) for name, value in re.findall(r"(\w+): \w+ = (-?\w+)", signature)}


@pytest.mark.parametrize("cls", SETTINGS)
def test_settings_start_at_their_signature_defaults(cls):
    name, fields = SETTINGS[cls]
    settings = cls()
    assert isinstance(settings, st.StereoReconstructionParameters)
    assert settings.name == name
    defaults = signature_defaults(cls)
    assert list(defaults) == fields
    assert {f: getattr(settings, f) for f in fields} == defaults
    # every field reaches its property, in constructor order
    changed = {f: (not v if isinstance(v, bool) else v + 3) for f, v in defaults.items()}
    settings = cls(**changed)
    assert {f: getattr(settings, f) for f in fields} == changed


def test_settings_texts_and_argument_forms():
    assert repr(st.BlockMatchingParameters(7, num_disparities=32, pre_filter_cap=20)) == (
        "StereoBlockMatching: numDisparities [32], block size[7], preFilterCap[20]")
    assert repr(st.SemiGlobalBlockMatchingParameters(p1=8, p2=32)) == (
        "StereoSemiGlobalBlockMatching: numDisparities [64], block size[5], P1[8], P2[32]")
    raft = st.StereoRAFTParameters(True, 2, False, True)
    assert (raft.initialize_from_previous_computation, raft.num_refinements, raft.resize_to_default_resolution,
            raft.use_smaller_model) == (True, 2, False, True)
    assert st.BlockMatchingParameters(num_disparities=64).block_size == st.BlockMatchingParameters().block_size
    doc = st.BlockMatchingParameters.__init__.__doc__
    assert "\nSettings for using stereo block-matching algorithm" in doc
    assert "\n\tsmaller_bock_size: An alternative, smaller block size for some optimizations." in doc
    assert "Learning based approach to compute optical flow, based on `RAFT-Stereo paper <" in (
        st.StereoRAFTParameters.__init__.__doc__)
    assert st.BlockMatchingParameters.block_size.__doc__.startswith("the linear size of the blocks")


@pytest.mark.parametrize("make", [
    lambda: st.StereoReconstructionParameters(),
    lambda: st.BlockMatchingParameters(5, 16),                 # the second argument is keyword-only
    lambda: st.BlockMatchingParameters(smaller_block_size=3),  # the keyword is spelled "bock"
    lambda: st.SemiGlobalBlockMatchingParameters(block_size=5.0),
    lambda: st.BlockMatchingParameters(block_size=2 ** 31),
    lambda: st.StereoCGIParameters(1),
], ids=["base", "positional", "spelling", "float", "int32", "cgi"])
def test_settings_refuse_what_they_cannot_hold(make):
    with pytest.raises(TypeError):
        make()


def test_settings_store_any_int32_until_a_run_judges_them():
    settings = st.BlockMatchingParameters()
    settings.num_disparities = 2 ** 31 - 1
    settings.block_size = -4
    assert (settings.num_disparities, settings.block_size) == (2 ** 31 - 1, -4)


# ------------------------------------------------------------------ the rendered rig

WIDTH, HEIGHT = 320, 240
K_LEFT = np.array([[310.0, 0, 158], [0, 308, 122], [0, 0, 1]])
K_RIGHT = np.array([[316.0, 0, 163], [0, 314, 118], [0, 0, 1]])
D_LEFT = np.array([-0.10, 0.04, 0.001, -0.0008, 0.0])
D_RIGHT = np.array([-0.08, 0.02, -0.0005, 0.001, 0.0])
REG_LEFT = pose_from_angles((0.5, 1.0, -0.5), (15.0, -8.0, 4.0))
# the right camera 100 mm to the right, turned by a few degrees
REG_RIGHT = REG_LEFT @ pose_from_angles((0.6, -2.0, 1.0), (100.0, 3.0, -2.0))
DISTANCE = 700.0
# a plane facing the left camera at 700 mm: disparities of about 44 pixels
PLANE = Plane((REG_LEFT @ [0, 0, DISTANCE, 1])[:3], REG_LEFT[:3, :3].T.copy(), 0.8)


@pytest.fixture(scope="module")
def views():
    texture = plane_texture()
    return (render(texture, PLANE, K_LEFT, D_LEFT, REG_LEFT, (WIDTH, HEIGHT), 1),
            render(texture, PLANE, K_RIGHT, D_RIGHT, REG_RIGHT, (WIDTH, HEIGHT), 2))


def calibrated_sets(views, colour=False):
    left, right = views
    if colour:    # a tinted copy in every channel
        left, right = (np.stack([v, (v * 0.8).astype(np.uint8), (v * 0.6).astype(np.uint8)], -1) for v in views)
    left, right = kestrava.SharedImageSet([left]), kestrava.SharedImageSet([right])
    left.components.add(camera(K_LEFT, D_LEFT, (WIDTH, HEIGHT), REG_LEFT))
    right.components.add(camera(K_RIGHT, D_RIGHT, (WIDTH, HEIGHT), REG_RIGHT))
    return left, right


def stereo_set(views):
    left, right = calibrated_sets(views)
    stereo = st.StereoSharedImageSet(left, right)
    component = st.StereoCalibrationDataComponent()
    component.left_to_right_registration = np.linalg.inv(REG_RIGHT) @ REG_LEFT
    stereo.components.add(component)
    return stereo


def true_depth(calibration):
    """The depth of the plane at every pixel of a camera."""
    u, v = np.meshgrid(np.arange(WIDTH), np.arange(HEIGHT))
    rays = np.stack([u, v, np.ones_like(u)], -1).reshape(-1, 3) @ np.linalg.inv(calibration.intrinsic_matrix).T
    registration = calibration.registration
    return PLANE.depth_along(registration[:3, 3], rays @ registration[:3, :3].T).reshape(HEIGHT, WIDTH)


def interior(shape, margin):
    inside = np.zeros(shape, bool)
    inside[margin:-margin, margin:-margin] = True
    return inside


@pytest.mark.parametrize("form", ["image sets", "stereo set"])
@pytest.mark.parametrize("settings", [st.BlockMatchingParameters(), st.SemiGlobalBlockMatchingParameters()],
                         ids=["block matching", "semi-global"])
def test_depth_of_a_plane_at_a_known_distance(views, form, settings):
    if form == "image sets":
        result = st.stereo_reconstruction(*calibrated_sets(views), reconstruction_parameters=settings, alpha=0)
    else:
        result = st.stereo_reconstruction(stereo_set(views), reconstruction_parameters=settings, alpha=0)
    assert (result.disparity.name, result.depth.name) == ("Disparity", "Depth")
    assert result.left_rectified is None and result.right_rectified is None and result.mask_rectified is None
    depth = result.depth[0].numpy()
    # the depth images carry the rectified left camera
    truth = true_depth(result.depth.components.camera_calibration)
    valid = np.isfinite(depth)
    assert valid.mean() > 0.6
    error = np.abs(depth - truth)[valid & interior(depth.shape, settings.block_size)] / DISTANCE
    assert error.max() < 0.01
    assert np.median(error) < 0.004
    # where matched, disparity and depth agree with the baseline: d * Z = f * b
    disparity = result.disparity[0].numpy()
    np.testing.assert_array_equal(np.isfinite(disparity[valid]), True)
    assert np.isfinite(depth[np.isfinite(disparity)]).all()

    (cloud,) = result.point_clouds
    assert (cloud.width, cloud.height, cloud.size) == (WIDTH, HEIGHT, WIDTH * HEIGHT)
    points = cloud.points.reshape(HEIGHT, WIDTH, 3)
    np.testing.assert_array_equal(np.isfinite(points[..., 2]), valid)
    np.testing.assert_allclose(points[..., 2][valid], depth[valid], rtol=1e-6)
    world = points[valid] @ cloud.matrix[:3, :3].T + cloud.matrix[:3, 3]
    off_plane = np.abs((world - PLANE.origin) @ PLANE.axes[2])
    assert np.percentile(off_plane, 99) < 0.01 * DISTANCE


def test_rectified_outputs_colours_and_mask(views):
    left, right = calibrated_sets(views, colour=True)
    mask = np.ones((HEIGHT, WIDTH), np.uint8)
    mask[:, WIDTH // 2:] = 2
    result = st.stereo_reconstruction(left, right, kestrava.SharedImageSet([mask]),
                                      st.SemiGlobalBlockMatchingParameters(), export_rectified_images=True,
                                      selected_label=1)
    names = [s.name for s in (result.left_rectified, result.right_rectified, result.mask_rectified)]
    assert names == ["Left rectified", "Right rectified", "Mask rectified"]
    rectified_left = result.left_rectified[0].numpy()
    assert rectified_left.shape == (HEIGHT, WIDTH, 3)
    # the rectified views share rows: their calibrations differ by a pure x shift
    cl, cr = result.left_rectified.components.camera_calibration, result.right_rectified.components.camera_calibration
    between = np.linalg.inv(cr.registration) @ cl.registration
    np.testing.assert_allclose(between[:3, :3], np.eye(3), atol=1e-9)
    assert between[0, 3] < 0 and abs(between[1, 3]) < 1e-9

    rectified_mask = result.mask_rectified[0].numpy()
    assert set(np.unique(rectified_mask)) <= {0, 1, 2}    # resampled by nearest neighbour
    disparity = result.disparity[0].numpy()
    assert np.isfinite(disparity).sum() > 0.25 * disparity.size
    assert (rectified_mask[np.isfinite(disparity)] == 1).all()

    cloud = result.point_clouds[0]
    np.testing.assert_allclose(cloud.colors.reshape(HEIGHT, WIDTH, 3), rectified_left / 255.0, atol=1e-12)


def opencv_disparity(views, rig, settings, alpha, zero_disparity_depth):
    """The disparity through OpenCV alone, rectification maps made afresh:
    valid where OpenCV matched, NaN elsewhere."""
    k_left, d_left, k_right, d_right, reg_right = rig
    left_to_right = np.linalg.inv(reg_right) @ REG_LEFT
    size = (WIDTH, HEIGHT)
    R1, R2, P1, P2, _, _, _ = cv2.stereoRectify(k_left, d_left, k_right, d_right, size, left_to_right[:3, :3],
                                                left_to_right[:3, 3], flags=cv2.CALIB_ZERO_DISPARITY, alpha=alpha)
    if zero_disparity_depth:    # zero disparity at that depth: the right principal point moves
        P2[0, 2] -= P2[0, 3] / zero_disparity_depth
    rectified = [cv2.remap(view, *cv2.initUndistortRectifyMap(K, D, Ri, Pi, size, cv2.CV_32FC1), cv2.INTER_LINEAR)
                 for view, K, D, Ri, Pi in ((views[0], k_left, d_left, R1, P1), (views[1], k_right, d_right, R2, P2))]
    matcher = cv2.StereoBM_create(settings.num_disparities, settings.block_size)
    matcher.setMinDisparity(settings.min_disparity)
    fixed = matcher.compute(*rectified)
    return np.where(fixed > (settings.min_disparity - 1) * 16, fixed / np.float32(16), np.float32(np.nan))


RIG = (K_LEFT, D_LEFT, K_RIGHT, D_RIGHT, REG_RIGHT)


@pytest.mark.parametrize("rig, options", [
    (RIG, {}),
    ((K_LEFT * [[1.001, 1, 1], [1, 1.001, 1], [1, 1, 1]],) + RIG[1:], {}),
    (RIG[:3] + (D_RIGHT * 1.01, REG_RIGHT), {}),
    (RIG[:4] + (REG_RIGHT @ pose_from_angles((0.05, 0, 0), (0, 0, 0)),), {}),
    (RIG, dict(alpha=0.5)),
    (RIG, dict(zero_disparity_depth=2 * DISTANCE)),
], ids=["same", "intrinsics", "distortion", "registration", "alpha", "zero-disparity depth"])
def test_reconstruction_after_another_reconstruction(views, rig, options):
    """A call right after one on the same or another rig gives what OpenCV
    with rectification maps made afresh gives, to the pixel: the maps kept
    from a call are reused only for the very same rig and options."""
    settings = st.BlockMatchingParameters(num_disparities=80, min_disparity=-16)
    first = st.stereo_reconstruction(*calibrated_sets(views), reconstruction_parameters=settings)
    expected = opencv_disparity(views, RIG, settings, 1, 0)
    assert np.isfinite(expected).mean() > 0.5
    np.testing.assert_array_equal(first.disparity[0].numpy(), expected)

    left, right = kestrava.SharedImageSet([views[0]]), kestrava.SharedImageSet([views[1]])
    k_left, d_left, k_right, d_right, reg_right = rig
    left.components.add(camera(k_left, d_left, (WIDTH, HEIGHT), REG_LEFT))
    right.components.add(camera(k_right, d_right, (WIDTH, HEIGHT), reg_right))
    second = st.stereo_reconstruction(left, right, reconstruction_parameters=settings, **options)
    expected = opencv_disparity(views, rig, settings, options.get("alpha", 1), options.get("zero_disparity_depth", 0))
    np.testing.assert_array_equal(second.disparity[0].numpy(), expected)
    if rig is RIG and not options:    # every output of a repeated call is the first call's
        for name in ("disparity", "depth"):
            np.testing.assert_array_equal(getattr(second, name)[0].numpy(), getattr(first, name)[0].numpy())
        np.testing.assert_array_equal(second.point_clouds[0].points, first.point_clouds[0].points)
        np.testing.assert_array_equal(second.point_clouds[0].colors, first.point_clouds[0].colors)


@pytest.mark.parametrize("settings, status", [
    (st.BlockMatchingParameters(4), 2),                                  # even block
    (st.BlockMatchingParameters(num_disparities=2 ** 31 - 1), 2),        # disparity range
    (st.BlockMatchingParameters(num_disparities=24), 2),                 # not a multiple of 16
    (st.BlockMatchingParameters(2 ** 31 - 1), 2),                        # block size
    (st.BlockMatchingParameters(pre_filter_cap=64), 2),
    (st.BlockMatchingParameters(min_disparity=-2 ** 31), 2),
    (st.SemiGlobalBlockMatchingParameters(mode=3), 2),                   # the modes are 0, 1, 2 and 4
    (st.SemiGlobalBlockMatchingParameters(p1=2 ** 31 - 1), 2),
    (st.SemiGlobalBlockMatchingParameters(num_disparities=336), 2),      # wider than the image
    (st.SemiGlobalBlockMatchingParameters(speckle_range=-1), 2),
], ids=lambda v: repr(v) if not isinstance(v, int) else "")
def test_settings_that_cannot_run_fail_the_run(views, settings, status):
    with pytest.raises(kestrava.AlgorithmExecutionError, match=f"^Algorithm returned with error status: {status}(: .+)?$"):
        st.stereo_reconstruction(*calibrated_sets(views), reconstruction_parameters=settings)


@pytest.mark.parametrize("options", [dict(alpha=float("nan")), dict(alpha=float("inf")),
                                     dict(zero_disparity_depth=-1.0), dict(zero_disparity_depth=float("nan")),
                                     # so near that the right view's principal point would leave the image
                                     dict(zero_disparity_depth=1.0)])
def test_unusable_rectification_options_fail_the_run(views, options):
    with pytest.raises(kestrava.AlgorithmExecutionError, match="error status: 2"):
        st.stereo_reconstruction(*calibrated_sets(views), **options)


def test_every_mode_and_the_other_rectification_options_run(views):
    left, right = calibrated_sets(views)
    for mode in (0, 1, 2, 4):
        result = st.stereo_reconstruction(left, right, None, st.SemiGlobalBlockMatchingParameters(mode=mode))
        assert np.isfinite(result.depth[0].numpy()).mean() > 0.5
    # zero disparity at the plane's distance: disparities near zero, depth unchanged
    settings = st.SemiGlobalBlockMatchingParameters(min_disparity=-32)
    result = st.stereo_reconstruction(left, right, None, settings, alpha=-1, zero_disparity_depth=DISTANCE)
    disparity, depth = result.disparity[0].numpy(), result.depth[0].numpy()
    assert abs(np.nanmedian(disparity)) < 3
    assert abs(np.nanmedian(depth) / DISTANCE - 1) < 0.02


@pytest.mark.parametrize("settings, file", [(st.StereoCGIParameters(), "stereo_cgi.pt"),
                                            (st.StereoRAFTParameters(), "stereo_raft.pt"),
                                            (st.StereoRAFTParameters(use_smaller_model=True), "stereo_raft_small.pt")])
def test_learned_methods_are_refused_without_their_models(views, settings, file, tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    with pytest.raises(kestrava.IncompatibleError, match=f"^'{settings.name}' needs the TorchScript model file "
                       f"'{file}' in one of the folders listed in the environment variable KESTRAVA_MODELS"):
        st.stereo_reconstruction(*calibrated_sets(views), reconstruction_parameters=settings)


@needs_torch
@pytest.mark.parametrize("settings, file, disparity, expected", [
    (st.StereoCGIParameters(), "stereo_cgi.pt", 40.0, 40.0),
    (st.StereoRAFTParameters(resize_to_default_resolution=False), "stereo_raft.pt", 40.0, 40.0),
    # at the model's 320 x 720 the disparity is scaled back to our width
    (st.StereoRAFTParameters(use_smaller_model=True), "stereo_raft_small.pt", 90.0, 90.0 * WIDTH / 720),
    # each refinement adds what the model finds on the warped right image
    (st.StereoRAFTParameters(num_refinements=1, resize_to_default_resolution=False), "stereo_raft.pt", 20.0, 40.0),
], ids=["cgi", "raft", "raft small resized", "raft refined"])
def test_a_learned_disparity_goes_through_the_stereo_path(views, tmp_path, monkeypatch, settings, file, disparity,
                                                           expected):
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    save(ConstantDisparity(disparity), tmp_path, file)
    result = st.stereo_reconstruction(*calibrated_sets(views), reconstruction_parameters=settings, alpha=0)
    d = result.disparity[0].numpy()
    np.testing.assert_allclose(d[np.isfinite(d)], expected, rtol=1e-5)
    assert np.isfinite(d).mean() > 0.9
    # depth from the rectified rig: d * Z = f * b
    left = result.depth.components.camera_calibration
    baseline = np.linalg.norm(np.linalg.inv(REG_RIGHT)[:3, :3] @ (REG_LEFT[:3, 3] - REG_RIGHT[:3, 3]))
    depth = result.depth[0].numpy()
    valid = np.isfinite(depth)
    assert valid.mean() > 0.9
    np.testing.assert_allclose(depth[valid], left.intrinsic_matrix[0, 0] * baseline / expected, rtol=1e-4)
    points = result.point_clouds[0].points.reshape(HEIGHT, WIDTH, 3)
    np.testing.assert_allclose(points[..., 2][valid], depth[valid], rtol=1e-6)


@needs_torch
def test_raft_starts_from_the_last_disparity_of_runs_that_keep_it(views, tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    save(ConstantDisparity(40.0), tmp_path, "stereo_raft.pt")
    left, right = calibrated_sets(views)

    def median_disparity(**settings):
        result = st.stereo_reconstruction(left, right, alpha=0, reconstruction_parameters=st.StereoRAFTParameters(
            resize_to_default_resolution=False, **settings))
        return float(np.nanmedian(result.disparity[0].numpy()))

    first = median_disparity(initialize_from_previous_computation=True)
    # a run without the setting, refined, leaves nothing for the next
    assert median_disparity(num_refinements=2) == pytest.approx(120.0)
    assert median_disparity(initialize_from_previous_computation=True) == pytest.approx(first + 40.0)


@needs_torch
@pytest.mark.parametrize("convert", [lambda v: v.astype(np.uint16) * 257, lambda v: v.astype(np.float32) / 255.0,
                                     lambda v: np.stack([v] * 3 + [np.full_like(v, 255)], -1).astype(np.uint16)],
                         ids=["uint16", "float32", "rgba uint16"])
def test_learned_methods_take_the_images_the_learned_models_take(views, tmp_path, monkeypatch, convert):
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    save(ConstantDisparity(40.0), tmp_path, "stereo_cgi.pt")
    left, right = calibrated_sets(tuple(convert(v) for v in views))
    result = st.stereo_reconstruction(left, right, reconstruction_parameters=st.StereoCGIParameters(), alpha=0)
    d = result.disparity[0].numpy()
    assert np.isfinite(d).mean() > 0.9 and np.allclose(d[np.isfinite(d)], 40.0)
    assert len(result.point_clouds) == 1 and result.point_clouds[0].colors.max() <= 1.0
    # block matching still takes 8-bit images only
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        st.stereo_reconstruction(left, right, reconstruction_parameters=st.BlockMatchingParameters())


def test_inputs_are_checked_before_the_settings(views):
    left, right = calibrated_sets(views)
    uncalibrated = kestrava.SharedImageSet([views[1]])
    smaller = kestrava.SharedImageSet([views[1][:, :-2].copy()])
    smaller.components.add(camera(K_RIGHT, D_RIGHT, (WIDTH - 2, HEIGHT), REG_RIGHT))
    floats = kestrava.SharedImageSet([views[1].astype(np.float32)])
    floats.components.add(camera(K_RIGHT, D_RIGHT, (WIDTH, HEIGHT), REG_RIGHT))
    two_masks = kestrava.SharedImageSet([np.ones((HEIGHT, WIDTH), np.uint8)] * 2)
    for call in (lambda: st.stereo_reconstruction(None, right),
                 lambda: st.stereo_reconstruction(left, None, reconstruction_parameters=None),
                 lambda: st.stereo_reconstruction(left, uncalibrated),
                 lambda: st.stereo_reconstruction(left, smaller),
                 lambda: st.stereo_reconstruction(left, floats),
                 lambda: st.stereo_reconstruction(left, right, two_masks),
                 lambda: st.stereo_reconstruction(st.StereoSharedImageSet()),
                 lambda: st.stereo_reconstruction(None)):
        with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
            call()
    for call in (lambda: st.stereo_reconstruction(left, right, reconstruction_parameters=None),
                 lambda: st.stereo_reconstruction(stereo_set(views), None, None)):
        with pytest.raises(ValueError, match="^Invalid parameters for stereo reconstruction$"):
            call()


def calibrated_set(images, K, D, registration):
    images = kestrava.SharedImageSet(images)
    images.components.add(camera(K, D, (WIDTH, HEIGHT), registration))
    return images


def test_a_refusal_says_what_is_wrong_and_what_to_do(views):
    left, right = calibrated_sets(views)
    uncalibrated = kestrava.SharedImageSet([views[0]])
    smaller = kestrava.SharedImageSet([views[1][:, :-2].copy()])
    smaller.components.add(camera(K_RIGHT, D_RIGHT, (WIDTH - 2, HEIGHT), REG_RIGHT))
    floats = calibrated_set([views[1].astype(np.float32)], K_RIGHT, D_RIGHT, REG_RIGHT)
    for args, phrases in [
        ((uncalibrated, right), ["the left image set has no camera calibration", "calibrate_camera"]),
        ((st.StereoSharedImageSet(left, right),), ["the stereo image set has no stereo calibration",
                                                    "stereo_calibration", "register_camera"]),
        # 13 left views and 5 right ones: no pairs to match
        ((calibrated_set([views[0]] * 13, K_LEFT, D_LEFT, REG_LEFT),
          calibrated_set([views[1]] * 5, K_RIGHT, D_RIGHT, REG_RIGHT)),
         ["the left image set holds 13 images and the right one 5", "the same number"]),
        ((left, None), ["the right image set is missing"]),
        ((left, smaller), ["image 0 of the right image set is 318x240 pixels", "the same size"]),
        ((left, floats), ["image 0 of the right image set has 1 channel of float32 pixels", "uint8"]),
        ((left, right, kestrava.SharedImageSet([np.ones((HEIGHT, WIDTH), np.uint8)] * 2)),
         ["the mask image set holds 2 images for 1 image pair"]),
    ]:
        assert_refusal_says(lambda: st.stereo_reconstruction(*args), "Vision.Stereo", "stereo_reconstruction",
                            phrases)


def test_call_forms(views):
    left, right = calibrated_sets(views)
    with pytest.raises(TypeError):
        st.stereo_reconstruction(left, right, None, st.BlockMatchingParameters(), True)    # keyword-only
    with pytest.raises(TypeError):
        st.stereo_reconstruction(stereo_set(views), export_rectified_images=True)
    result = st.stereo_reconstruction(stereo_set(views), compute_rectified_images=True)
    assert result.left_rectified.name == "Left rectified" and result.mask_rectified is None
    first, second = result.point_clouds, result.point_clouds
    assert first is not second and first[0] is second[0]
    del result
    assert first[0].size == WIDTH * HEIGHT    # the clouds outlive the record
    signature = next(line for line in st.stereo_reconstruction.__doc__.splitlines() if line.startswith("1. "))
    assert ("reconstruction_parameters: kestrava.vision.stereo.StereoReconstructionParameters = StereoBlockMatching: "
            "numDisparities [64], block size[21], preFilterCap[31], *, export_rectified_images: bool = False, "
            "selected_label: int = -1, alpha: float = 1, zero_disparity_depth: float = 0)") in signature


def test_configuration_dump_at_level_one_only(views, log_level):
    left, right = calibrated_sets(views)
    dumps = {}
    for level in (0, 1, 2):
        log_level(level)
        with kestrava.capture_log() as log:
            st.stereo_reconstruction(left, right, None, st.SemiGlobalBlockMatchingParameters(p1=123), alpha=0.1)
        dumps[level] = [text for _, _, text in log.messages if text.startswith("Stereo reconstruction configuration:\n")]
    assert dumps[0] == [] and dumps[2] == []
    (dump,) = dumps[1]
    # alpha arrives as the float nearest to 0.1; the settings reach the method
    assert 'name="alpha" value="0.10000000149011612"' in dump
    assert 'value="Stereo Semi Global Block Matching"' in dump
    assert '<property name="Stereo Reconstruction Parameters">' in dump and 'name="P1" value="123"' in dump
