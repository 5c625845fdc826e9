"""kestrava.vision.monocular_depth: the method classes, estimate_depth's checks,
and (with a stand-in for the learned model, which this build cannot run) its
outputs, warnings and the point clouds made from the depth."""
import numpy as np
import pytest

import kestrava
from kestrava import vision
from refusals import assert_refusal_says
from stereo_scene import camera, pose_from_angles
from torch_models import ConstantDisparity, EchoDepth, PixelDepth, needs_torch, save

md = vision.monocular_depth

try:
    import _vision_test_support as support
except ImportError:  # pragma: no cover - built with the tests
    support = None

METHOD = "Depth Anything V2 Small"
WIDTH, HEIGHT = 40, 30
K = np.array([[50.0, 0, 19.5], [0, 52, 14.5], [0, 0, 1]])
REGISTRATION = pose_from_angles((3, -4, 5), (10, 20, 30))


def rgb_images(count=1, calibrated=False):
    rng = np.random.default_rng(count)
    images = kestrava.SharedImageSet([rng.integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8) for _ in range(count)])
    if calibrated:
        images.components.add(camera(K, registration=REGISTRATION))
    return images


def test_module_and_classes():
    import kestrava.vision.monocular_depth as by_import
    assert by_import is md
    assert md.__doc__.startswith("Provides tools for monocular depth estimation from single images")
    assert md.MonocularDepthEstimation.__doc__ == "Base class for monocular depth estimation algorithms."
    parameters = md.DepthAnythingParameters()
    assert isinstance(parameters, md.MonocularDepthEstimation)
    assert parameters.name == METHOD
    assert repr(parameters) == "kestrava.vision.monocular_depth.DepthAnythingParameters()"
    assert md.DepthAnythingParameters.__init__.__doc__.splitlines()[-1].startswith("Depth Anything V2 Small is a")
    assert ("depth_estimation_parameters: kestrava.vision.monocular_depth.MonocularDepthEstimation = "
            "kestrava.vision.monocular_depth.DepthAnythingParameters(), *, export_point_clouds: bool = True)"
            in md.estimate_depth.__doc__.splitlines()[0])
    for make in (md.MonocularDepthEstimation, md.MonocularDepthEstimationResult):
        with pytest.raises(TypeError):
            make()


