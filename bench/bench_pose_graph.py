"""Pose graphs with wrong loop closures: the module against Open3D's global optimisation.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_pose_graph.py [--nodes 100 200 1000]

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
  load can be cut off;
- ``PoseGraphOptimization.LeastSquaresSolution`` with its defaults (HUBER,
  spanning-tree start) and with each kernel that rejects outliers.
Both stop after 100 iterations at most or when the cost improves by less than
1e-6 relatively. Reported: the time, Open3D's time over ours, and each
result's RMS translation error and largest rotation error against the true
poses, next to what plain least squares reaches without the wrong closures.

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

TRANSLATION_SIGMA = 0.02
ROTATION_SIGMA = 0.01    # radians
MAX_ITERATIONS = 100
RELATIVE_TOLERANCE = 1e-6
REJECTING_KERNELS = ["CAUCHY", "DCS", "GEMAN_MC_CLURE", "WELSCH", "TUKEY", "SATURATED"]


# --- the ring ----------------------------------------------------------------------

def rotation(w):
    angle = np.linalg.norm(w)
    if angle == 0:
        return np.eye(3)
    k = np.asarray(w) / angle
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + math.sin(angle) * kx + (1 - math.cos(angle)) * kx @ kx


def rigid(r, t):
    m = np.eye(4)
    m[:3, :3] = r
    m[:3, 3] = t
    return m


def inverse(m):
    return rigid(m[:3, :3].T, -m[:3, :3].T @ m[:3, 3])


def make_ring(count, seed=1):
    """(truth, dead-reckoning start, true edges, wrong edges); an edge is (from, to, Z, information)."""
    rng = np.random.default_rng(seed)
    truth = []
    for i in range(count):
        a = 2 * math.pi * i / count
        truth.append(rigid(rotation([0, 0, a]), [10 * math.cos(a), 10 * math.sin(a), 0]))
    # the quaternion's vector part is half the rotation vector
    information = np.diag([TRANSLATION_SIGMA ** -2] * 3 + [(ROTATION_SIGMA / 2) ** -2] * 3)

    def noise():
        return rigid(rotation(rng.normal(scale=ROTATION_SIGMA, size=3)), rng.normal(scale=TRANSLATION_SIGMA, size=3))

    used = set()

    def new_pair():
        while True:
            a, b = sorted(int(v) for v in rng.integers(0, count, 2))
            if b - a >= 5 and (a, b) not in used:
                used.add((a, b))
                return a, b

    pairs = [(i, i + 1) for i in range(count - 1)] + [new_pair() for _ in range(count // 2)]
    edges = [(a, b, inverse(truth[a]) @ truth[b] @ noise(), information) for a, b in pairs]
    wrong = []
    for _ in range(max(5, round(0.04 * count))):
        a, b = new_pair()
        axis = rng.normal(size=3)
        axis *= math.radians(rng.uniform(30, 120)) / np.linalg.norm(axis)
        shift = rng.normal(size=3)
        shift *= rng.uniform(0, 5) / np.linalg.norm(shift)
        wrong.append((a, b, inverse(truth[a]) @ truth[b] @ rigid(rotation(axis), shift), information))
    start = [truth[0]]
    for _, _, z, _ in edges[:count - 1]:
        start.append(start[-1] @ z)
    return truth, start, edges, wrong


def errors(poses, truth):
    """(RMS translation error in m, largest rotation error in degrees)."""
    dt = [np.linalg.norm(p[:3, 3] - t[:3, 3]) for p, t in zip(poses, truth)]
    angles = [math.acos(np.clip((np.trace(t[:3, :3].T @ p[:3, :3]) - 1) / 2, -1, 1)) for p, t in zip(poses, truth)]
    return math.sqrt(np.mean(np.square(dt))), math.degrees(max(angles))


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
        began = time.perf_counter()
        result = graph.optimize()
        best = min(best, time.perf_counter() - began)
    return best, [result[i] for i in range(len(start))]


# --- Open3D, in a child process ----------------------------------------------------

def open3d_information(information):
    """(tx, ty, tz, qx, qy, qz) information -> Open3D's (rx, ry, rz, tx, ty, tz), q = r / 2."""
    permute = np.zeros((6, 6))
    permute[0:3, 3:6] = np.eye(3)
    permute[3:6, 0:3] = 0.5 * np.eye(3)
    return permute.T @ information @ permute


