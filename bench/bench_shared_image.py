#!/usr/bin/python3
"""Cost of moving images into kestrava and back.

One 1920x1080 RGB image into a kestrava.SharedImage and out again as a view,
and a stack of 20 such images into a kestrava.SharedImageSet, each beside the
NumPy copies that are the least any conversion owning its pixels can cost
(numpy.copy of the image; twenty numpy.copy calls, one per image of the
stack). Reading back is a view, so both ratios should stay close to 1.

Run with the built package on the path, for example:
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_shared_image.py
"""

import sys
from pathlib import Path

import numpy as np

import kestrava

sys.path.insert(0, str(Path(__file__).resolve().parent))
from side_by_side import compare, report  # noqa: E402

IMAGE_TARGET = 1.2
STACK_TARGET = 1.2
STACK_SIZE = 20


def bench_image(rng):
    array = rng.integers(0, 256, size=(1080, 1920, 3), dtype=np.uint8)

    def round_trip():
        return kestrava.SharedImage(array).numpy()

    def plain_copy():
        return np.copy(array)

    view = round_trip()
    assert np.array_equal(view, array) and not view.flags.writeable
    ours, theirs, samples = compare(round_trip, plain_copy, repeats=100, rounds=5)
    report("SharedImage(array).numpy()", "numpy.copy(array)", ours, theirs, samples, IMAGE_TARGET,
           digits=3, against="NumPy")


def bench_stack(rng):
    stack = rng.integers(0, 256, size=(STACK_SIZE, 1080, 1920, 3), dtype=np.uint8)

    def into_set():
        return kestrava.SharedImageSet(stack)

    def plain_copies():
        return [np.copy(image) for image in stack]

    images = into_set()
    views = [images[i].numpy() for i in range(len(images))]
    assert all(np.array_equal(v, s) for v, s in zip(views, stack))
    # the view shares the image's pixels rather than copying them again
    assert all(np.shares_memory(images[i].numpy(), views[i]) for i in range(len(images)))
    ours, theirs, samples = compare(into_set, plain_copies, repeats=20, rounds=5)
    report(f"SharedImageSet({STACK_SIZE}x1080x1920x3)", f"{STACK_SIZE} x numpy.copy", ours, theirs, samples,
           STACK_TARGET, against="NumPy")


def main():
    rng = np.random.default_rng(0)
    bench_image(rng)
    print()
    bench_stack(rng)


if __name__ == "__main__":
    main()
