"""ORB keypoint extraction on a 1920x1080 image: kestrava.vision.features.Detection
against the same work done straight through OpenCV's Python bindings.

Both sides detect up to 500 ORB keypoints with OpenCV's default settings and
compute their descriptors; both hand the keypoints to Python as objects. The
image set and the Detection are built once, outside the timing, as a user
who extracts keypoints repeatedly would.

Then the automatic match pruner on that image and a view of it under strong
perspective, and on OpenCV's sample photographs where installed (the box and
the scene it lies in, mostly wrong matches; a chessboard stereo pair, a
scene with depth), each with 2000 ORB keypoints and cross-checked
brute-force matches: Detection.detect_matches with AutomaticMatchPruner
against the same matching without a pruner (the difference is the pruner's
time), beside the two RANSAC estimates through OpenCV that a user would run
on the same matches to choose between a homography and a fundamental matrix.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_features.py [repeats]
"""
import os
import statistics
import sys
import time

import cv2
import numpy as np

import kestrava
from kestrava.vision import features

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes"))
import sample_photos  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
TARGET_RATIO = 1.15


def textured_image(seed=0):
    rng = np.random.default_rng(seed)
    image = np.full((HEIGHT, WIDTH), 128, np.uint8)
    for _ in range(WIDTH * HEIGHT // 600):
        x, y = int(rng.integers(0, WIDTH)), int(rng.integers(0, HEIGHT))
        w, h = int(rng.integers(3, 60)), int(rng.integers(3, 60))
        color = int(rng.integers(0, 256))
        if rng.integers(0, 2):
            cv2.rectangle(image, (x, y), (x + w, y + h), color, -1)
        else:
            cv2.ellipse(image, (x, y), (w // 2 + 1, h // 2 + 1), float(rng.integers(0, 180)), 0, 360, color, -1)
    return cv2.GaussianBlur(image, (3, 3), 0.8)


def timed(work, repeats):
    work()    # warm-up: first-call allocations and thread pool start
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples), samples


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    image = textured_image()

    detection = features.Detection(kestrava.SharedImageSet([image]), features.ORB())
    orb = cv2.ORB_create()

    def through_kestrava():
        return detection.extract_keypoints()

    def through_opencv():
        return orb.detectAndCompute(image, None)

    ours = through_kestrava()[0]
    theirs, descriptors = through_opencv()
    print(f"image {WIDTH}x{HEIGHT}, keypoints: kestrava {len(ours)}, OpenCV {len(theirs)}")

    # alternate the two so that both see the same machine load
    kestrava_times, opencv_times = [], []
    for _ in range(3):
        kestrava_times += timed(through_kestrava, repeats // 3)[1]
        opencv_times += timed(through_opencv, repeats // 3)[1]
    k, o = statistics.median(kestrava_times), statistics.median(opencv_times)
    ratio = k / o
    print(f"Detection.extract_keypoints: {k * 1e3:8.2f} ms (median of {len(kestrava_times)})")
    print(f"cv2 ORB.detectAndCompute:    {o * 1e3:8.2f} ms (median of {len(opencv_times)})")
    verdict = "within" if ratio <= TARGET_RATIO else "OVER"
    print(f"ratio kestrava / OpenCV:     {ratio:8.3f} ({verdict} the target of {TARGET_RATIO})")

    time_pruning(image, repeats)


def time_pruning(image, repeats):
    corners = np.float32([[0, 0], [WIDTH, 0], [WIDTH, HEIGHT], [0, HEIGHT]])
    seen = np.float32([[60, 30], [WIDTH - 400, 220], [WIDTH - 400, HEIGHT - 220], [60, HEIGHT - 30]])
    other = cv2.warpPerspective(image, cv2.getPerspectiveTransform(corners, seen), (WIDTH, HEIGHT))
    time_pruning_of("warped textured image", image, other, repeats)
    place = sample_photos.folder()
    if place is None:
        print(f"pruning on photographs skipped: {sample_photos.MISSING}")
        return
    for label, first, second in (("box in its scene", "box.png", "box_in_scene.png"),
                                 ("stereo pair", "left01.jpg", "right01.jpg")):
        time_pruning_of(label, cv2.imread(os.path.join(place, first), cv2.IMREAD_GRAYSCALE),
                        cv2.imread(os.path.join(place, second), cv2.IMREAD_GRAYSCALE), repeats)


def time_pruning_of(label, image, other, repeats):
    pair = kestrava.SharedImageSet([image, other])

    def detection(pruner):
        d = features.Detection(pair, features.ORB(max_features=2000),
                               matcher=features.BruteForceMatcher(cross_check=True), pruner=pruner)
        d.extract_keypoints()
        return d

    plain, automatic = detection(None), detection(features.AutomaticMatchPruner())
    orb = cv2.ORB_create(2000)
    (k1, d1), (k2, d2) = orb.detectAndCompute(image, None), orb.detectAndCompute(other, None)
    bf = cv2.BFMatcher(cv2.NORM_HAMMING, crossCheck=True)

    matches = bf.match(d1, d2)
    src = np.float32([k1[m.queryIdx].pt for m in matches])
    dst = np.float32([k2[m.trainIdx].pt for m in matches])

    def through_opencv():
        cv2.findHomography(src, dst, cv2.RANSAC, 3.0)
        cv2.findFundamentalMat(src, dst, cv2.FM_RANSAC, 3.0, 0.99)

    kept = len(automatic.detect_matches(0, 1))
    print(f"pruning, {label}: {len(plain.detect_matches(0, 1))} matches, the automatic pruner keeps {kept}")
    # each pruned run right after an unpruned one, so that both see the same
    # load: the pruner's time is the median of their differences, in wall
    # time and in the process's processor time (matching runs on all cores)
    wall, processor, opencv_wall, opencv_processor = [], [], [], []
    for _ in range(repeats):
        runs = []
        for d in (plain, automatic):
            start, start_cpu = time.perf_counter(), time.process_time()
            d.detect_matches(0, 1)
            runs.append((time.perf_counter() - start, time.process_time() - start_cpu))
        wall.append(runs[1][0] - runs[0][0])
        processor.append(runs[1][1] - runs[0][1])
        start, start_cpu = time.perf_counter(), time.process_time()
        through_opencv()
        opencv_wall.append(time.perf_counter() - start)
        opencv_processor.append(time.process_time() - start_cpu)
    print(f"  automatic pruner in Detection.detect_matches: {statistics.median(wall) * 1e3:8.2f} ms wall, "
          f"{statistics.median(processor) * 1e3:8.2f} ms processor (medians of {repeats})")
    print(f"  cv2 findHomography + findFundamentalMat on {len(matches)} matches: "
          f"{statistics.median(opencv_wall) * 1e3:8.2f} ms wall, {statistics.median(opencv_processor) * 1e3:8.2f} ms processor")


if __name__ == "__main__":
    main()
