"""The chessboard search beside cv2.findChessboardCorners with its default
flags, what a user of OpenCV's Python bindings calls: kestrava.vision.detect_markers
with a 9x6 chessboard, from 640x480 to 3840x2160.

Views without a board, drawn: a house front (bricks, roof tiles, windows of
panes, foliage), a page of text, floor tiles, a photographed circuit board
(traces, pads, chips, labels, under uneven light), blurred noise, uniform
noise and a flat grey frame. OpenCV's quad search takes minutes on uniform
noise from 1600x1200 on and on blurred noise at 3840x2160 (over three
minutes): those are left out there. Each is timed three ways, each in a
process of its own pinned with taskset: wall time on 4 cores and on 2 cores,
and CPU time (all threads) on 1 core, so that a ratio does not depend on
idle cores. In each round both sides run once, which first alternating; a
scene's ratio is the median of its rounds' ratios, and rounds stop early
once OpenCV's side has taken BUDGET seconds (its long quad searches). Before
timing, neither finds a board in any scene, and a rendered view of the board
at each size is found by both.

Real photographs (OpenCV's samples, sample_photos.folder()): every one but
the chessboard stereo series, resized with INTER_AREA to 640x480, 800x600 and
1600x1200, timed the same way on one core (CPU time); and boards in large
views, which cv2's side then also refines with cornerSubPix: the real boards
of left01-05 (squares of about 29 px, and halved, 14 px) placed in a real
photograph enlarged to 1920x1080 and 3840x2160, and rendered boards of 10 to
14 px squares at those sizes. A row per set: the median and the worst of the
views' ratios, over the views cv2 finds a board in.

Views of degraded boards, rendered with known corners (clean, blurred and
noisy, unevenly lit, dark and compressed; boards small in the view, middling
and filling it): how many each side finds and how far its corners lie from
the truth, OpenCV's after cornerSubPix in the same window.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_chessboard_search.py [rounds] [WxH ...]
     [--scenes | --photos | --placed | --boards] (only those parts)
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes"))
import board_rendering as br  # noqa: E402
import sample_photos  # noqa: E402

import kestrava  # noqa: E402
from kestrava import vision  # noqa: E402

PATTERN = (9, 6)
WINDOW = 5  # the chessboard description's corner refinement window
MEDIAN_TARGET, WORST_TARGET, SECONDS_TARGET = 1.0, 1.5, 1.0
SIZES = ((640, 480), (800, 600), (1600, 1200), (1920, 1440), (2560, 1920), (3840, 2160))
BOARD_SIZES = ((320, 240), (640, 480), (800, 600), (1600, 1200))
PHOTO_SIZES = ((640, 480), (800, 600), (1600, 1200))
PLACED_SIZES = ((1920, 1080), (3840, 2160))
PHOTO_MEDIAN_TARGET, PHOTO_WORST_TARGET = 0.5, 1.5
PLACED_MEDIAN_TARGET, PLACED_WORST_TARGET = 1.0, 2.0
# the chessboard stereo series: the photographs that show a board
BOARD_SERIES = re.compile(r"(left|right)\d+\.jpg$")
# the photograph the real boards are placed in
PLACED_BACKGROUND = "building.jpg"
# the scenes on which OpenCV's quad search takes minutes, with the smallest width at which it does
LEFT_OUT_FROM = {"uniform noise": 1600, "blurred noise": 3840}
# seconds of OpenCV's side of one scene after which no further round starts
BUDGET = 30.0
# (label, cores, clock): each a process of its own, pinned to that many of the allowed cores
TIMINGS = (("4 cores, wall", 4, "wall"), ("2 cores, wall", 2, "wall"), ("1 core, CPU", 1, "cpu"))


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


def circuit_board(w, h, seed=6):
    """A photographed circuit board: traces in runs of straight and diagonal
    segments ending in pads, chips with rows of pins, two-pad parts, labels;
    under uneven light, blurred, with noise."""
    rng = np.random.default_rng(seed)
    s = w / 800.0
    img = np.full((h, w), 70, np.float32)
    for _ in range(int(500 * s * s)):
        x, y = rng.uniform(0, w), rng.uniform(0, h)
        width = int(rng.choice([1, 2, 3]) * max(1, s))
        for _ in range(int(rng.integers(2, 5))):
            step = np.array(rng.choice([(1, 0), (0, 1), (1, 1), (1, -1)])) * rng.uniform(20, 120) * s
            x2, y2 = (np.array([x, y]) + step * rng.choice([-1, 1]))
            cv2.line(img, (int(x), int(y)), (int(x2), int(y2)), 120.0, width, cv2.LINE_AA)
            x, y = x2, y2
        cv2.circle(img, (int(x), int(y)), int(4 * s) + 1, 200.0, -1, cv2.LINE_AA)
        cv2.circle(img, (int(x), int(y)), max(1, int(1.5 * s)), 30.0, -1, cv2.LINE_AA)
    for _ in range(int(25 * s * s)):
        cw, ch = rng.uniform(30, 110) * s, rng.uniform(20, 70) * s
        x0, y0 = rng.uniform(0, w - cw), rng.uniform(0, h - ch)
        pitch = max(3, int(rng.choice([5, 7, 10]) * s))
        for px in range(int(x0) + pitch, int(x0 + cw) - pitch, pitch):
            cv2.rectangle(img, (px - pitch // 4, int(y0) - int(6 * s)), (px + pitch // 4, int(y0 + ch) + int(6 * s)),
                          210.0, -1)
        cv2.rectangle(img, (int(x0), int(y0)), (int(x0 + cw), int(y0 + ch)), float(rng.uniform(15, 40)), -1)
    for _ in range(int(150 * s * s)):
        x0, y0 = rng.uniform(0, w), rng.uniform(0, h)
        a, b = rng.uniform(3, 8) * s, rng.uniform(2, 4) * s
        dx, dy = (0, a) if rng.random() < 0.5 else (a, 0)
        for sign in (-1, 1):
            cx, cy = x0 + sign * dx, y0 + sign * dy
            cv2.rectangle(img, (int(cx - b), int(cy - b)), (int(cx + b), int(cy + b)), 215.0, -1)
        cv2.rectangle(img, (int(x0 - (dx + b) * 0.6), int(y0 - (dy + b) * 0.6)),
                      (int(x0 + (dx + b) * 0.6), int(y0 + (dy + b) * 0.6)), float(rng.uniform(20, 160)), -1)
    for _ in range(int(60 * s * s)):
        label = "".join(chr(int(c)) for c in rng.integers(65, 91, int(rng.integers(2, 5))))
        cv2.putText(img, label, (int(rng.uniform(0, w)), int(rng.uniform(0, h))), cv2.FONT_HERSHEY_PLAIN,
                    0.8 * s, 235.0, 1, cv2.LINE_AA)
    yy, xx = np.mgrid[0:h, 0:w]
    img *= (0.75 + 0.35 * np.exp(-3 * (((xx - 0.6 * w) / w) ** 2 + ((yy - 0.4 * h) / h) ** 2))).astype(np.float32)
    img = cv2.GaussianBlur(img, (0, 0), 0.9) + rng.normal(0, 3, img.shape).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


SCENES = {
    "house": house,
    "text": text_page,
    "tiles": floor_tiles,
    "circuit board": circuit_board,
    "blurred noise": lambda w, h: cv2.GaussianBlur(
        np.random.default_rng(1).integers(0, 256, (h, w), dtype=np.uint8), (5, 5), 1.5),
    "uniform noise": lambda w, h: np.random.default_rng(0).integers(0, 256, (h, w), dtype=np.uint8),
    "flat grey": lambda w, h: np.full((h, w), 128, np.uint8),
}

# how the boards are photographed (board_rendering.render's arguments) and how much of the width they span
CAMERAS = {"clean": dict(blur=0.5, noise=1.0), "blur+noise": dict(blur=2.0, noise=4.0),
           "uneven light": dict(blur=1.0, noise=3.0, light=0.6), "dark+jpeg": dict(blur=1.2, noise=5.0, jpeg=60,
                                                                                   light=0.7)}
FILLS = {"small": (0.1, 0.2), "middling": (0.3, 0.6), "filling": (0.7, 0.95)}


def chessboard(window=WINDOW):
    board = vision.marker_configuration.ChessboardInfo()
    board.grid_size = PATTERN
    board.corner_refinement_win_size = window
    return board


def kestrava_corners(board, image):
    return np.array(vision.detect_markers(kestrava.SharedImageSet([image]), board).image_points[0],
                    np.float64).reshape(-1, 2)


def kestrava_finds(board, image):
    return len(kestrava_corners(board, image)) > 0


def opencv_corners(image):
    found, corners = cv2.findChessboardCorners(image, PATTERN)
    if not found:
        return np.zeros((0, 2))
    criteria = (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_COUNT, 30, 0.01)
    return cv2.cornerSubPix(image, corners, (WINDOW, WINDOW), (-1, -1), criteria).reshape(-1, 2).astype(np.float64)


def board_view(board, size):
    texture = br.board_texture(board)
    K = br.camera_matrix(0.9 * size[0], 0.9 * size[0], size[0] / 2, size[1] / 2)
    R, t = br.random_views(1, K, np.zeros(5), texture.extent, np.random.default_rng(3), size=size)[0]
    return br.render(texture, K, np.zeros(5), R, t, size=size, blur=1.0, noise=3.0, light=0.4)


def degraded_boards(size, per_case=2):
    """(camera, fill, view, true corners) for each way of photographing and
    each fill, `per_case` views of each, seen at up to 55 degrees."""
    board = chessboard()
    texture = br.board_texture(board)
    K = br.camera_matrix(0.9 * size[0], 0.9 * size[0], size[0] / 2 + 0.5, size[1] / 2 - 0.5)
    distortion = np.array([-0.2, 0.08, 0.001, -0.001, 0.0])
    views = []
    for c, (camera, settings) in enumerate(CAMERAS.items()):
        for f, (fill, span) in enumerate(FILLS.items()):
            rng = np.random.default_rng(100 * c + 10 * f + size[0])
            for R, t in br.random_views(per_case, K, distortion, texture.extent, rng, size=size, fill=span,
                                        max_tilt_deg=55.0):
                views.append((camera, fill, br.render(texture, K, distortion, R, t, size=size, rng=rng, **settings),
                              br.project(br.object_points(board), K, distortion, R, t)))
    return views


def corner_error(found, truth):
    """The mean distance of the corners from the truth (a chessboard's corners
    may be listed from either end); None when the board was not found."""
    if len(found) != len(truth):
        return None
    return min(np.linalg.norm(found - truth, axis=1).mean(), np.linalg.norm(found[::-1] - truth, axis=1).mean())


def board_free_photos(size):
    """{name: grey view} of every sample photograph without a board, resized
    with INTER_AREA to `size`; empty where the photographs are missing."""
    folder = sample_photos.folder()
    if folder is None:
        return {}
    views = {}
    for name in sorted(os.listdir(folder)):
        if not name.lower().endswith((".jpg", ".png")) or BOARD_SERIES.match(name):
            continue
        image = cv2.imread(os.path.join(folder, name), cv2.IMREAD_GRAYSCALE)
        if image is not None:
            views[name] = cv2.resize(image, size, interpolation=cv2.INTER_AREA)
    return views


def placed_boards(size):
    """{name: grey view} of boards in a view of `size`: left01-05 as they are
    and halved, placed in a real photograph enlarged to `size`, and rendered
    boards of 10 to 14 px squares on a flat background."""
    views = {}
    folder = sample_photos.folder()
    if folder is not None:
        background = cv2.resize(cv2.imread(os.path.join(folder, PLACED_BACKGROUND), cv2.IMREAD_GRAYSCALE), size,
                                interpolation=cv2.INTER_CUBIC)
        for k in range(1, 6):
            board = cv2.imread(os.path.join(folder, f"left0{k}.jpg"), cv2.IMREAD_GRAYSCALE)
            for label, scale in (("29px", 1.0), ("14px", 0.5)):
                placed = cv2.resize(board, None, fx=scale, fy=scale, interpolation=cv2.INTER_AREA)
                view = background.copy()
                h, w = placed.shape
                x, y = (size[0] - w) * k // 6, (size[1] - h) * (6 - k) // 6
                view[y:y + h, x:x + w] = placed
                views[f"left0{k} {label}"] = view
    board = chessboard()
    texture = br.board_texture(board)
    K = br.camera_matrix(0.9 * size[0], 0.9 * size[0], size[0] / 2, size[1] / 2)
    rng = np.random.default_rng(size[0])
    for square in (10, 12, 14):
        # a 9x6 board's texture spans 12 squares across
        span = 12 * square / size[0]
        R, t = br.random_views(1, K, np.zeros(5), texture.extent, rng, size=size, fill=(span, span))[0]
        views[f"rendered {square}px"] = br.render(texture, K, np.zeros(5), R, t, size=size, blur=1.0, noise=3.0,
                                                  rng=rng)
    return views


def views_of(kind, size):
    if kind == "photos":
        return board_free_photos(size)
    if kind == "placed":
        return placed_boards(size)
    return {name: make(*size) for name, make in SCENES.items() if size[0] < LEFT_OUT_FROM.get(name, size[0] + 1)}


def time_views(kind, size, clock, rounds):
    """Per view of `kind` (scenes, photos, placed), the rounds' times of both
    sides: {view: (ours, theirs)}. Views without a board must show none to
    either side; of views with one, only those cv2 finds are timed."""
    board = chessboard()
    now = time.process_time if clock == "cpu" else time.perf_counter
    kestrava_finds(board, board_view(board, size))  # first-call allocations, thread pools
    with_board = kind == "placed"
    out = {}
    for name, image in views_of(kind, size).items():
        if with_board and len(opencv_corners(image)) == 0:
            continue
        assert not with_board or kestrava_finds(board, image), f"detect_markers loses the board of {name}"
        sides = {"ours": lambda: kestrava_finds(board, image),
                 "theirs": (lambda: len(opencv_corners(image)) > 0) if with_board else lambda: cv2.findChessboardCorners(
                     image, PATTERN)[0]}
        times = {"ours": [], "theirs": []}
        for r in range(rounds):
            for side in (("ours", "theirs") if r % 2 == 0 else ("theirs", "ours")):
                start = now()
                found = sides[side]()
                times[side].append(now() - start)
                assert found == with_board, f"{side} {'missed' if with_board else 'found'} a board in {name}"
            if sum(times["theirs"]) > BUDGET:
                break
        out[name] = (times["ours"], times["theirs"])
    return out


def pinned(cores, clock, size, rounds, kind="scenes"):
    """time_views in a process of its own, pinned to `cores` of the allowed cores."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < cores:
        return None
    command = ["taskset", "-c", ",".join(str(c) for c in allowed[:cores]), sys.executable, os.path.abspath(__file__),
               "--time", kind, clock, f"{size[0]}x{size[1]}", str(rounds)]
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.splitlines()[-1])


