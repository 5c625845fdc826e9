#!/usr/bin/python3
"""Cost of a save against the number of files in its folder.

An image sequence is written as one 8x8 PNG after another into one folder,
so a save's cost must not grow with the files already there. Each frame is
saved under a new name by kestrava.io.save and, beside it, by cv2.imwrite
(what a user would otherwise call: it neither syncs the file to the disk nor
guards the old content, so it is the floor), into folders that already hold
0, 20,000 and 100,000 files. The first save of the process into each folder is
timed on its own (saves look for what killed saves left in a folder once per
process), then the median of the rest, as elapsed time and as the processor
time of this process (user and system): the elapsed time of a save is mostly
its wait for the disk (fsync), which a loaded machine stretches at random,
while reading a folder is processor time. The target: a save into the
fullest folder takes at most TARGET times the processor time of one into the
empty folder.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_io.py [repeats]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

import cv2
import numpy as np

import kestrava
from kestrava import io


FOLDER_SIZES = [0, 20_000, 100_000]
TARGET = 1.5


def filled_folder(parent, count):
    folder = os.path.join(parent, f"{count}-files")
    os.mkdir(folder)
    for i in range(count):
        os.close(os.open(os.path.join(folder, f"earlier_{i:06d}.png"), os.O_CREAT | os.O_WRONLY, 0o644))
    return folder


def frame_names(folder, prefix):
    counter = iter(range(10**9))
    return lambda: os.path.join(folder, f"{prefix}_{next(counter):06d}.png")


def medians(work, repeats):
    """Median elapsed and processor time of `repeats` calls of `work`."""
    elapsed, processor = [], []
    for _ in range(repeats):
        wall, cpu = time.perf_counter(), time.process_time()
        work()
        processor.append(time.process_time() - cpu)
        elapsed.append(time.perf_counter() - wall)
    return statistics.median(elapsed), statistics.median(processor)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    image = np.random.default_rng(1).integers(0, 256, (8, 8, 3), dtype=np.uint8)
    images = kestrava.SharedImageSet([image])
    parent = tempfile.mkdtemp(prefix="kestrava-bench-io-")
    cpu = {}
    try:
        warm_up = frame_names(parent, "warm-up")
        medians(lambda: io.save(images, warm_up()), 20)  # first-call set-up, caches
        print(f"8x8 PNG saved under a new name (ms; median of {repeats}: elapsed / processor)")
        print(f"{'files in folder':>16} {'first io.save':>14} {'io.save':>16} {'cv2.imwrite':>16}")
        for count in FOLDER_SIZES:
            folder = filled_folder(parent, count)
            ours_name, theirs_name = frame_names(folder, "ours"), frame_names(folder, "cv2")
            first = time.perf_counter()
            io.save(images, ours_name())
            first = time.perf_counter() - first
            ours = medians(lambda: io.save(images, ours_name()), repeats)
            theirs = medians(lambda: cv2.imwrite(theirs_name(), image), repeats)
            saved = io.load(os.path.join(folder, "ours_000001.png"))[0].numpy()
            assert np.array_equal(saved, image)
            cpu[count] = ours[1]
            print(f"{count:>16,} {first * 1e3:>14.2f} {ours[0] * 1e3:>7.3f} / {ours[1] * 1e3:>6.3f} "
                  f"{theirs[0] * 1e3:>7.3f} / {theirs[1] * 1e3:>6.3f}")
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(parent, ignore_errors=True)
    growth = cpu[FOLDER_SIZES[-1]] / cpu[FOLDER_SIZES[0]]
    verdict = "within" if growth <= TARGET else "OVER"
    print(f"io.save processor time at {FOLDER_SIZES[-1]:,} files / at {FOLDER_SIZES[0]}: {growth:.2f} "
          f"({verdict} the target of {TARGET})")


if __name__ == "__main__":
    main()
