"""Image sharpness: kestrava.vision.estimate_image_sharpness against the same
blur-annoyance measure written with cv2 (cv2.blur, cv2.absdiff, cv2.max and
sums over the neighbour differences), on grey images of 640x480, 1280x720 and
1920x1080. Both must give the same coefficient before timing; the page faults
of a call are printed beside its time (a first touch of a page is dear on a
virtual machine, and repeated calls should not pay it again).

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_image_sharpness.py [repeats]
"""
import os
import resource
import sys

import cv2
import numpy as np

import kestrava
from kestrava import vision
from side_by_side import compare, report

SIZES = [(640, 480), (1280, 720), (1920, 1080)]
HALF_SIZE = 4
TARGET_RATIO = 1.0


def photograph_like(width, height):
    """Blurred noise with a few sharp edges: variation at every scale."""
    rng = np.random.default_rng(7)
    image = cv2.GaussianBlur(rng.integers(0, 256, (height, width), dtype=np.uint8), (0, 0), 2.0)
    for _ in range(40):
        x, y = rng.integers(0, width), rng.integers(0, height)
        cv2.rectangle(image, (int(x), int(y)), (int(x) + 60, int(y) + 40), int(rng.integers(0, 256)), -1)
    return image


def annoyance_with_cv2(image, half_size):
    """The measure as a user would write it with cv2 and NumPy."""
    grey = image.astype(np.float32)
    length = 2 * half_size + 1
    worst = 0.0
    for blurred, current, previous in (
            (cv2.blur(grey, (1, length)), (slice(1, None), slice(None)), (slice(None, -1), slice(None))),
            (cv2.blur(grey, (length, 1)), (slice(None), slice(1, None)), (slice(None), slice(None, -1)))):
        difference = cv2.absdiff(grey[current], grey[previous])
        difference_blurred = cv2.absdiff(blurred[current], blurred[previous])
        lost = cv2.max(difference - difference_blurred, 0.0)
        total = float(difference.sum(dtype=np.float64))
        share = 1.0 if total <= 0 else (total - float(lost.sum(dtype=np.float64))) / total
        worst = max(worst, min(max(share, 0.0), 1.0))
    return worst


def faults_per_call(work, calls=10):
    work()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(calls):
        work()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    print(f"load average before: {os.getloadavg()}")
    for width, height in SIZES:
        image = photograph_like(width, height)
        images = kestrava.SharedImageSet(image[None])

        def ours():
            return vision.estimate_image_sharpness(images, blur_kernel_half_size=HALF_SIZE)

        def theirs():
            return annoyance_with_cv2(image, HALF_SIZE)

        assert abs(ours()[0] - theirs()) < 1e-9, (ours(), theirs())
        k, o, samples = compare(ours, theirs, repeats)
        report(f"estimate_image_sharpness ({width}x{height})", "cv2.blur + absdiff + max + sums", k, o, samples,
               TARGET_RATIO, digits=3)
        print(f"page faults a call: kestrava {faults_per_call(ours):.0f}, cv2 {faults_per_call(theirs):.0f}")
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