def ratio_of_rounds(ours, theirs):
    return statistics.median(o / t for o, t in zip(ours, theirs))


def report_scenes(size, rounds):
    board = chessboard()
    view = board_view(board, size)
    assert kestrava_finds(board, view) and cv2.findChessboardCorners(view, PATTERN)[0]
    print(f"{size[0]}x{size[1]}: a view of the board is found by both; views without a board: detect_markers "
          f"and cv2 (ms, medians of n rounds), ratio (median of the rounds' ratios):")
    timings = [(label, pinned(cores, clock, size, rounds)) for label, cores, clock in TIMINGS]
    timings = [(label, t) for label, t in timings if t is not None]
    print(f"  {'':14s}" + "".join(f" | {label:^29s}" for label, _ in timings))
    print(f"  {'scene':14s}" + f" | {'kestrava':>9s} {'cv2':>8s} {'ratio':>6s} {'n':>3s}" * len(timings))
    ratios = {label: [] for label, _ in timings}
    slowest = 0.0
    for name in timings[0][1]:
        line = f"  {name:14s}"
        for label, t in timings:
            ours, theirs = t[name]
            ratio = ratio_of_rounds(ours, theirs)
            ratios[label].append(ratio)
            if "wall" in label:
                slowest = max(slowest, statistics.median(ours))
            line += (f" | {statistics.median(ours) * 1e3:9.1f} {statistics.median(theirs) * 1e3:8.1f} "
                     f"{ratio:6.3f} {len(ours):3d}")
        print(line)
    within = slowest <= SECONDS_TARGET
    for label, values in ratios.items():
        median, worst = statistics.median(values), max(values)
        within = within and median <= MEDIAN_TARGET and worst <= WORST_TARGET
        print(f"  {label}: ratio median {median:.3f}, worst {worst:.3f}")
    print(f"  slowest {slowest:.3f} s ({'within' if within else 'OVER'} the targets {MEDIAN_TARGET}, "
          f"{WORST_TARGET}, {SECONDS_TARGET} s)")


