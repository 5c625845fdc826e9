#!/usr/bin/python3
"""Cost of moving a 1920x1080 RGB image into a kestrava.SharedImage and back.

Compared with numpy.copy of the same array, the least any conversion that
owns its pixels can cost. Reading back is a view, so the ratio should stay
close to 1.

Run with the built package on the path, for example:
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_shared_image.py
"""

import timeit

import numpy as np

import kestrava


def main():
    array = np.random.default_rng(0).integers(0, 256, size=(1080, 1920, 3), dtype=np.uint8)

    def round_trip():
        return kestrava.SharedImage(array).numpy()

    def plain_copy():
        return np.copy(array)

    assert np.array_equal(round_trip(), array)
    repeats, number = 7, 50
    ours = min(timeit.repeat(round_trip, repeat=repeats, number=number)) / number
    floor = min(timeit.repeat(plain_copy, repeat=repeats, number=number)) / number

    print(f"SharedImage(array).numpy(): {ours * 1e3:8.3f} ms")
    print(f"numpy.copy(array):          {floor * 1e3:8.3f} ms")
    print(f"ratio:                      {ours / floor:8.2f}")


if __name__ == "__main__":
    main()
