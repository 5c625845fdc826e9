"""A short tour: image sets from NumPy, feature matching that recovers a known
shift between two images, marker configuration files and a pose graph."""
import os
import tempfile

import numpy as np

import kestrava
from kestrava import vision

features = vision.features

# Two views of a random texture, the second shifted by (dx, dy) pixels.
rng = np.random.default_rng(7)
texture = rng.integers(0, 256, size=(60, 80), dtype=np.uint8)
source = np.kron(texture, np.ones((8, 8), np.uint8))  # 480 x 640, blocky corners
dx, dy = 23, -11
target = np.roll(source, shift=(dy, dx), axis=(0, 1))
images = kestrava.SharedImageSet([source, target])
print(images)

# Detect ORB keypoints, match them and keep the matches a homography explains.
detection = features.Detection(images, features.ORB(max_features=2000), pruner=features.HomographyMatchPruner())
keypoints = detection.extract_keypoints()
matches = detection.detect_matches(0, 1)
shifts = np.array([np.subtract(keypoints[1][m.targetIndex].location, keypoints[0][m.sourceIndex].location)
                   for m in matches])
print(f"{len(keypoints[0])} and {len(keypoints[1])} keypoints, {len(matches)} matches after pruning")
print(f"median shift {np.median(shifts, axis=0)} (true shift [{dx}. {dy}.])")

# A chessboard description saved to a marker configuration file and read back.
board = vision.marker_configuration.ChessboardInfo()
board.grid_size = (9, 7)
board.cell_size = (30, 30)
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "board.xml")
    vision.marker_configuration.save_marker(board, path)
    loaded = vision.marker_configuration.load_marker(path)
    print(f"loaded back a {type(loaded).__name__}: grid {tuple(loaded.grid_size)}, cells {tuple(loaded.cell_size)}")

# A point cloud on a grid, with its normals.
xs, ys = np.meshgrid(np.arange(10.0), np.arange(10.0))
cloud = kestrava.PointCloud(np.stack([xs.ravel(), ys.ravel(), np.zeros(100)], axis=1),
                            normals=np.tile([0.0, 0.0, 1.0], (100, 1)))
print(cloud)
