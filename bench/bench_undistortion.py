"""Undistortion of a video stream's frames: kestrava.vision.undistort_images
against cv2.remap with maps made once, as a user of OpenCV undistorts a stream
(cv2.initUndistortRectifyMap outside the loop), at 640x480, 1280x720 and
1920x1080, grey and colour.

Both sides are timed on their second and later calls with the same camera
and image size (the module keeps the maps of the last cameras it saw). The
undistorted pixels of both must be the same before timing.

Then the first call for a new camera, at 640x480 to 3840x2160: every call
has intrinsics not seen before, against cv2.initUndistortRectifyMap (float
maps) + cv2.remap, as a user of OpenCV undistorts a single photograph.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_undistortion.py [repeats]
"""
import os
import sys

import cv2
import numpy as np

import kestrava
from kestrava import vision
from side_by_side import compare, report

SIZES = [(640, 480), (1280, 720), (1920, 1080)]
DISTORTION = np.array([-0.28, 0.09, 0.0015, -0.001, -0.012])
TARGET_RATIO = 1.3


def frame(width, height, channels):
    rng = np.random.default_rng(3)
    small = rng.integers(0, 256, (height // 8, width // 8, channels), dtype=np.uint8)
    image = cv2.resize(small, (width, height), interpolation=cv2.INTER_CUBIC)
    return image    # cv2.resize drops a single channel


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    print(f"load average before: {os.getloadavg()}")
    for width, height in SIZES:
        K = np.array([[0.8 * width, 0, width / 2 + 1.3], [0, 0.8 * width, height / 2 - 0.7], [0, 0, 1]])
        for channels in (1, 3):
            image = frame(width, height, channels)
            images = kestrava.SharedImageSet(image[None])
            calibration = vision.CameraCalibrationDataComponent()
            calibration.intrinsic_matrix, calibration.distortion = K, DISTORTION
            calibration.image_size = np.array([width, height])
            images.components.add(calibration)
            map_x, map_y = cv2.initUndistortRectifyMap(K, DISTORTION, None, K, (width, height), cv2.CV_32FC1)

            def ours():
                return vision.undistort_images(images)

            def theirs():
                return cv2.remap(image, map_x, map_y, cv2.INTER_LINEAR)

            assert np.array_equal(ours()[0].numpy(), theirs()), "the undistorted pixels differ"
            k, o, samples = compare(ours, theirs, repeats)
            kind = "grey" if channels == 1 else "RGB"
            report(f"undistort_images ({width}x{height} {kind})", "cv2.remap, maps made once", k, o, samples,
                   TARGET_RATIO, digits=3)
    first_calls(max(6, repeats // 4))
    print(f"load average after: {os.getloadavg()}")


def first_calls(repeats):
    for width, height in SIZES + [(3840, 2160)]:
        image = frame(width, height, 1)
        images = kestrava.SharedImageSet(image[None])
        calibration = vision.CameraCalibrationDataComponent()
        calibration.distortion, calibration.image_size = DISTORTION, np.array([width, height])
        calls = iter(range(10**9))

        def new_camera():
            i = next(calls)
            return np.array([[0.8 * width + 0.001 * i, 0, width / 2 + 1.3], [0, 0.8 * width, height / 2 - 0.7], [0, 0, 1]])

        def ours():
            calibration.intrinsic_matrix = new_camera()
            images.components.add(calibration)
            return vision.undistort_images(images)

        def theirs():
            K = new_camera()
            map_x, map_y = cv2.initUndistortRectifyMap(K, DISTORTION, None, K, (width, height), cv2.CV_32FC1)
            return cv2.remap(image, map_x, map_y, cv2.INTER_LINEAR)

        calls, first = iter(range(10**9)), ours()[0].numpy()
        calls = iter(range(10**9))
        assert np.array_equal(first, theirs()), "the undistorted pixels differ"
        k, o, samples = compare(ours, theirs, repeats)
        report(f"first undistort_images, new camera ({width}x{height})", "cv2.initUndistortRectifyMap + remap",
               k, o, samples, 1.0, digits=3)


if __name__ == "__main__":
    main()
