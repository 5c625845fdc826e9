"""Calibration targets and a camera for the tests and benchmarks that
photograph them (board_rendering.py): small boards of every kind, lists of
single markers, targets no library here reads, and views of many blobs, or of
clutter, and no board."""
import math
import re

import cv2
import numpy as np

import board_rendering as br
from kestrava import vision

mc = vision.marker_configuration

SIZE = (640, 480)
K_TRUE = br.camera_matrix(610.0, 605.0, 322.5, 238.5)
DIST_TRUE = np.array([-0.25, 0.09, 0.001, -0.0015, -0.01])


def chessboard(grid=(9, 7)):
    board = mc.ChessboardInfo()
    board.grid_size = grid
    return board


def charuco(grid=(7, 5)):
    board = mc.CharucoBoardInfo()
    board.grid_size, board.cell_size, board.marker_size = grid, 30.0, 20.0
    return board


def aruco_board():
    board = mc.ArucoBoardInfo()
    board.grid_size, board.cell_size, board.marker_separation = (5, 4), 30.0, 8.0
    return board


def apriltag_board(family=mc.AprilTagFamily.Tag36h11):
    board = mc.AprilTagBoardInfo()
    board.grid_size, board.marker_size, board.marker_separation, board.family = (5, 4), 30.0, 8.0, family
    return board


def circle_board(symmetric, spacing=20.0):
    board = mc.CircleBoardInfo()
    board.grid_size, board.circle_spacing, board.diameter = ((7, 5) if symmetric else (4, 9)), spacing, symmetric
    return board


APRILTAG_FAMILIES = list(mc.AprilTagFamily.__members__.values())


def apriltag_family_board(family, grid=(4, 3), cell=3.0):
    """A board of `family` with cells of `cell` mm (whole pixels of the
    painted texture), whose tags stand two cells apart beyond the cells a
    reversed border adds around them."""
    board = mc.AprilTagBoardInfo()
    side = cell * br.APRILTAG_SQUARE_CELLS[family.name]
    board.grid_size, board.marker_size, board.family = grid, side, family
    board.marker_separation = 2 * br.apriltag_margin(family, side) + 2 * cell
    return board


