"""Pose graphs with and without wrong loop closures: the module against Open3D's global optimisation.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_pose_graph.py [--nodes 10 50 200 800] [--seeds 1 2 3]

The graph: N poses on a flat ring of radius 10 m, each facing along it;
odometry between neighbours and N/2 random loop closures between poses at
least 5 ids apart, with 0.02 m / 0.01 rad noise and the matching information;
plus max(5, 4% of N) wrong closures, off by a rotation of 30 to 120 degrees
and up to 5 m, with the same information as the true ones. Node 0 is fixed and
every solver starts from dead reckoning.

Timed, best of a few repeats with the graph built outside the timing:
- Open3D's ``global_optimization`` (Levenberg-Marquardt, its line process on
  the closures, the odometry certain; its default option values, node 0 the
  reference), run in a child process so that a run that takes too long under
  load can be cut off; with several --prune-thresholds, it runs at each
  edge_prune_threshold and the one whose worst translation error is smallest
  is reported (chosen knowing the true poses: on one draw of the noise, the
  best of several estimators lands closer than any one of them does on
  average);
- ``PoseGraphOptimization.LeastSquaresSolution`` with its defaults (HUBER,
  spanning-tree start) and with each kernel that rejects outliers.
Both stop after 100 iterations at most or when the cost improves by less than
1e-6 relatively. Each ring is solved as it is and with its wrong closures.
Reported per solve: the time, Open3D's time over ours, and the largest and
the median rotation error (degrees) and translation error (metres) of the
poses against the true ones, under a line with what plain least squares
reaches on the ring without the wrong closures (the estimate the noise
allows). Rings above 200 poses are solved once (Open3D takes minutes there);
the smaller ones are timed best of --repeats. With several --seeds, each
seed's rings are reported in turn, then per kernel and per error how many
of the solves are at most Open3D's.

A second part solves spheres of rings (--sphere-sides, the layout of the
classic sphere benchmark: odometry along rings stacked up a sphere, each pose
joined to the one below it, 0.02 m / 0.01 rad noise; start dead reckoning)
with the module's defaults and with Open3D, and prints the growth of the
module's time with the number of poses. Times are CPU seconds of the process
that solves (the module's, or Open3D's child process), pinned to one core
(--core).

Everything runs twice: as the machine is, then with every core kept busy by
as many spinning processes as there are cores (the benchmark starts them and
stops them). The load average at the start of each pass is printed: on a
shared machine "as it is" may not be idle.
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

MAX_ITERATIONS = 100
RELATIVE_TOLERANCE = 1e-6
REJECTING_KERNELS = ["CAUCHY", "DCS", "GEMAN_MC_CLURE", "WELSCH", "TUKEY", "SATURATED"]

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenes"))
from pose_rings import ring, sphere, worst_and_median  # noqa: E402


# --- the module --------------------------------------------------------------------

def time_module(start, edges, kernel, repeats, spanning_tree=True):
    from kestrava import vision
    solution = vision.PoseGraphOptimization.LeastSquaresSolution
    best, result = math.inf, None
    for _ in range(repeats):
        graph = solution(robust_kernel=getattr(solution.RobustKernel, kernel),
                         apply_spanning_tree_initialization=spanning_tree)
        graph.max_iter = MAX_ITERATIONS
        graph.gain_threshold = RELATIVE_TOLERANCE
        for i, p in enumerate(start):
            graph.add_pose(i, p, fixed=(i == 0))
        for a, b, z, information in edges:
            graph.add_constraint(a, b, z, information)
        began = time.process_time()
        result = graph.optimize()
        best = min(best, time.process_time() - began)
    return best, [result[i] for i in range(len(start))]


# --- Open3D, in a child process ----------------------------------------------------

def open3d_information(information):
    """(tx, ty, tz, qx, qy, qz) information -> Open3D's (rx, ry, rz, tx, ty, tz), q = r / 2."""
    permute = np.zeros((6, 6))
    permute[0:3, 3:6] = np.eye(3)
    permute[3:6, 0:3] = 0.5 * np.eye(3)
    return permute.T @ information @ permute


