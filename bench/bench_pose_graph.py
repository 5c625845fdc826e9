"""Pose-graph least squares against Open3D's own global optimisation.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_pose_graph.py [--direct PATH] [--nodes N]

The graph: N poses (default 1000) on a wavy circle, noisy odometry between
neighbours, a closure every 10 poses to the pose 10 further on, and one from
the last pose back to the first. Every edge carries the information matching
its noise. Both solvers start from the same dead-reckoning poses with node 0
fixed and stop after at most 100 iterations or when the cost improves by
less than 1e-6 relatively.

``PoseGraphOptimization.LeastSquaresSolution.optimize`` is timed (best of a
few repeats, graph built outside the timing) with the kernel NONE (plain
least squares, what Open3D solves when no edge is marked uncertain) and with
the default HUBER kernel. Open3D has no Python package here, so its
optimisation runs in a small C++ program (bench/open3d_pose_graph_pass, built
with ``cmake -S bench -B <dir>`` or ``-DKESTRAVA_BUILD_BENCH=ON``); without it
only our times are printed. Reported: the best time, the ratio to Open3D,
and each result's RMS translation error and largest rotation error against
the true poses.
"""

import argparse
import math
import os
import pathlib
import subprocess
import tempfile
import time

import numpy as np

from kestrava import vision

ROTATION_SIGMA = 0.01   # radians, per odometry step
TRANSLATION_SIGMA = 0.05
MAX_ITERATIONS = 100
RELATIVE_TOLERANCE = 1e-6


def rotation(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def rigid(r, t):
    m = np.eye(4)
    m[:3, :3] = r
    m[:3, 3] = t
    return m


def inverse(m):
    return rigid(m[:3, :3].T, -m[:3, :3].T @ m[:3, 3])


def random_motion(rng):
    w = rng.normal(scale=ROTATION_SIGMA, size=3)
    angle = np.linalg.norm(w)
    r = rotation(w, angle) if angle > 0 else np.eye(3)
    return rigid(r, rng.normal(scale=TRANSLATION_SIGMA, size=3))


def make_graph(count, seed=7):
    rng = np.random.default_rng(seed)
    truth = []
    for i in range(count):
        a = 2 * math.pi * i / count
        r = rotation([0, 0, 1], a + 0.3) @ rotation([1, 0, 0], 0.2 * math.sin(5 * a))
        truth.append(rigid(r, [count / 10 * math.cos(a), count / 10 * math.sin(a), math.sin(3 * a)]))
    info = np.diag([1 / TRANSLATION_SIGMA ** 2] * 3 + [1 / (ROTATION_SIGMA / 2) ** 2] * 3)
    pairs = [(i, i + 1) for i in range(count - 1)] + [(i, i + 10) for i in range(0, count - 10, 10)]
    pairs.append((count - 1, 0))
    edges = [(a, b, inverse(truth[a]) @ truth[b] @ random_motion(rng), info) for a, b in pairs]
    initial = [truth[0]]
    for a, b, z, _ in edges[:count - 1]:
        initial.append(initial[-1] @ z)
    return truth, initial, edges


def errors(poses, truth):
    dt = [np.linalg.norm(p[:3, 3] - t[:3, 3]) for p, t in zip(poses, truth)]
    angles = [math.acos(np.clip((np.trace(t[:3, :3].T @ p[:3, :3]) - 1) / 2, -1, 1)) for p, t in zip(poses, truth)]
    return math.sqrt(np.mean(np.square(dt))), max(angles)


def time_ours(truth, initial, edges, kernel, repeats):
    best, result = math.inf, None
    for _ in range(repeats):
        graph = vision.PoseGraphOptimization.LeastSquaresSolution(
            robust_kernel=kernel, apply_spanning_tree_initialization=False)
        graph.max_iter = MAX_ITERATIONS
        graph.gain_threshold = RELATIVE_TOLERANCE
        for i, p in enumerate(initial):
            graph.add_pose(i, p, fixed=(i == 0))
        for a, b, z, info in edges:
            graph.add_constraint(a, b, z, info)
        start = time.perf_counter()
        result = graph.optimize()
        best = min(best, time.perf_counter() - start)
    return best, [result[i] for i in range(len(initial))]


def write_graph(path, initial, edges):
    with open(path, "w") as f:
        f.write(f"{len(initial)} {len(edges)}\n")
        for i, p in enumerate(initial):
            f.write(f"{i} {int(i == 0)} " + " ".join(repr(v) for v in p.ravel()) + "\n")
        for a, b, z, info in edges:
            f.write(f"{a} {b} " + " ".join(repr(v) for v in np.concatenate([z.ravel(), info.ravel()])) + "\n")


def time_open3d(program, initial, edges, repeats):
    with tempfile.TemporaryDirectory() as folder:
        graph_path = os.path.join(folder, "graph.txt")
        out_path = os.path.join(folder, "poses.txt")
        write_graph(graph_path, initial, edges)
        run = subprocess.run([program, graph_path, out_path, str(repeats), str(MAX_ITERATIONS),
                              str(RELATIVE_TOLERANCE)], capture_output=True, text=True, check=True)
        poses = np.loadtxt(out_path).reshape(-1, 4, 4)
    return float(run.stdout.split()[0]), list(poses)


def find_direct(explicit):
    if explicit:
        return explicit
    here = pathlib.Path(__file__).resolve().parent
    for candidate in [here.parent / "build-bench" / "open3d_pose_graph_pass",
                      *here.parent.glob("build*/bench/open3d_pose_graph_pass")]:
        if candidate.exists():
            return str(candidate)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--direct", help="path of the open3d_pose_graph_pass program")
    parser.add_argument("--nodes", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    truth, initial, edges = make_graph(args.nodes)
    rms0, rot0 = errors(initial, truth)
    print(f"{args.nodes} nodes, {len(edges)} edges; dead reckoning: RMS translation {rms0:.4f}, "
          f"max rotation {math.degrees(rot0):.3f} deg")

    program = find_direct(args.direct)
    reference = None
    if program:
        seconds, poses = time_open3d(program, initial, edges, args.repeats)
        reference = seconds
        rms, rot = errors(poses, truth)
        print(f"{'Open3D GlobalOptimization (LM)':34s} {seconds * 1000:9.1f} ms  {'':>9s}  "
              f"RMS translation {rms:.4f}, max rotation {math.degrees(rot):.3f} deg")
    else:
        print("(open3d_pose_graph_pass not found: Open3D is not timed)")

    Kernel = vision.PoseGraphOptimization.LeastSquaresSolution.RobustKernel
    for kernel in (Kernel.NONE, Kernel.HUBER):
        seconds, poses = time_ours(truth, initial, edges, kernel, args.repeats)
        rms, rot = errors(poses, truth)
        ratio = f"x{seconds / reference:.2f}" if reference else ""
        print(f"{'LeastSquaresSolution (' + kernel.name + ')':34s} {seconds * 1000:9.1f} ms  {ratio:>9s}  "
              f"RMS translation {rms:.4f}, max rotation {math.degrees(rot):.3f} deg")


if __name__ == "__main__":
    main()