def apriltags_of_every_family(cell=4.0):
    """One tag of each family, ids 1 to 9, on a 3 x 3 grid 60 mm apart."""
    tags = []
    for i, family in enumerate(APRILTAG_FAMILIES):
        tag = mc.AprilTagInfo()
        tag.id, tag.family, tag.marker_size = 1 + i, family, cell * br.APRILTAG_SQUARE_CELLS[family.name]
        pitch = 60.0
        tags.append(placed(tag, pitch * (i % 3), pitch * (i // 3)))
    return tags


def blob_noise(shape, block=4, seed=7):
    """Random grey squares of `block` pixels (`shape` = (height, width)): a view
    of many dark blobs and no board."""
    small = np.random.default_rng(seed).integers(0, 256, (shape[0] // block, shape[1] // block), dtype=np.uint8)
    return cv2.resize(small, (shape[1], shape[0]), interpolation=cv2.INTER_NEAREST)


def clutter(seed, shape=(480, 640)):
    """A photograph of no target: shaded background, rectangles, polygons,
    lines and text of random greys, seen in mild perspective, blurred, with
    noise and JPEG compression: edges and quadrilaterals everywhere."""
    rng = np.random.default_rng(seed)
    h, w = shape
    yy, xx = np.mgrid[0:h, 0:w]
    image = (rng.integers(60, 200) + 30 * np.sin(xx / rng.uniform(40, 200)) * np.cos(yy / rng.uniform(40, 200))
             ).astype(np.float32)
    for _ in range(rng.integers(40, 150)):
        grey, kind = float(rng.integers(0, 256)), rng.integers(0, 4)
        x, y = (int(v) for v in rng.integers(0, [w, h]))
        if kind == 0:
            cv2.rectangle(image, (x, y), (x + int(rng.integers(4, 80)), y + int(rng.integers(4, 80))), grey, -1)
        elif kind == 1:
            points = rng.integers(0, [w, h], (rng.integers(3, 6), 2))
            points = (points - points.mean(0)) * rng.uniform(0.05, 0.3) + [x, y]
            cv2.fillPoly(image, [points.astype(np.int32)], grey)
        elif kind == 2:
            cv2.line(image, (x, y), tuple(int(v) for v in rng.integers(0, [w, h])), grey, int(rng.integers(1, 6)))
        else:
            text = "".join(chr(int(c)) for c in rng.integers(33, 122, rng.integers(2, 10)))
            cv2.putText(image, text, (x, y), int(rng.integers(0, 8)), rng.uniform(0.4, 2.5), grey,
                        int(rng.integers(1, 4)))
    corners = np.float32([[0, 0], [w, 0], [w, h], [0, h]])
    moved = corners + rng.uniform(-40, 40, (4, 2)).astype(np.float32)
    image = cv2.warpPerspective(image, cv2.getPerspectiveTransform(corners, moved), (w, h),
                                borderMode=cv2.BORDER_REFLECT)
    image = cv2.GaussianBlur(image, (0, 0), rng.uniform(0.3, 1.2)) + rng.normal(0, rng.uniform(0.5, 4), shape)
    ok, encoded = cv2.imencode(".jpg", np.clip(np.rint(image), 0, 255).astype(np.uint8),
                               [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(60, 95))])
    return cv2.imdecode(encoded, cv2.IMREAD_GRAYSCALE)


def cv2_blob_detector(parameters):
    """cv2's blob detector with the settings of a CircleBoardDetectorParameters."""
    out = cv2.SimpleBlobDetector_Params()
    for name in dir(parameters):
        camel = re.sub(r"_(\w)", lambda m: m.group(1).upper(), name)
        if not name.startswith("_") and hasattr(out, camel):
            setattr(out, camel, getattr(parameters, name))
    return cv2.SimpleBlobDetector_create(out)


def placed(marker, x, y):
    """`marker` moved to (x, y) in the plane z = 0."""
    transform = np.eye(4)
    transform[:2, 3] = x, y
    if hasattr(marker, "transform"):
        marker.transform = transform
    else:
        marker.transformation = transform
    return marker


def aruco_markers():
    """Three markers of two dictionaries in a row, listed out of id order."""
    markers = []
    for i, (marker_id, dictionary) in enumerate([(42, mc.ArucoDictionary.DICT_4X4_50),
                                                 (3, mc.ArucoDictionary.DICT_5X5_100),
                                                 (17, mc.ArucoDictionary.DICT_4X4_50)]):
        marker = mc.ArucoMarkerInfo()
        marker.id, marker.dictionary, marker.size = marker_id, dictionary, 40.0
        markers.append(placed(marker, 100.0 * i, 0.0))
    return markers


def apriltags(positions=((0, 0), (60, 0), (120, 0), (0, 60), (60, 60), (120, 60))):
    """40 mm tags of two families side by side, ids from 3."""
    tags = []
    for i, (x, y) in enumerate(positions):
        tag = mc.AprilTagInfo()
        tag.id, tag.marker_size = 3 + i, 40.0
        tag.family = mc.AprilTagFamily.Tag36h11 if i % 2 else mc.AprilTagFamily.Tag25h9
        tags.append(placed(tag, x, y))
    return tags


def stag_list():
    tag = mc.STagInfo()
    tag.id = 1
    return [tag]


def invalid_chessboard():
    return chessboard((0, 0))


def with_calibration(images, K=K_TRUE, dist=DIST_TRUE, size=SIZE):
    """`images` carrying a camera calibration."""
    component = vision.CameraCalibrationDataComponent()
    component.intrinsic_matrix = K
    component.distortion = dist
    component.image_size = np.array(size, np.int32)
    images.components.add(component)
    return images


def rotation_error_deg(R1, R2):
    return math.degrees(math.acos(np.clip((np.trace(np.asarray(R1).T @ np.asarray(R2)) - 1) / 2, -1, 1)))
