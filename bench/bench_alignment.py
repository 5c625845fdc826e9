"""Rigid alignment of two 100k-point clouds: ``vision.align`` beside Open3D's Python registration.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_alignment.py [--points N] [--repeats R]

The clouds are two independent samplings of the surface of a blob of four ellipsoids (points inside another
ellipsoid are dropped), about 150 mm across; the source is moved by a known rigid transform (6 degrees about the
blob's centre, a few mm). Neither cloud has normals, so both sides estimate them (20 nearest neighbours) where the
method needs them, inside the timed call. Every iterative method runs exactly 30 iterations on both sides (no early
stop), with a 10 mm correspondence distance; the global methods use 3 mm voxels and are refined as the module does
it. Each line prints both times, their ratio (Open3D / module: above 1 means the module is faster) and the residual
pose error of both against the known transform.
"""

import argparse
import math
import time

import sys
from pathlib import Path

import numpy as np
import open3d as o3d

from kestrava import PointCloud, vision

sys.path.insert(0, str(Path(__file__).resolve().parent))
from side_by_side import faults_per_call  # noqa: E402

ELLIPSOIDS = [  # centre, radii, rotation about z (degrees)
    ((0.0, 0.0, 0.0), (45.0, 30.0, 25.0), 10.0),
    ((38.0, 22.0, -5.0), (18.0, 14.0, 16.0), -25.0),
    ((-30.0, 28.0, 8.0), (12.0, 20.0, 10.0), 40.0),
    ((10.0, -30.0, 12.0), (22.0, 10.0, 14.0), 70.0),
]
ITERATIONS = 30
DISTANCE = 10.0
VOXEL = 3.0


def about_z(degrees):
    a = math.radians(degrees)
    return np.array([[math.cos(a), -math.sin(a), 0.0], [math.sin(a), math.cos(a), 0.0], [0.0, 0.0, 1.0]])


def blob_surface(n, rng):
    """About n points spread over the outer surface of the blob."""
    areas = [r[0] * r[1] + r[1] * r[2] + r[0] * r[2] for _, r, _ in ELLIPSOIDS]
    parts = []
    for (centre, radii, angle), area in zip(ELLIPSOIDS, areas):
        count = int(1.6 * n * area / sum(areas))
        d = rng.normal(size=(count, 3))
        d /= np.linalg.norm(d, axis=1, keepdims=True)
        parts.append((d * radii) @ about_z(angle).T + centre)
    points = np.concatenate(parts)
    outside = np.ones(len(points), bool)
    for centre, radii, angle in ELLIPSOIDS:
        local = (points - centre) @ about_z(angle) / radii
        outside &= (local ** 2).sum(1) > 1.0 - 1e-9
    points = points[outside]
    return points[rng.permutation(len(points))[:n]]


def motion(rng):
    axis = rng.normal(size=3)
    axis /= np.linalg.norm(axis)
    a = math.radians(6.0)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    m = np.eye(4)
    m[:3, :3] = np.eye(3) + math.sin(a) * k + (1 - math.cos(a)) * k @ k
    m[:3, 3] = rng.uniform(-3.0, 3.0, 3)
    return m


def pose_error(m):
    angle = math.degrees(math.acos(min(1.0, max(-1.0, (np.trace(m[:3, :3]) - 1) / 2))))
    return f"{angle:.1e} deg / {np.linalg.norm(m[:3, 3]):.1e} mm"


def run_module(source, target, truth, mode):
    src, tgt = PointCloud(source), PointCloud(target)
    src.matrix = truth
    start = time.perf_counter()
    vision.align([src, tgt], icp_algorithm=mode, max_icp_iterations=ITERATIONS, max_correspondence_distance=DISTANCE,
                 abort_parameter_tolerance=0.0, voxel_size=VOXEL)
    return time.perf_counter() - start, src.matrix


def o3d_cloud(points):
    return o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))


