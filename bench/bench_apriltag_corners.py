"""Corner accuracy of AprilTag reading on rendered 5x4 boards of the four
families OpenCV also knows (30 mm tags, 8 mm apart), seen by a pinhole camera
without distortion from random views, clean and with blur, noise, JPEG and
uneven light: kestrava.vision.detect_markers (the AprilTag library's detector,
then edge refinement) against what a user would call instead, OpenCV's aruco
detector (each corner refinement) and the AprilTag library's Python binding.
Distances in pixels from the true corners; misread ids are counted.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_apriltag_corners.py [views]
"""
import os
import sys

import cv2
import numpy as np
from apriltag import apriltag

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes"))
import board_rendering as br  # noqa: E402

import kestrava  # noqa: E402
from kestrava import vision  # noqa: E402

mc = vision.marker_configuration
K = br.camera_matrix(610.0, 605.0, 322.5, 238.5)
NO_DISTORTION = np.zeros(5)
CONDITIONS = {"clean": dict(), "hard": dict(blur=0.8, noise=2.0, jpeg=90, light=0.3)}
OPENCV_REFINEMENTS = {"cv2 none": cv2.aruco.CORNER_REFINE_NONE, "cv2 subpix": cv2.aruco.CORNER_REFINE_SUBPIX,
                      "cv2 apriltag": cv2.aruco.CORNER_REFINE_APRILTAG}


def board_of(family):
    board = mc.AprilTagBoardInfo()
    board.grid_size, board.marker_size, board.marker_separation, board.family = (5, 4), 30.0, 8.0, family
    return board


def main():
    views = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    for name, dictionary_id in br.APRILTAG_DICTIONARIES.items():
        board = board_of(mc.AprilTagFamily.__members__[name])
        texture = br.board_texture(board)
        squares = br.object_points(board).reshape(-1, 4, 3)
        dictionary = cv2.aruco.getPredefinedDictionary(dictionary_id)
        library = apriltag("tag" + name[3:])
        for condition, camera in CONDITIONS.items():
            rng = np.random.default_rng(5)
            poses = br.random_views(views, K, NO_DISTORTION, texture.extent, rng)
            images = [br.render(texture, K, NO_DISTORTION, R, t, rng=rng, **camera) for R, t in poses]
            errors = {key: [] for key in ["kestrava", "apriltag lib", *OPENCV_REFINEMENTS]}
            misread = dict.fromkeys(errors, 0)

            def add(key, tag_id, corners, truth):
                if 0 <= tag_id < len(squares):
                    errors[key].append(np.linalg.norm(corners - truth[tag_id], axis=1))
                else:
                    misread[key] += 1
            for image, (R, t) in zip(images, poses):
                truth = br.project(squares.reshape(-1, 3), K, NO_DISTORTION, R, t).reshape(-1, 4, 2)
                for key, method in OPENCV_REFINEMENTS.items():
                    parameters = cv2.aruco.DetectorParameters_create()
                    parameters.cornerRefinementMethod = method
                    corners, ids, _ = cv2.aruco.detectMarkers(image, dictionary, parameters=parameters)
                    for c, tag_id in zip(corners, [] if ids is None else ids.ravel()):
                        add(key, int(tag_id), c.reshape(4, 2), truth)
                for d in library.detect(image):
                    # OpenCV draws these families turned by half a turn from the library's layout
                    add("apriltag lib", d["id"], np.array(d["lb-rb-rt-lt"])[[1, 0, 3, 2]] - 0.5, truth)
            result = vision.detect_markers(kestrava.SharedImageSet(images), board)
            for (R, t), objects, found in zip(poses, result.object_points, result.image_points):
                objects = np.array(objects).reshape(-1, 3)
                truth = br.project(objects, K, NO_DISTORTION, R, t)
                errors["kestrava"].append(np.linalg.norm(np.array(found).reshape(-1, 2) - truth, axis=1))
            print(f"{name} {condition} ({views} views, {views * len(squares)} tags)")
            for key, values in errors.items():
                e = np.concatenate(values) if values else np.array([np.nan])
                print(f"  {key:13s} tags {e.size // 4:4d}  mean {e.mean():.3f}  max {e.max():7.2f}  misread {misread[key]}")


if __name__ == "__main__":
    main()