def report_one_core(kind, size, rounds, median_target, worst_target):
    """The ratios of CPU time on one core over the views of `kind`: their
    median, the worst and the views above 1.0."""
    timed = pinned(1, "cpu", size, rounds, kind)
    if not timed:
        print(f"{size[0]}x{size[1]} {kind}: no views ({sample_photos.MISSING})")
        return
    ratios = {name: ratio_of_rounds(*sides) for name, sides in timed.items()}
    median, worst = statistics.median(ratios.values()), max(ratios.values())
    within = median <= median_target and worst <= worst_target
    slowest = max(ratios, key=ratios.get)
    print(f"{size[0]}x{size[1]} {kind}, 1 core CPU, {len(ratios)} views: ratio median {median:.3f}, worst {worst:.3f} "
          f"({slowest}) ({'within' if within else 'OVER'} the targets {median_target}, {worst_target})")
    for name, ratio in sorted(ratios.items(), key=lambda item: -item[1]):
        if ratio > 1.0 or kind == "placed":
            ours, theirs = timed[name]
            print(f"  {name:28s} {statistics.median(ours) * 1e3:9.1f} ms {statistics.median(theirs) * 1e3:9.1f} ms "
                  f"{ratio:6.3f}")


def report_boards(size):
    board = chessboard()
    print(f"{size[0]}x{size[1]}: degraded boards, found and mean corner error (px) of the found, mean / worst:")
    print(f"  {'':26s} {'detect_markers':>30s} {'cv2 + cornerSubPix':>30s}")
    for camera in CAMERAS:
        for fill in FILLS:
            views = [(image, truth) for c, f, image, truth in degraded_boards(size) if (c, f) == (camera, fill)]
            line = f"  {camera:13s} {fill:12s}"
            for find in (lambda image: kestrava_corners(board, image), opencv_corners):
                errors = [e for e in (corner_error(find(image), truth) for image, truth in views) if e is not None]
                shown = f"{np.mean(errors):.3f} / {max(errors):.3f}" if errors else "-"
                line += f" {len(errors):>6d} of {len(views):d} {shown:>19s}"
            print(line)


