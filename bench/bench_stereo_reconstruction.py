"""Semi-global stereo reconstruction of a 1280x720 pair: kestrava.vision.stereo.
stereo_reconstruction against the same work done straight through OpenCV's
Python bindings, as a user would write it.

The pair is a rendered textured plane 1.5 m in front of a calibrated rig
(lens distortion, uneven light, blur, noise, JPEG). Both sides rectify from
the calibration every call (cv2.stereoRectify, both pixel maps, bilinear
remap), match with the same semi-global settings (cv2.StereoSGBM) and turn the
disparities into points (cv2.reprojectImageTo3D); stereo_reconstruction also
hands back the depth images and coloured point clouds. The disparities of both
are compared before timing.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_stereo_reconstruction.py [repeats]
"""
import os
import sys

import cv2
import numpy as np

import kestrava
from kestrava import vision

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from side_by_side import compare, report  # noqa: E402
from stereo_scene import Plane, camera, plane_texture, pose, render  # noqa: E402

WIDTH, HEIGHT = 1280, 720
K_LEFT = np.array([[1050.0, 0, 641], [0, 1046, 357], [0, 0, 1]])
K_RIGHT = np.array([[1062.0, 0, 632], [0, 1059, 364], [0, 0, 1]])
D_LEFT = np.array([-0.12, 0.05, 0.001, -0.0008, 0.0])
D_RIGHT = np.array([-0.10, 0.03, -0.0005, 0.001, 0.0])
REG_LEFT = np.eye(4)
REG_RIGHT = pose((0.8, -3.0, 1.5), (120.0, 2.0, -3.0))
PLANE = Plane(np.array([0.0, 0.0, 1500.0]), pose((10, -15, 0), (0, 0, 0))[:3, :3].T.copy(), 0.6)
SETTINGS = dict(min_disparity=0, num_disparities=128, block_size=5, p1=600, p2=2400, disp12_max_diff=1,
                pre_filter_cap=63, uniqueness_ratio=10, speckle_window_size=100, speckle_range=2, mode=0)
TARGET_RATIO = 1.15


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    texture = plane_texture(4096)
    left_image = render(texture, PLANE, K_LEFT, D_LEFT, REG_LEFT, (WIDTH, HEIGHT), 1)
    right_image = render(texture, PLANE, K_RIGHT, D_RIGHT, REG_RIGHT, (WIDTH, HEIGHT), 2)
    left, right = kestrava.SharedImageSet([left_image]), kestrava.SharedImageSet([right_image])
    left.components.add(camera(K_LEFT, D_LEFT, (WIDTH, HEIGHT), REG_LEFT))
    right.components.add(camera(K_RIGHT, D_RIGHT, (WIDTH, HEIGHT), REG_RIGHT))
    parameters = vision.stereo.SemiGlobalBlockMatchingParameters(**SETTINGS)
    left_to_right = np.linalg.inv(REG_RIGHT) @ REG_LEFT
    R, T = left_to_right[:3, :3], left_to_right[:3, 3]
    s = SETTINGS
    matcher = cv2.StereoSGBM_create(s["min_disparity"], s["num_disparities"], s["block_size"], s["p1"], s["p2"],
                                    s["disp12_max_diff"], s["pre_filter_cap"], s["uniqueness_ratio"],
                                    s["speckle_window_size"], s["speckle_range"], cv2.STEREO_SGBM_MODE_SGBM)

    def through_kestrava():
        return vision.stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters)

    def through_opencv():
        R1, R2, P1, P2, Q, _, _ = cv2.stereoRectify(K_LEFT, D_LEFT, K_RIGHT, D_RIGHT, (WIDTH, HEIGHT), R, T,
                                                    flags=cv2.CALIB_ZERO_DISPARITY, alpha=1)
        rectified = []
        for image, K, D, Ri, Pi in ((left_image, K_LEFT, D_LEFT, R1, P1), (right_image, K_RIGHT, D_RIGHT, R2, P2)):
            map_x, map_y = cv2.initUndistortRectifyMap(K, D, Ri, Pi, (WIDTH, HEIGHT), cv2.CV_32FC1)
            rectified.append(cv2.remap(image, map_x, map_y, cv2.INTER_LINEAR))
        disparity = matcher.compute(*rectified).astype(np.float32) / 16.0
        return disparity, cv2.reprojectImageTo3D(disparity, Q, handleMissingValues=True)

    ours, (theirs, _) = through_kestrava(), through_opencv()
    mine = ours.disparity[0].numpy()
    valid = theirs >= SETTINGS["min_disparity"]
    same_validity = np.mean(np.isfinite(mine) == valid)
    difference = np.abs(mine[valid] - theirs[valid]).max()
    print(f"matched pixels: {valid.mean():.3f}; same validity as OpenCV: {same_validity:.4f}; "
          f"largest disparity difference: {difference:.4f} px")

    k, o, samples = compare(through_kestrava, through_opencv, repeats)
    report(f"stereo_reconstruction (SGBM, {WIDTH}x{HEIGHT})", "cv2 rectify + SGBM + reprojectImageTo3D", k, o, samples,
           TARGET_RATIO, digits=1)

if __name__ == "__main__":
    main()
