"""Module-level image functions: sharpness, thresholding fiducials, undistortion."""
import math
import subprocess
import sys
import threading

import cv2
import numpy as np
import pytest

import kestrava
from kestrava import vision
from page_faults import measures_glibc_allocator, run_fresh
from refusals import assert_refusal_says

RNG = np.random.default_rng(7)


def textured_image(height=120, width=160):
    """Random blocks with sharp edges, a little sensor noise."""
    blocks = RNG.integers(30, 225, size=(height // 8, width // 8)).astype(np.float32)
    image = cv2.resize(blocks, (width, height), interpolation=cv2.INTER_NEAREST)
    return np.clip(image + RNG.normal(0, 2, image.shape), 0, 255).astype(np.uint8)


# ---------------------------------------------------------------- sharpness

def test_sharpness_orders_a_blur_series():
    sharp = textured_image()
    series = [sharp] + [cv2.GaussianBlur(sharp, (0, 0), sigma) for sigma in (0.8, 1.5, 3.0, 6.0)]
    # colour and JPEG as a camera would deliver them
    series = [cv2.cvtColor(cv2.imdecode(cv2.imencode(".jpg", s, [cv2.IMWRITE_JPEG_QUALITY, 90])[1], 0),
                           cv2.COLOR_GRAY2RGB) for s in series]
    coefficients = vision.estimate_image_sharpness(kestrava.SharedImageSet(np.stack(series)))
    assert len(coefficients) == len(series)
    assert all(0.0 <= c <= 1.0 for c in coefficients)
    assert coefficients == sorted(coefficients) and coefficients[0] < 0.3 < 0.6 < coefficients[-1]


def test_sharpness_of_a_flat_image_is_the_worst():
    assert vision.estimate_image_sharpness(kestrava.SharedImageSet(np.full((1, 20, 20), 7, np.uint8))) == [1.0]


@pytest.mark.parametrize("half_size", [0, -3, 10_000, 2**31 - 1])
def test_sharpness_refuses_impossible_kernels_at_run(half_size):
    images = kestrava.SharedImageSet(textured_image()[None])
    with pytest.raises(kestrava.AlgorithmExecutionError, match="Algorithm returned with error status: "):
        vision.estimate_image_sharpness(images, half_size)


# ---------------------------------------------------------------- fiducials

FIDUCIAL_CENTRES = [(20.3, 30.7), (75.5, 40.25), (120.8, 90.1), (40.05, 100.45)]


def infrared_image(centres, height=128, width=160, sigma=1.8, peak=220.0):
    """Gaussian spots on a dim background that brightens to one side."""
    y, x = np.mgrid[0:height, 0:width]
    image = 10.0 + 25.0 * x / width
    for cx, cy in centres:
        image = image + peak * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * sigma**2))
    return np.clip(image + RNG.normal(0, 0.5, image.shape), 0, 255).astype(np.float32)


def spot_image_set():
    first = infrared_image(FIDUCIAL_CENTRES)
    second = infrared_image(FIDUCIAL_CENTRES[:2])
    return kestrava.SharedImageSet(np.stack([first, second]))


def nearest_errors(found, expected):
    found = np.array([np.ravel(f) for f in found])
    return [np.min(np.linalg.norm(found - np.array(e), axis=1)) for e in expected]


def test_fiducials_are_found_at_their_centres():
    fiducials, cc_images = vision.extract_thresholding_fiducials(spot_image_set(), threshold=0.4)
    assert [len(f) for f in fiducials] == [4, 2]
    assert max(nearest_errors(fiducials[0], FIDUCIAL_CENTRES)) < 0.1
    assert max(nearest_errors(fiducials[1], FIDUCIAL_CENTRES[:2])) < 0.1
    assert cc_images is None


def test_fiducials_with_the_blob_detector():
    fiducials, _ = vision.extract_thresholding_fiducials(spot_image_set(), use_blob_detector=True)
    assert max(nearest_errors(fiducials[0], FIDUCIAL_CENTRES)) < 0.5