def open3d_worker(graph_path, result_path, repeats):
    import open3d as o3d
    registration = o3d.pipelines.registration
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    data = np.load(graph_path)
    criteria = registration.GlobalOptimizationConvergenceCriteria()
    criteria.max_iteration = MAX_ITERATIONS
    criteria.min_relative_increment = RELATIVE_TOLERANCE
    criteria.min_relative_residual_increment = RELATIVE_TOLERANCE
    # Open3D's own defaults, with node 0 as the reference
    option = registration.GlobalOptimizationOption(max_correspondence_distance=0.075, edge_prune_threshold=0.25,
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
        began = time.perf_counter()
        registration.global_optimization(graph, registration.GlobalOptimizationLevenbergMarquardt(), criteria,
                                         option)
        best = min(best, time.perf_counter() - began)
        poses = np.array([np.asarray(node.pose) for node in graph.nodes])
    np.savez(result_path, seconds=best, poses=poses)


def time_open3d(start, edges, repeats, timeout):
    """(best seconds, poses), or (None, None) when Open3D is missing or ran past `timeout`."""
    with tempfile.TemporaryDirectory() as folder:
        graph_path = os.path.join(folder, "graph.npz")
        result_path = os.path.join(folder, "result.npz")
        np.savez(graph_path, start=np.array(start), pairs=np.array([(a, b) for a, b, _, _ in edges]),
                 transforms=np.array([z for _, _, z, _ in edges]),
                 informations=np.array([information for _, _, _, information in edges]))
        try:
            subprocess.run([sys.executable, __file__, "--open3d-worker", graph_path, result_path, str(repeats)],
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
    rms, worst = errors(poses, truth)
    ratio = f"x{reference / seconds:7.1f}" if reference else ""
    print(f"  {name:34s} {seconds * 1000:10.1f} ms  {ratio:>8s}   RMS {rms:7.3f} m, worst {worst:6.1f} deg")


def run_pass(label, nodes, kernels, repeats, timeout):
    print(f"\n== {label} (load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores)")
    for count in nodes:
        truth, start, edges, wrong = make_ring(count)
        clean = errors(time_module(start, edges, "NONE", 1, spanning_tree=False)[1], truth)
        print(f"{count} poses, {len(edges)} true edges + {len(wrong)} wrong closures; without the wrong ones "
              f"plain least squares reaches RMS {clean[0]:.3f} m, worst {clean[1]:.1f} deg  (time, Open3D/ours)")
        rounds = repeats if count <= 200 else 1
        reference, poses = time_open3d(start, edges + wrong, rounds, timeout)
        if reference is None:
            print(f"  {'Open3D global_optimization':34s} {'(none within ' + str(timeout) + ' s)':>13s}")
        else:
            line("Open3D global_optimization", reference, None, poses, truth)
        for kernel in ["HUBER (default)"] + kernels:
            seconds, poses = time_module(start, edges + wrong, kernel.split()[0], rounds)
            line(f"LeastSquaresSolution {kernel}", seconds, reference, poses, truth)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--open3d-worker":
        open3d_worker(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, nargs="+", default=[100, 200, 1000])
    parser.add_argument("--kernels", nargs="*", default=REJECTING_KERNELS,
                        help="kernels timed besides the default HUBER")
    parser.add_argument("--repeats", type=int, default=3, help="repeats for rings of up to 200 poses (larger: 1)")
    parser.add_argument("--open3d-timeout", type=float, default=900.0, help="seconds before an Open3D run is cut off")
    parser.add_argument("--skip-busy", action="store_true", help="only the pass on the machine as it is")
    args = parser.parse_args()

    run_pass("as the machine is", args.nodes, args.kernels, args.repeats, args.open3d_timeout)
    if not args.skip_busy:
        with BusyCores():
            run_pass("every core busy", args.nodes, args.kernels, args.repeats, args.open3d_timeout)


if __name__ == "__main__":
    main()