def run_open3d(source, target, truth, mode):
    reg = o3d.pipelines.registration
    A = vision.AlignmentIcpAlgorithm
    criteria = reg.ICPConvergenceCriteria(0.0, 0.0, ITERATIONS)
    start = time.perf_counter()
    src, tgt = o3d_cloud(source), o3d_cloud(target)
    if mode == A.POINT_TO_POINT_ICP:
        result = reg.registration_icp(src, tgt, DISTANCE, truth, reg.TransformationEstimationPointToPoint(), criteria)
    elif mode == A.POINT_TO_PLANE_ICP:
        tgt.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(20))
        result = reg.registration_icp(src, tgt, DISTANCE, truth, reg.TransformationEstimationPointToPlane(), criteria)
    elif mode == A.GENERALIZED_ICP:
        result = reg.registration_generalized_icp(src, tgt, DISTANCE, truth,
                                                  reg.TransformationEstimationForGeneralizedICP(), criteria)
    else:
        features = []
        for cloud in (src, tgt):
            cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(20))
            down = cloud.voxel_down_sample(VOXEL)
            down.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(20))
            feature = reg.compute_fpfh_feature(down, o3d.geometry.KDTreeSearchParamHybrid(5 * VOXEL, 100))
            features.append((down, feature))
        (sd, sf), (td, tf) = features
        if mode == A.RANSAC_GLOBAL_REGISTRATION:
            coarse = reg.registration_ransac_based_on_feature_matching(
                sd, td, sf, tf, False, 1.5 * VOXEL, reg.TransformationEstimationPointToPoint(False), 3,
                [reg.CorrespondenceCheckerBasedOnEdgeLength(0.9), reg.CorrespondenceCheckerBasedOnDistance(1.5 * VOXEL)],
                reg.RANSACConvergenceCriteria(100000, 0.999))
        else:
            coarse = reg.registration_fgr_based_on_feature_matching(
                sd, td, sf, tf, reg.FastGlobalRegistrationOption(maximum_correspondence_distance=0.5 * VOXEL,
                                                                 use_absolute_scale=True))
        result = reg.registration_icp(src, tgt, max(DISTANCE, 1.5 * VOXEL), coarse.transformation,
                                      reg.TransformationEstimationPointToPlane(), criteria)
    # Open3D's result places the source's points; the right answer is the identity, as for the module's matrix
    return time.perf_counter() - start, result.transformation


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    target = blob_surface(args.points, rng)
    source = blob_surface(args.points, rng)
    truth = motion(rng)
    # both clouds sample the blob in place; the source is placed at `truth`, which alignment must undo
    print(f"two clouds of {len(source)} and {len(target)} points, best of {args.repeats}")
    print(f"{'method':<32}{'module':>10}{'Open3D':>10}{'ratio':>8}{'faults/call':>16}   module error / Open3D error")
    A = vision.AlignmentIcpAlgorithm
    for mode in (A.POINT_TO_POINT_ICP, A.POINT_TO_PLANE_ICP, A.GENERALIZED_ICP, A.RANSAC_GLOBAL_REGISTRATION,
                 A.FAST_GLOBAL_REGISTRATION):
        ours = min((run_module(source, target, truth, mode) for _ in range(args.repeats)), key=lambda r: r[0])
        theirs = min((run_open3d(source, target, truth, mode) for _ in range(args.repeats)), key=lambda r: r[0])
        # page faults of a call made again (module / Open3D): scratch mapped afresh shows here
        faults = (faults_per_call(lambda: run_module(source, target, truth, mode), 1),
                  faults_per_call(lambda: run_open3d(source, target, truth, mode), 1))
        print(f"{mode.name:<32}{ours[0]:>9.3f}s{theirs[0]:>9.3f}s{theirs[0] / ours[0]:>8.2f}"
              f"{faults[0]:>8} /{faults[1]:>6}   {pose_error(ours[1])} / {pose_error(theirs[1])}")


if __name__ == "__main__":
    main()