def main():
    kestrava.set_log_level(4)  # views without a calibration are the point here, not a warning each
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    if "--time" in sys.argv:
        kind, clock, size, rounds = arguments
        width, height = (int(v) for v in size.split("x"))
        print(json.dumps(time_views(kind, (width, height), clock, int(rounds))))
        return
    rounds = int(arguments.pop(0)) if arguments and "x" not in arguments[0] else 5
    sizes = [tuple(int(v) for v in arg.split("x")) for arg in arguments]
    parts = [p for p in ("scenes", "photos", "placed", "boards") if f"--{p}" in sys.argv] or [
        "scenes", "photos", "placed", "boards"]
    start = time.perf_counter()
    for size in sizes or SIZES:
        if "scenes" in parts:
            report_scenes(size, rounds)
    for size in sizes or PHOTO_SIZES:
        if "photos" in parts:
            report_one_core("photos", size, rounds, PHOTO_MEDIAN_TARGET, PHOTO_WORST_TARGET)
    for size in sizes or PLACED_SIZES:
        if "placed" in parts:
            report_one_core("placed", size, rounds, PLACED_MEDIAN_TARGET, PLACED_WORST_TARGET)
    for size in sizes or BOARD_SIZES:
        if "boards" in parts:
            report_boards(size)
    print(f"run in {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
