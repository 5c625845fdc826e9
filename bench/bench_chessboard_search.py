"""The chessboard search on views that show no board, from 640x480 to
3840x2160: kestrava.vision.detect_markers with a 9x6 chessboard against
cv2.findChessboardCorners with its default flags, what a user of OpenCV's
Python bindings calls, on drawn scenes: a house front (bricks, roof tiles,
windows of panes, foliage), a page of text, floor tiles, blurred noise,
uniform noise and a flat grey frame. OpenCV's quad search takes minutes on
uniform noise from 1600x1200 on and on blurred noise at 3840x2160 (over three
minutes): those are left out there.

Before timing, neither finds a board in any scene, and a rendered view of the
board at each size is found by both.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_chessboard_search.py [repeats] [WxH ...]
"""
import os
import statistics
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes"))
import board_rendering as br  # noqa: E402
from side_by_side import best_time  # noqa: E402

import kestrava  # noqa: E402
from kestrava import vision  # noqa: E402

PATTERN = (9, 6)
MEDIAN_TARGET, WORST_TARGET, SECONDS_TARGET = 1.0, 1.5, 1.0
SIZES = ((640, 480), (800, 600), (1600, 1200), (1920, 1440), (2560, 1920), (3840, 2160))
# the scenes on which OpenCV's quad search takes minutes, with the smallest width at which it does
LEFT_OUT_FROM = {"uniform noise": 1600, "blurred noise": 3840}


def house(w, h, seed=3):
    rng = np.random.default_rng(seed)
    s = w / 1600.0
    yy = np.mgrid[0:h, 0:w][0]
    img = (200 - 40 * yy / h).astype(np.float32)
    wall_top = int(0.35 * h)
    bh, bw = max(4, int(22 * s)), max(8, int(60 * s))
    for r, y in enumerate(range(wall_top, h, bh)):
        for x in range(-(bw // 2) * (r % 2), w, bw):
            cv2.rectangle(img, (x + 1, y + 1), (x + bw - 2, y + bh - 2), float(rng.uniform(90, 150)), -1)
        img[y:y + 2, :] = 190
    th, tw = max(4, int(18 * s)), max(6, int(30 * s))
    for r, y in enumerate(range(int(0.15 * h), wall_top, th)):
        for x in range(-(tw // 2) * (r % 2), w, tw):
            cv2.rectangle(img, (x, y), (x + tw - 3, y + th - 3), float(rng.uniform(40, 80)), -1)
    for wx in np.linspace(0.08, 0.8, 5):
        for wy in (0.45, 0.7):
            x0, y0, ww, wh = int(wx * w), int(wy * h), int(180 * s), int(220 * s)
            cv2.rectangle(img, (x0 - 8, y0 - 8), (x0 + ww + 8, y0 + wh + 8), 235.0, -1)
            for i in range(2):
                for j in range(3):
                    px, py = x0 + i * ww // 2, y0 + j * wh // 3
                    cv2.rectangle(img, (px + 4, py + 4), (px + ww // 2 - 4, py + wh // 3 - 4),
                                  float(rng.uniform(20, 90)), -1)
    for _ in range(int(3000 * s * s)):
        centre = (int(rng.uniform(0, 0.3) * w), int(rng.uniform(0.5, 1.0) * h))
        cv2.circle(img, centre, int(rng.uniform(2, 9) * s) + 1, float(rng.uniform(20, 120)), -1)
    img = cv2.GaussianBlur(img, (0, 0), 0.8) + rng.normal(0, 3, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def text_page(w, h, seed=5):
    rng = np.random.default_rng(seed)
    img = np.full((h, w), 230, np.uint8)
    for y in range(20, h - 20, max(10, h // 50)):
        x = 20
        while x < w - 40:
            word = "".join(chr(int(c)) for c in rng.integers(97, 123, 3))
            cv2.putText(img, word, (x, y), cv2.FONT_HERSHEY_SIMPLEX, 0.4 * w / 800, 20, 1)
            x += int(rng.integers(8, 40)) * max(1, w // 800) + 10
    return img


def floor_tiles(w, h, seed=4):
    rng = np.random.default_rng(seed)
    img = np.full((h, w), 60, np.float32)
    t = w // 20
    for y in range(0, h, t):
        for x in range(0, w, t):
            cv2.rectangle(img, (x + 3, y + 3), (x + t - 3, y + t - 3), float(rng.uniform(150, 220)), -1)
    img = cv2.GaussianBlur(img + rng.normal(0, 4, img.shape).astype(np.float32), (0, 0), 1.0)
    return np.clip(img, 0, 255).astype(np.uint8)


SCENES = {
    "house": house,
    "text": text_page,
    "tiles": floor_tiles,
    "blurred noise": lambda w, h: cv2.GaussianBlur(
        np.random.default_rng(1).integers(0, 256, (h, w), dtype=np.uint8), (5, 5), 1.5),
    "uniform noise": lambda w, h: np.random.default_rng(0).integers(0, 256, (h, w), dtype=np.uint8),
    "flat grey": lambda w, h: np.full((h, w), 128, np.uint8),
}


def kestrava_finds(board, image):
    return len(vision.detect_markers(kestrava.SharedImageSet([image]), board).image_points[0]) > 0


def board_view(board, size):
    texture = br.board_texture(board)
    K = br.camera_matrix(0.9 * size[0], 0.9 * size[0], size[0] / 2, size[1] / 2)
    R, t = br.random_views(1, K, np.zeros(5), texture.extent, np.random.default_rng(3), size=size)[0]
    return br.render(texture, K, np.zeros(5), R, t, size=size, blur=1.0, noise=3.0, light=0.4)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    kestrava.set_log_level(4)  # views without a calibration are the point here, not a warning each
    sizes = [tuple(int(v) for v in arg.split("x")) for arg in sys.argv[2:]] or SIZES
    board = vision.marker_configuration.ChessboardInfo()
    board.grid_size = PATTERN
    for size in sizes:
        view = board_view(board, size)
        assert kestrava_finds(board, view) and cv2.findChessboardCorners(view, PATTERN)[0]
        print(f"{size[0]}x{size[1]}: a view of the board is found by both; views without a board:")
        ratios, slowest = [], 0.0
        for name, make in SCENES.items():
            if size[0] >= LEFT_OUT_FROM.get(name, size[0] + 1):
                continue
            image = make(*size)
            ours, found = best_time(lambda: kestrava_finds(board, image), repeats)
            theirs, (their_found, _) = best_time(lambda: cv2.findChessboardCorners(image, PATTERN), 1)
            assert not found and not their_found
            ratios.append(ours / theirs)
            slowest = max(slowest, ours)
            print(f"  {name:14s} detect_markers {ours * 1e3:8.1f} ms   cv2.findChessboardCorners "
                  f"{theirs * 1e3:8.1f} ms   ratio {ours / theirs:6.3f}")
        median, worst = statistics.median(ratios), max(ratios)
        verdict = "within" if median <= MEDIAN_TARGET and worst <= WORST_TARGET and slowest <= SECONDS_TARGET \
            else "OVER"
        print(f"  ratio median {median:.3f}, worst {worst:.3f}, slowest {slowest:.3f} s ({verdict} the targets "
              f"{MEDIAN_TARGET}, {WORST_TARGET}, {SECONDS_TARGET} s)")


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"run in {time.perf_counter() - start:.0f} s")