def test_connected_component_images_number_the_fiducials():
    fiducials, cc_images = vision.extract_thresholding_fiducials(spot_image_set(), threshold=0.4,
                                                                  export_cc_images=True)
    assert isinstance(cc_images, kestrava.SharedImageSet) and len(cc_images) == 2
    labels = cc_images[0].numpy()
    assert labels.max() == len(fiducials[0])
    for number, position in enumerate(fiducials[0], start=1):
        ys, xs = np.nonzero(labels == number)
        assert abs(xs.mean() - position[0]) < 1.0 and abs(ys.mean() - position[1]) < 1.0


@pytest.mark.parametrize("given, used", [(1.5, 1.0), (-0.2, 0.0), (math.nan, 0.0), (7, 1.0)])
def test_fiducial_thresholds_outside_the_range_run_with_the_nearest_bound(given, used):
    images = spot_image_set()
    expected = vision.extract_thresholding_fiducials(images, threshold=used)[0]
    got = vision.extract_thresholding_fiducials(images, threshold=given)[0]
    assert [len(f) for f in got] == [len(f) for f in expected]


def test_negative_minimum_blob_size_runs_as_zero():
    images = spot_image_set()
    assert ([len(f) for f in vision.extract_thresholding_fiducials(images, min_blob_size=-5)[0]]
            == [len(f) for f in vision.extract_thresholding_fiducials(images, min_blob_size=0)[0]])


# ---------------------------------------------------------------- undistortion

K = np.array([[210.0, 0, 161.3], [0, 205.0, 118.9], [0, 0, 1]])
DISTORTION = np.array([-0.28, 0.09, 0.0015, -0.001, -0.012])
SIZE = (320, 240)