def open3d_worker(graph_path, result_path, repeats, prune_threshold):
    import open3d as o3d
    registration = o3d.pipelines.registration
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    data = np.load(graph_path)
    criteria = registration.GlobalOptimizationConvergenceCriteria()
    criteria.max_iteration = MAX_ITERATIONS
    criteria.min_relative_increment = RELATIVE_TOLERANCE
    criteria.min_relative_residual_increment = RELATIVE_TOLERANCE
    # Open3D's own defaults, with node 0 as the reference
    option = registration.GlobalOptimizationOption(max_correspondence_distance=0.075,
                                                   edge_prune_threshold=prune_threshold,
                                                   preference_loop_closure=1.0, reference_node=0)
    best, poses = math.inf, None
    for _ in range(repeats):
        graph = registration.PoseGraph()
        for p in data["start"]:
            graph.nodes.append(registration.PoseGraphNode(p))
        for (a, b), z, information in zip(data["pairs"], data["transforms"], data["informations"]):
            # Open3D's edge (source, target, T) asks for T = X_target^-1 * X_source;
            # the closures go through its line process
            graph.edges.append(registration.PoseGraphEdge(int(b), int(a), z, open3d_information(information),
                                                          uncertain=bool(b - a != 1)))
        began = time.process_time()
        registration.global_optimization(graph, registration.GlobalOptimizationLevenbergMarquardt(), criteria,
                                         option)
        best = min(best, time.process_time() - began)
        poses = np.array([np.asarray(node.pose) for node in graph.nodes])
    np.savez(result_path, seconds=best, poses=poses)


def time_open3d(start, edges, repeats, timeout, prune_threshold=0.25):
    """(best seconds, poses), or (None, None) when Open3D is missing or ran past `timeout`."""
    with tempfile.TemporaryDirectory() as folder:
        graph_path = os.path.join(folder, "graph.npz")
        result_path = os.path.join(folder, "result.npz")
        np.savez(graph_path, start=np.array(start), pairs=np.array([(a, b) for a, b, _, _ in edges]),
                 transforms=np.array([z for _, _, z, _ in edges]),
                 informations=np.array([information for _, _, _, information in edges]))
        try:
            subprocess.run([sys.executable, __file__, "--open3d-worker", graph_path, result_path, str(repeats),
                            str(prune_threshold)],
                           check=True, timeout=timeout, capture_output=True)
        except subprocess.TimeoutExpired:
            return None, None
        except subprocess.CalledProcessError as error:
            print(f"  (Open3D failed: {error.stderr.decode().strip().splitlines()[-1:]})")
            return None, None
        result = np.load(result_path)
        return float(result["seconds"]), list(result["poses"])


# --- the passes --------------------------------------------------------------------

class BusyCores:
    """As many spinning processes as there are cores, for the lifetime of the context."""

    def __enter__(self):
        self.processes = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                          for _ in range(os.cpu_count() or 1)]
        time.sleep(1.0)
        return self

    def __exit__(self, *exc):
        for p in self.processes:
            p.kill()
        for p in self.processes:
            p.wait()
        return False


def line(name, seconds, reference, poses, truth):
    """Prints one solve and returns its errors."""
    found = worst_and_median(poses, truth)
    ratio = f"x{reference / seconds:7.1f}" if reference else ""
    print(f"  {name:34s} {seconds * 1000:10.1f} ms {ratio:>9s}   rotation {found[0]:6.2f} {found[1]:6.2f} deg, "
          f"translation {found[2]:6.3f} {found[3]:6.3f} m")
    return found


def closest_open3d(start, edges, truth, repeats, timeout, thresholds):
    """(seconds, poses, threshold) of the Open3D run among `thresholds` whose worst translation error is smallest,
    or (None, None, None)."""
    best = (None, None, None)
    for threshold in thresholds:
        seconds, poses = time_open3d(start, edges, repeats, timeout, threshold)
        if poses is not None and (best[1] is None
                                  or worst_and_median(poses, truth)[2] < worst_and_median(best[1], truth)[2]):
            best = (seconds, poses, threshold)
    return best


def run_ring(count, seed, with_wrong, kernels, repeats, timeout, thresholds):
    """The solves of one ring; returns [(kernel, module's errors, Open3D's errors or None)]."""
    truth, start, edges, wrong = ring(count, seed)
    used = edges + wrong if with_wrong else edges
    clean = worst_and_median(time_module(start, edges, "NONE", 1, spanning_tree=False)[1], truth)
    print(f"{count} poses, seed {seed}: {len(edges)} true edges"
          + (f" + {len(wrong)} wrong closures" if with_wrong else ", no wrong closure")
          + f"; without wrong closures plain least squares reaches rotation {clean[0]:.2f} {clean[1]:.2f} deg, "
          f"translation {clean[2]:.3f} {clean[3]:.3f} m  (time, Open3D/ours, worst and median errors)")
    rounds = repeats if count <= 200 else 1
    reference, poses, threshold = closest_open3d(start, used, truth, rounds, timeout, thresholds)
    theirs = None
    if reference is None:
        print(f"  {'Open3D global_optimization':34s} {'(none within ' + str(timeout) + ' s)':>13s}")
    else:
        theirs = line(f"Open3D global_optimization ({threshold})", reference, None, poses, truth)
    results = []
    for kernel in ["HUBER (default)"] + kernels:
        seconds, poses = time_module(start, used, kernel.split()[0], rounds)
        results.append((kernel, line(f"LeastSquaresSolution {kernel}", seconds, reference, poses, truth), theirs))
    return results


