"""ORB keypoint extraction on a 1920x1080 image: kestrava.vision.features.Detection
against the same work done straight through OpenCV's Python bindings.

Both sides detect up to 500 ORB keypoints with OpenCV's default settings and
compute their descriptors; both hand the keypoints to Python as objects. The
image set and the Detection are built once, outside the timing, as a user
who extracts keypoints repeatedly would.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_features.py [repeats]
"""
import statistics
import sys
import time

import cv2
import numpy as np

import kestrava
from kestrava.vision import features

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


if __name__ == "__main__":
    main()
