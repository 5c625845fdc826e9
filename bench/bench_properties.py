"""Loading marker configuration files: time against file size.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_properties.py [--small N] [--large N]

A marker file names its values, and a file may hold many of them: every
value must be found by name in constant or logarithmic time, or loading
grows with the square of the file. Each file here is a chessboard marker file
with N extra entries (default N = 20,000 and 200,000) of one of two shapes:
N parameters in one block, or N blocks of one parameter. Timed, each in a
process of its own (as a user loads a file: into memory not touched before),
in processor time (which other work on the machine does not add to), best of
a few runs: ``marker_configuration.load_marker`` of the file, and beside it
what a user could do instead, parsing the same file with Python's
``xml.etree.ElementTree``. Reported: the times, the ratio of our load to the
parse, and how the load time grows from the small to the large file (10x
the entries: a ratio near 10 is linear time, near 100 quadratic).
"""

import argparse
import os
import subprocess
import sys
import tempfile

from kestrava.vision import marker_configuration as mc

# Times one load in a new process, after a load of a small file (which the
# first call's one-time costs go to): `python -c TIMER <loader> <small> <path>`.
TIMER = """
import sys, time, xml.etree.ElementTree
from kestrava.vision import marker_configuration
load = {"load_marker": marker_configuration.load_marker, "ElementTree": xml.etree.ElementTree.parse}[sys.argv[1]]
load(sys.argv[2])
start = time.process_time()
load(sys.argv[3])
print(time.process_time() - start)
"""


def parameters(n):
    return "".join(f'<param name="Extra {i}" value="{i}"/>' for i in range(n))


def blocks(n):
    return "".join(f'<property name="Extra"><param name="Value" value="{i}"/></property>' for i in range(n))


SHAPES = {"parameters in one block": parameters, "blocks of one parameter": blocks}


def marker_file(folder, shape, n):
    path = os.path.join(folder, f"{shape.split()[0]}-{n}.xml")
    with open(path, "w") as out:
        out.write('<?xml version="1.0"?><propertyfile version="1"><property name="">'
                  '<param name="Marker type" value="2"/>'
                  '<property name="Chessboard"><param name="Grid size" value="9 7"/></property>'
                  + SHAPES[shape](n) + "</property></propertyfile>")
    return path


def best_time(loader, warm_up, path, repeats):
    command = [sys.executable, "-c", TIMER, loader, warm_up, path]
    return min(float(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
               for _ in range(repeats))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", type=int, default=20_000)
    parser.add_argument("--large", type=int, default=200_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    print(f"{'shape':26s} {'entries':>8s} {'MB':>6s} {'load_marker':>12s} {'ElementTree':>12s} {'ratio':>6s}")
    with tempfile.TemporaryDirectory() as folder:
        warm_up = marker_file(folder, "parameters in one block", 10)
        for shape in SHAPES:
            loads = {}
            for n in (args.small, args.large):
                path = marker_file(folder, shape, n)
                board = mc.load_marker(path)
                assert isinstance(board, mc.ChessboardInfo) and list(board.grid_size) == [9, 7]
                loads[n] = best_time("load_marker", warm_up, path, args.repeats)
                parse = best_time("ElementTree", warm_up, path, args.repeats)
                size = os.path.getsize(path) / 1e6
                print(f"{shape:26s} {n:8d} {size:6.1f} {loads[n]:11.3f}s {parse:11.3f}s {loads[n] / parse:6.2f}")
            growth = loads[args.large] / loads[args.small]
            print(f"{shape:26s} {args.large // args.small}x the entries: {growth:.1f}x the load time")


if __name__ == "__main__":
    main()