def run_pass(label, nodes, seeds, kernels, repeats, timeout, thresholds):
    print(f"\n== {label} (load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores)")
    results = []
    for seed in seeds:
        for count in nodes:
            for with_wrong in (False, True):
                results += run_ring(count, seed, with_wrong, kernels, repeats, timeout, thresholds)
    compared = [(kernel, ours, theirs) for kernel, ours, theirs in results if theirs is not None]
    if len(seeds) > 1 and compared:
        print("\nSolves in which each of the four errors is at most Open3D's:")
        for kernel in dict.fromkeys(kernel for kernel, _, _ in compared):
            rows = [(ours, theirs) for k, ours, theirs in compared if k == kernel]
            each = [sum(ours[i] <= theirs[i] for ours, theirs in rows) for i in range(4)]
            print(f"  {kernel:20s} worst rotation {each[0]}/{len(rows)}, median rotation {each[1]}/{len(rows)}, "
                  f"worst translation {each[2]}/{len(rows)}, median translation {each[3]}/{len(rows)}")


def run_spheres(sides, timeout):
    """The spheres of `sides` x `sides` poses, module and Open3D; then the growth of the module's time."""
    print(f"\n== spheres of rings (CPU seconds on one core; Open3D/ours; worst rotation and translation errors)")
    timed = []
    for side in sides:
        truth, start, edges = sphere(side, side)
        ours, poses = time_module(start, edges, "HUBER", 1)
        found = worst_and_median(poses, truth)
        reference, theirs = time_open3d(start, edges, 1, timeout)
        other = (f"Open3D {reference:8.3f} s x{reference / ours:5.2f}, {worst_and_median(theirs, truth)[2]:.3f} m"
                 if reference is not None else f"Open3D (none within {timeout:.0f} s)")
        print(f"  {side * side:6d} poses: module {ours:8.3f} s, {found[0]:5.2f} deg {found[2]:6.3f} m | {other}")
        timed.append((side * side, ours))
    if len(timed) > 1:
        (n0, t0), (n1, t1) = timed[0], timed[-1]
        print(f"  the module's time grows as n^{math.log(t1 / t0) / math.log(n1 / n0):.2f} from {n0} to {n1} poses")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--open3d-worker":
        open3d_worker(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, nargs="+", default=[10, 50, 200, 800])
    parser.add_argument("--seeds", type=int, nargs="+", default=[1], help="the rings' random seeds")
    parser.add_argument("--kernels", nargs="*", default=REJECTING_KERNELS,
                        help="kernels timed besides the default HUBER")
    parser.add_argument("--repeats", type=int, default=3, help="repeats for rings of up to 200 poses (larger: 1)")
    parser.add_argument("--prune-thresholds", type=float, nargs="+", default=[0.25],
                        help="Open3D's edge_prune_threshold values; the closest run of them is reported")
    parser.add_argument("--open3d-timeout", type=float, default=900.0, help="seconds before an Open3D run is cut off")
    parser.add_argument("--skip-busy", action="store_true", help="only the pass on the machine as it is")
    parser.add_argument("--sphere-sides", type=int, nargs="*", default=[20, 35, 50, 80],
                        help="spheres of side x side poses (none: skip them)")
    parser.add_argument("--core", type=int, default=0, help="the core every solve is pinned to")
    args = parser.parse_args()
    os.sched_setaffinity(0, {args.core})
    if args.sphere_sides:
        run_spheres(args.sphere_sides, args.open3d_timeout)

    run_pass("as the machine is", args.nodes, args.seeds, args.kernels, args.repeats, args.open3d_timeout,
             args.prune_thresholds)
    if not args.skip_busy:
        with BusyCores():
            run_pass("every core busy", args.nodes, args.seeds, args.kernels, args.repeats, args.open3d_timeout,
                     args.prune_thresholds)


if __name__ == "__main__":
    main()
