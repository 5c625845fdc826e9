"""Rectification of a 1280x720 colour stereo pair: kestrava.vision.stereo.rectify
against the same work done straight through OpenCV's Python bindings.

Both sides compute the rectification from the calibration
(cv2.stereoRectify), build both pixel maps (cv2.initUndistortRectifyMap,
float maps) and remap both images (bilinear), every call, as a user who
rectifies pairs of a rig whose calibration may change would. The image sets
with their calibration are built once, outside the timing. Both results are
compared before timing.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_stereo.py [repeats]
"""
import sys

import cv2
import numpy as np

import kestrava
from kestrava import vision
from side_by_side import compare, report

WIDTH, HEIGHT = 1280, 720
K_LEFT = np.array([[1050.0, 0, 641], [0, 1046, 357], [0, 0, 1]])
K_RIGHT = np.array([[1062.0, 0, 632], [0, 1059, 364], [0, 0, 1]])
D_LEFT = np.array([-0.12, 0.05, 0.001, -0.0008, 0.0])
D_RIGHT = np.array([-0.10, 0.03, -0.0005, 0.001, 0.0])
R, _ = cv2.Rodrigues(np.radians([0.8, -3.0, 1.5]))
T = np.array([-120.0, 2.0, 3.0])
TARGET_RATIO = 1.15


def textured_image(seed):
    rng = np.random.default_rng(seed)
    small = rng.integers(0, 256, (HEIGHT // 8, WIDTH // 8, 3), dtype=np.uint8)
    return cv2.GaussianBlur(cv2.resize(small, (WIDTH, HEIGHT), interpolation=cv2.INTER_CUBIC), (3, 3), 0.8)


def calibrated_set(image, K, distortion, registration):
    images = kestrava.SharedImageSet([image])
    c = vision.CameraCalibrationDataComponent()
    c.intrinsic_matrix, c.distortion, c.image_size, c.registration = K, distortion, [WIDTH, HEIGHT], registration
    images.components.add(c)
    return images


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    left_image, right_image = textured_image(1), textured_image(2)
    left_to_right = np.eye(4)
    left_to_right[:3, :3], left_to_right[:3, 3] = R, T
    left = calibrated_set(left_image, K_LEFT, D_LEFT, np.eye(4))
    right = calibrated_set(right_image, K_RIGHT, D_RIGHT, np.linalg.inv(left_to_right))

    def through_kestrava():
        return vision.stereo.rectify(left, right)

    def through_opencv():
        R1, R2, P1, P2, Q, _, _ = cv2.stereoRectify(K_LEFT, D_LEFT, K_RIGHT, D_RIGHT, (WIDTH, HEIGHT), R, T,
                                                    flags=cv2.CALIB_ZERO_DISPARITY, alpha=1)
        out = []
        for image, K, D, Ri, Pi in ((left_image, K_LEFT, D_LEFT, R1, P1), (right_image, K_RIGHT, D_RIGHT, R2, P2)):
            map_x, map_y = cv2.initUndistortRectifyMap(K, D, Ri, Pi, (WIDTH, HEIGHT), cv2.CV_32FC1)
            out.append(cv2.remap(image, map_x, map_y, cv2.INTER_LINEAR))
        return out

    ours, theirs = through_kestrava(), through_opencv()
    for mine, reference in zip(ours, theirs):
        difference = np.abs(mine[0].numpy().astype(int) - reference.astype(int)).max()
        print(f"largest pixel difference to OpenCV: {difference}")

    k, o, samples = compare(through_kestrava, through_opencv, repeats)
    report(f"stereo.rectify (pair {WIDTH}x{HEIGHT} RGB)", "cv2 rectify + maps + remap", k, o, samples, TARGET_RATIO)

if __name__ == "__main__":
    main()
