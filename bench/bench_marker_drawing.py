"""Drawing a 7x5 ChArUco board (30 mm squares, 20 mm markers, DICT_6X6_250)
at 300 dpi: kestrava.vision.generate_markers against
cv2.aruco.CharucoBoard.draw of the same size in pixels, which is what a user
would call instead. Both are timed to the image as a NumPy array; the images
are compared first (the two place cell edges within a pixel of each other).

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_marker_drawing.py [repeats]
"""
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import compare, report  # noqa: E402

from kestrava import vision  # noqa: E402

mc = vision.marker_configuration
DPI = 300.0
TARGET_RATIO = 1.5
GRID, CELL, MARKER = (7, 5), 30.0, 20.0


def ours(board):
    return vision.generate_markers(board, dpi=DPI, padding=0)[0].numpy()


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    board = mc.CharucoBoardInfo()
    board.grid_size, board.cell_size, board.marker_size = GRID, CELL, MARKER
    dictionary = cv2.aruco.getPredefinedDictionary(board.dictionary.value)
    theirs_board = cv2.aruco.CharucoBoard_create(GRID[0], GRID[1], CELL / 1000, MARKER / 1000, dictionary)
    size = (round(GRID[0] * CELL * DPI / 25.4), round(GRID[1] * CELL * DPI / 25.4))

    def theirs():
        return theirs_board.draw(size, marginSize=0, borderBits=1)

    mine, cv = ours(board), theirs()
    mine = mine.reshape(mine.shape[:2])
    assert mine.shape == cv.shape, (mine.shape, cv.shape)
    differing = np.count_nonzero(mine != cv) / mine.size
    assert differing < 0.01, f"{differing:.2%} of the pixels differ"
    print(f"ChArUco {GRID[0]}x{GRID[1]} at {DPI:.0f} dpi: {size[0]}x{size[1]} pixels, "
          f"{differing:.3%} differ at cell edges")

    our_time, their_time, samples = compare(lambda: ours(board), theirs, repeats)
    report("kestrava generate_markers", "cv2 CharucoBoard.draw", our_time, their_time, samples, TARGET_RATIO)


if __name__ == "__main__":
    main()