def board_image(square=20):
    """The undistorted view: a 12 x 8 chessboard in a white margin, slightly blurred."""
    y, x = np.mgrid[0:SIZE[1], 0:SIZE[0]]
    left, top = (SIZE[0] - 12 * square) // 2, (SIZE[1] - 8 * square) // 2
    inside = (x >= left) & (x < left + 12 * square) & (y >= top) & (y < top + 8 * square)
    dark = ((x - left) // square + (y - top) // square) % 2 == 0
    board = np.where(inside & dark, 30, 230).astype(np.float32)
    return cv2.GaussianBlur(board, (0, 0), 0.7)


def distorted(image):
    """What the distorting lens shows of `image` (each distorted pixel looks up its undistorted source)."""
    y, x = np.mgrid[0:SIZE[1], 0:SIZE[0]].astype(np.float32)
    points = np.stack([x.ravel(), y.ravel()], axis=1)[:, None, :]
    ideal = cv2.undistortPoints(points, K, DISTORTION, P=K).reshape(SIZE[1], SIZE[0], 2)
    return cv2.remap(image, ideal[..., 0], ideal[..., 1], cv2.INTER_LINEAR)


def calibrated_set(image, size=SIZE):
    images = kestrava.SharedImageSet(image[None])
    calibration = vision.CameraCalibrationDataComponent()
    calibration.intrinsic_matrix = K
    calibration.distortion = DISTORTION
    calibration.image_size = np.array(size)
    images.components.add(calibration)
    return images


def corners(image):
    grey = np.clip(image, 0, 255).astype(np.uint8)
    found, points = cv2.findChessboardCorners(grey, (11, 7))
    assert found
    return cv2.cornerSubPix(grey, points, (5, 5), (-1, -1),
                            (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_MAX_ITER, 50, 1e-4)).reshape(-1, 2)


@pytest.mark.parametrize("in_place", [False, True])
def test_undistortion_matches_the_undistorted_rendering(in_place):
    truth = board_image()
    images = calibrated_set(distorted(truth))
    result = vision.undistort_images(images, in_place=in_place)
    assert (result is images) == in_place
    undistorted = result[0].numpy()
    assert np.max(np.linalg.norm(corners(undistorted) - corners(truth), axis=1)) < 0.5
    # the calibration now describes distortion-free images
    np.testing.assert_array_equal(result.components.camera_calibration.distortion, np.zeros(5))
    if not in_place:
        np.testing.assert_array_equal(images.components.camera_calibration.distortion, DISTORTION)


@pytest.mark.parametrize("mode", list(kestrava.InterpolationMode.__members__.values()))
def test_undistortion_keeps_type_and_channels(mode):
    colour = np.dstack([board_image()] * 3).astype(np.uint16)
    result = vision.undistort_images(calibrated_set(colour), interpolation_mode=mode)
    out = result[0].numpy()
    assert out.dtype == np.uint16 and out.shape == colour.shape


OPENCV_INTERPOLATION = {kestrava.InterpolationMode.NEAREST: cv2.INTER_NEAREST,
                        kestrava.InterpolationMode.LINEAR: cv2.INTER_LINEAR,
                        kestrava.InterpolationMode.CUBIC: cv2.INTER_CUBIC}


def opencv_undistorted(image, calibration, mode):
    """The undistorted image from maps made afresh by OpenCV."""
    K, distortion = calibration["K"], calibration["distortion"]
    size = image.shape[1], image.shape[0]
    map_x, map_y = cv2.initUndistortRectifyMap(K, distortion, None, K, size, cv2.CV_32FC1)
    return cv2.remap(image, map_x, map_y, OPENCV_INTERPOLATION[mode], borderMode=cv2.BORDER_CONSTANT, borderValue=0)


def undistorted(image, calibration, mode, in_place=False):
    images = kestrava.SharedImageSet(image[None])
    component = vision.CameraCalibrationDataComponent()
    component.intrinsic_matrix, component.distortion = calibration["K"], calibration["distortion"]
    component.image_size = np.array([image.shape[1], image.shape[0]])
    images.components.add(component)
    result = vision.undistort_images(images, interpolation_mode=mode, in_place=in_place)
    return result[0].numpy()


BOARD = distorted(board_image()).astype(np.uint8)
CALIBRATION = dict(K=K, distortion=DISTORTION)
LINEAR = kestrava.InterpolationMode.LINEAR


@pytest.mark.parametrize("image, calibration, mode", [
    (BOARD, CALIBRATION, LINEAR),                                               # the same again
    (BOARD, dict(K=K * [[1, 1, 1.0001], [1, 1, 1], [1, 1, 1]], distortion=DISTORTION), LINEAR),
    (BOARD, dict(K=K, distortion=DISTORTION * [1, 1, 1, 1, 1.001]), LINEAR),
    (BOARD, CALIBRATION, kestrava.InterpolationMode.NEAREST),
    (BOARD, CALIBRATION, kestrava.InterpolationMode.CUBIC),
    (BOARD[:-16, :-32].copy(), CALIBRATION, LINEAR),                            # another image size
    (np.dstack([BOARD] * 3).astype(np.uint16) * 200, CALIBRATION, LINEAR),     # another pixel type
], ids=["same", "intrinsics", "distortion", "nearest", "cubic", "size", "type"])
def test_undistortion_after_another_undistortion(image, calibration, mode):
    """A call right after one with the same or another camera gives what maps
    made afresh give, to the pixel: kept maps are reused only for the very
    same camera and image size."""
    for in_place in (False, True):
        first = undistorted(BOARD, CALIBRATION, LINEAR, in_place)
        np.testing.assert_array_equal(first, opencv_undistorted(BOARD, CALIBRATION, LINEAR))
        second = undistorted(image, calibration, mode, in_place)
        np.testing.assert_array_equal(second, opencv_undistorted(image, calibration, mode))


def test_undistortion_of_many_cameras_from_several_threads():
    """Threads undistorting with more cameras than are kept, alternating: every
    result is the one of its own camera."""
    cameras = [dict(K=K * [[1 + 0.01 * i, 1, 1], [1, 1 + 0.01 * i, 1], [1, 1, 1]],
                    distortion=DISTORTION * (1 - 0.05 * i)) for i in range(6)]
    expected = [opencv_undistorted(BOARD, c, LINEAR) for c in cameras]
    failures = []

    def work(offset):
        for round in range(12):
            i = (offset + round) % len(cameras)
            if not np.array_equal(undistorted(BOARD, cameras[i], LINEAR), expected[i]):
                failures.append((offset, round))

    threads = [threading.Thread(target=work, args=(offset,)) for offset in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def calibration_without_distortion_mismatch():
    return calibrated_set(board_image(), size=(SIZE[0] * 2, SIZE[1] * 2))


@pytest.mark.parametrize("make_images", [
    lambda: kestrava.SharedImageSet(board_image()[None]),  # no calibration
    calibration_without_distortion_mismatch,                # calibrated for another size
], ids=["uncalibrated", "other-size"])
def test_undistortion_refuses_unusable_calibrations(make_images):
    images = make_images()
    before = images[0].numpy().copy()
    with pytest.raises(kestrava.AlgorithmExecutionError, match="Algorithm returned with error status: "):
        vision.undistort_images(images, in_place=True)
    np.testing.assert_array_equal(images[0].numpy(), before)


_UNDISTORT_OF_SIZE = """
import sys
import numpy as np
import kestrava
from kestrava import vision

width, height = int(sys.argv[1]), int(sys.argv[2])
# one 8-bit image of that size (zeros from a broadcast: only the image's own buffer is memory)
images = kestrava.SharedImageSet(np.broadcast_to(np.uint8(0), (1, height, width)))
component = vision.CameraCalibrationDataComponent()
component.intrinsic_matrix = np.array([[0.7 * width, 0, width / 2], [0, 0.7 * width, height / 2], [0, 0, 1]])
component.distortion = np.array([-0.28, 0.09, 0.0015, -0.001, -0.012])
component.image_size = np.array([width, height])
images.components.add(component)
try:
    vision.undistort_images(images)
    print("undistorted")
except kestrava.AlgorithmExecutionError as e:
    print(e)
"""


@pytest.mark.parametrize("width, height", [(46341, 46341), (32767, 2), (3, 40000)])
def test_images_too_large_to_remap_are_refused_and_the_interpreter_survives(width, height):
    # OpenCV remaps images of sides below 32767 pixels alone. A 46341 x 46341
    # image (2.1 GB) has more pixels than an int counts: maps sized by that
    # count were given a few bytes and written 17 GB, a segmentation fault.
    # In a process of its own, so that the suite survives such a crash.
    run = subprocess.run([sys.executable, "-c", _UNDISTORT_OF_SIZE, str(width), str(height)], capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, (run.returncode, run.stderr)
    assert run.stdout.startswith("Algorithm returned with error status: 2: "), run.stdout
    assert f"images of {width}x{height} pixels cannot be remapped" in run.stdout, run.stdout


# ---------------------------------------------------------------- all three

@pytest.mark.parametrize("function", ["estimate_image_sharpness", "extract_thresholding_fiducials",
                                      "undistort_images"])
@pytest.mark.parametrize("images, phrase", [
    (lambda: None, "the image set is missing"),
    (kestrava.SharedImageSet, "the image set holds no images"),
    (lambda: kestrava.SharedImageSet([np.zeros((4, 6, 5), np.uint8)]), "image 0 is a 6x4 image of 5 channels"),
], ids=["none", "empty", "five-channels"])
def test_unusable_image_sets_are_refused(function, images, phrase):
    assert_refusal_says(lambda: getattr(vision, function)(images()), "Vision.Imaging", function,
                        [phrase, "2D images with 1 to 4 channels"])


def test_defaults_come_from_the_host():
    assert "blur_kernel_half_size: int = 4" in vision.estimate_image_sharpness.__doc__
    assert "interpolation_mode: kestrava.InterpolationMode = <InterpolationMode.LINEAR: 1>" in \
        vision.undistort_images.__doc__
    with pytest.raises(TypeError):
        vision.undistort_images(calibrated_set(board_image()), interpolation_mode=None)


# ---------------------------------------------------------------- scratch kept between calls


def blur_annoyance(image, half_size):
    """The sharpness measure written with whole-image operations: the share
    of the neighbour differences the re-blur keeps, the worse axis."""
    grey = image.astype(np.float32)
    length = 2 * half_size + 1
    worst = 0.0
    for axis, kernel in ((0, (1, length)), (1, (length, 1))):
        if grey.shape[axis] < 2:
            continue
        blurred = cv2.blur(grey, kernel)
        difference = np.abs(np.diff(grey, axis=axis))
        lost = np.maximum(difference - np.abs(np.diff(blurred, axis=axis)), 0)
        total = difference.sum(dtype=np.float64)
        worst = max(worst, 1.0 if total <= 0 else min(max((total - lost.sum(dtype=np.float64)) / total, 0), 1))
    return worst if grey.size > 1 else 1.0


@pytest.mark.parametrize("shape, dtype, half_size", [
    ((1080, 1920), np.uint8, 4),
    ((37, 53), np.uint16, 2),
    ((1, 300), np.float32, 5),
    ((300, 1), np.uint8, 5),
])
def test_sharpness_is_the_blur_annoyance_of_the_image(shape, dtype, half_size):
    image = cv2.resize(textured_image(), shape[::-1], interpolation=cv2.INTER_LINEAR).reshape(shape).astype(dtype)
    found, = vision.estimate_image_sharpness(kestrava.SharedImageSet(image[None]), half_size)
    assert found == pytest.approx(blur_annoyance(image, half_size), abs=1e-9)


_REPEATED_CALL_FAULTS = """
import cv2
import numpy as np
import kestrava
from kestrava import vision

rng = np.random.default_rng(7)
blocks = rng.integers(30, 225, size=(15, 20)).astype(np.float32)
image = cv2.resize(blocks, (3840, 2160), interpolation=cv2.INTER_NEAREST).astype(np.uint8)
sets = []
for i in range(10):
    images = kestrava.SharedImageSet(image[None])
    component = vision.CameraCalibrationDataComponent()
    component.intrinsic_matrix = np.array([[3000.0 + i, 0, 1921.5], [0, 3000.0, 1078.5], [0, 0, 1]])
    component.distortion = np.array([-0.28, 0.09, 0.0015, -0.001, -0.012])
    component.image_size = np.array([3840, 2160])
    images.components.add(component)
    sets.append(images)

result_pages = -(-3840 * 2160 // 4096)
results = []
sharpness = lambda: vision.estimate_image_sharpness(sets[0])
undistortion = lambda images: lambda: results.append(vision.undistort_images(images))
sharpness()
for images in sets[:5]:
    undistortion(images)()
    results.clear()
faults = [faults_of(sharpness) for _ in range(3)]
for images in sets[5:]:
    # the result's image is memory of its own: each of its pages faults
    faults.append(faults_of(undistortion(images)) - result_pages)
    results.clear()
print(*faults)
"""


@measures_glibc_allocator
def test_repeated_calls_do_not_fault_their_scratch_in_again():
    """4K sharpness, and undistortions each with a camera not seen before
    (once the kept maps are at their limit): their temporaries and maps (over
    80 MB a call) come from memory that earlier calls gave back, not from
    pages touched afresh (more than 20000 of them). Kept maps that took
    their memory from the calls' scratch left the next call to map its own
    afresh."""
    faults = [int(f) for f in run_fresh(_REPEATED_CALL_FAULTS)]
    assert max(faults) < 300, faults