def test_inputs_are_checked_before_the_model_is_refused(tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    two_channels = kestrava.SharedImageSet([np.zeros((HEIGHT, WIDTH, 2), np.uint8)])
    doubles = kestrava.SharedImageSet([np.zeros((HEIGHT, WIDTH, 3), np.float64)])
    for call in (lambda: md.estimate_depth(None), lambda: md.estimate_depth(None, None),
                 lambda: md.estimate_depth(two_channels), lambda: md.estimate_depth(doubles),
                 lambda: md.estimate_depth(kestrava.SharedImageSet())):
        with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
            call()
    with pytest.raises(ValueError, match="^Invalid parameters for monocular depth estimation$"):
        md.estimate_depth(rgb_images(), None)
    with pytest.raises(TypeError):
        md.estimate_depth(rgb_images(), md.DepthAnythingParameters(), False)    # keyword-only
    with pytest.raises(kestrava.IncompatibleError, match="^'Depth Anything V2 Small' needs the TorchScript model file "
                       "'depth_anything_v2_small.pt' in one of the folders listed in the environment variable "
                       "KESTRAVA_MODELS"):
        md.estimate_depth(rgb_images(), export_point_clouds=False)


@pytest.mark.parametrize("images, phrases", [
    (kestrava.SharedImageSet, ["the image set holds no images", "pass one or more 2D images with 1 (grey), 3 (RGB)"]),
    (lambda: kestrava.SharedImageSet([np.zeros((HEIGHT, WIDTH, 3), np.float64)]),
     [f"image 0 is a {WIDTH}x{HEIGHT} image of 3 channels of float64 values", "float32 values"]),
], ids=["empty-set", "float64"])
def test_a_refusal_logs_what_is_wrong_and_what_to_pass(images, phrases):
    assert_refusal_says(lambda: md.estimate_depth(images()), "Vision.MonocularDepth", "estimate_depth", phrases)


# ------------------------------------------------------------------ with a TorchScript model

@needs_torch
def test_a_torchscript_depth_model_gives_depth_images_and_clouds(tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    save(PixelDepth(), tmp_path, "depth_anything_v2_small.pt")
    images = rgb_images(2, calibrated=True)
    result = md.estimate_depth(images)
    u, v = np.meshgrid(np.arange(WIDTH), np.arange(HEIGHT))
    depth = 100.0 + u + 2.0 * v
    assert len(result.depth_images) == 2
    for image in result.depth_images:
        np.testing.assert_array_equal(image.numpy(), depth.astype(np.float32))
    expected = np.stack([(u - K[0, 2]) / K[0, 0], (v - K[1, 2]) / K[1, 1], np.ones_like(u, float)], -1) * depth[..., None]
    for cloud, image in zip(result.point_clouds, images):
        np.testing.assert_allclose(cloud.points, expected.reshape(-1, 3), rtol=1e-6)
        np.testing.assert_allclose(cloud.colors, image.numpy().reshape(-1, 3) / 255.0)
        np.testing.assert_allclose(cloud.matrix, REGISTRATION)
    # without a calibration: depth only
    assert md.estimate_depth(rgb_images(1)).point_clouds == []


@needs_torch
@pytest.mark.parametrize("kind, make", [
    ("grey", lambda g: g),
    ("rgba", lambda g: np.stack([g // 2, g, 255 - g, np.full_like(g, 7)], -1)),
    ("grey uint16", lambda g: g.astype(np.uint16) * 257),
    ("rgb float32", lambda g: np.stack([g, g, g], -1).astype(np.float32) / 255.0 + 3.0),
])
def test_images_reach_the_depth_model_as_rgb_of_0_to_255(tmp_path, monkeypatch, kind, make):
    # the model's depth is the green channel it sees
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    save(EchoDepth(), tmp_path, "depth_anything_v2_small.pt")
    grey = np.random.default_rng(5).integers(0, 256, (HEIGHT, WIDTH)).astype(np.uint8)
    grey[0, 0], grey[0, 1] = 0, 255
    images = kestrava.SharedImageSet([make(grey)])
    images.components.add(camera(K, registration=REGISTRATION))
    result = md.estimate_depth(images)
    np.testing.assert_allclose(result.depth_images[0].numpy(), grey, atol=1e-3)
    # the points take their colours from what the model saw
    colours = result.point_clouds[0].colors.reshape(HEIGHT, WIDTH, 3)
    np.testing.assert_allclose(colours[..., 1], grey / 255.0, atol=1e-6)


@needs_torch
@pytest.mark.parametrize("model, reason", [
    (ConstantDisparity(3.0), "forward() is missing value for argument 'right'"),
    (None, "depth_anything_v2_small.pt is not a TorchScript module that can be loaded"),
], ids=["two inputs", "not a model"])
def test_a_depth_model_that_fails_fails_the_run(tmp_path, monkeypatch, model, reason):
    monkeypatch.setenv("KESTRAVA_MODELS", str(tmp_path))
    if model is None:
        (tmp_path / "depth_anything_v2_small.pt").write_bytes(b"\x00" * 64)
    else:
        save(model, tmp_path, "depth_anything_v2_small.pt")
    with kestrava.capture_log() as log:
        with pytest.raises(kestrava.AlgorithmExecutionError, match="error status: 1(: .+)?$"):
            md.estimate_depth(rgb_images(1))
    assert any(level == 3 and reason in text for level, _, text in log.messages), log.messages


# ------------------------------------------------------------------ with a stand-in model

needs_support = pytest.mark.skipif(support is None, reason="the test support extension is not built")


@pytest.fixture()
def model():
    """Installs a model of constant depth giving `count` images (-1: one per image)."""
    def install(depth, count=-1):
        support.install_stand_in_depth_runner(METHOD, depth, count)
    yield install
    support.remove_depth_runner(METHOD)


def warnings_of(log):
    return [text for level, _, text in log.messages if level == 3]


@needs_support
def test_point_clouds_back_project_the_depth(model):
    model(500.0)
    images = rgb_images(2, calibrated=True)
    result = md.estimate_depth(images)
    assert result.depth_images.name == "Depth" and len(result.depth_images) == 2
    np.testing.assert_array_equal(result.depth_images[1].numpy(), np.full((HEIGHT, WIDTH), 500.0, np.float32))
    clouds = result.point_clouds
    assert len(clouds) == 2 and clouds is not result.point_clouds and clouds[0] is result.point_clouds[0]
    u, v = np.meshgrid(np.arange(WIDTH), np.arange(HEIGHT))
    expected = np.stack([(u - K[0, 2]) / K[0, 0], (v - K[1, 2]) / K[1, 1], np.ones_like(u, float)], -1) * 500.0
    for cloud, image in zip(clouds, images):
        assert (cloud.width, cloud.height) == (WIDTH, HEIGHT)
        np.testing.assert_allclose(cloud.points, expected.reshape(-1, 3), atol=1e-9)
        np.testing.assert_allclose(cloud.colors, image.numpy().reshape(-1, 3) / 255.0)
        np.testing.assert_allclose(cloud.matrix, REGISTRATION)
    del result
    assert clouds[1].size == WIDTH * HEIGHT    # the clouds outlive the record


@needs_support
@pytest.mark.parametrize("calibrated, export", [(False, True), (True, False)])
def test_no_point_clouds_without_calibration_or_export(model, log_level, calibrated, export):
    model(2.5)
    log_level(2)
    with kestrava.capture_log() as log:
        result = md.estimate_depth(rgb_images(3, calibrated), export_point_clouds=export)
    assert len(result.depth_images) == 3 and result.point_clouds == []
    assert warnings_of(log) == []


@needs_support
def test_count_mismatches_are_only_reported(model, log_level):
    model(1.0, count=2)
    log_level(3)
    with kestrava.capture_log() as log:
        result = md.estimate_depth(rgb_images(3, calibrated=True))
    assert len(result.depth_images) == 2 and len(result.point_clouds) == 2
    assert warnings_of(log) == ["Mismatch: result depth images [2] vs input images [3]",
                                "Mismatch: result point cloud [2] vs input images [3]"]


@needs_support
def test_configuration_dump_at_level_one_only(model, log_level):
    model(1.0)
    dumps = {}
    for level in (0, 1, 2):
        log_level(level)
        with kestrava.capture_log() as log:
            md.estimate_depth(rgb_images(), export_point_clouds=False)
        dumps[level] = [text for _, _, text in log.messages if text.startswith("Depth estimation configuration:\n")]
    assert dumps[0] == [] and dumps[2] == []
    (dump,) = dumps[1]
    assert 'name="exportPointClouds" value="0"' in dump and f'value="{METHOD}"' in dump
    assert '<property name="Depth Estimation Parameters"' in dump
