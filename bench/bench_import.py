#!/usr/bin/python3
"""How long importing the package takes, beside the imports users know.

Each import runs in a fresh interpreter, which times the import statement
alone (not the interpreter's own start); the sides alternate over the rounds
so that they see the same machine load, and the medians are compared:

- ``import kestrava`` (the base package: data types, exceptions, logging)
  beside ``import numpy``, which it needs anyway;
- ``import kestrava.vision`` (every algorithm) beside ``import cv2``.

Run with the built package on the path, for example:
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_import.py [--rounds N]
"""

import argparse
import statistics
import subprocess
import sys

COMPARISONS = [
    ("kestrava", "numpy", 1.5),
    ("kestrava.vision", "cv2", 0.5),
]

TIMER = "import time; start = time.perf_counter(); import {module}; print(time.perf_counter() - start)"


def import_seconds(module):
    out = subprocess.run([sys.executable, "-c", TIMER.format(module=module)], check=True, capture_output=True,
                         text=True).stdout
    return float(out.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()

    for ours, theirs, target in COMPARISONS:
        import_seconds(ours), import_seconds(theirs)    # warm the file cache
        our_times, their_times = [], []
        for _ in range(args.rounds):
            our_times.append(import_seconds(ours))
            their_times.append(import_seconds(theirs))
        mine, other = statistics.median(our_times), statistics.median(their_times)
        ratio = mine / other
        verdict = "within" if ratio <= target else "OVER"
        print(f"import {ours + ':':17} {mine * 1e3:7.1f} ms (median of {args.rounds})")
        print(f"import {theirs + ':':17} {other * 1e3:7.1f} ms")
        print(f"ratio:{'':18} {ratio:7.2f} ({verdict} the target of {target})")
        print()


if __name__ == "__main__":
    main()
