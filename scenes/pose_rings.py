"""Pose graphs whose poses are known, shared by the pose-graph tests and benchmark: a flat ring of poses with noisy
odometry, noisy loop closures and wrong loop closures, and how far a solution lies from the true poses."""
import math

import numpy as np

from geometry import pose, rotation, rotation_angle

TRANSLATION_SIGMA = 0.02    # metres
ROTATION_SIGMA = 0.01       # radians


def inverse(m):
    return pose(m[:3, :3].T, -m[:3, :3].T @ m[:3, 3])


def rotation_from_vector(w):
    angle = np.linalg.norm(w)
    return rotation(angle, w) if angle > 0 else np.eye(3)


def ring(count, seed=1, noise=1.0):
    """`count` poses on a flat ring of radius 10 m, each facing along it; odometry between neighbours and count/2
    loop closures between poses at least 5 ids apart, measured with `noise` times 0.02 m / 0.01 rad of noise and the
    matching information; and max(5, 4% of count) wrong closures, off by a rotation of 30 to 120 degrees and up to
    5 m, with the same information as the true ones.

    Returns (truth, start, true edges, wrong edges): the start is dead reckoning along the odometry from the first
    true pose; an edge is (from, to, transform, information)."""
    rng = np.random.default_rng(seed)
    angles = [2 * math.pi * i / count for i in range(count)]
    truth = [pose(rotation(a, (0, 0, 1)), [10 * math.cos(a), 10 * math.sin(a), 0]) for a in angles]
    translation_sigma, rotation_sigma = noise * TRANSLATION_SIGMA, noise * ROTATION_SIGMA
    # the quaternion's vector part is half the rotation vector
    information = np.diag([translation_sigma ** -2] * 3 + [(rotation_sigma / 2) ** -2] * 3)
    used = set()

    def new_pair():
        while True:
            a, b = sorted(int(v) for v in rng.integers(0, count, 2))
            if b - a >= 5 and (a, b) not in used:
                used.add((a, b))
                return a, b

    def measured(a, b, error):
        return a, b, inverse(truth[a]) @ truth[b] @ error, information

    pairs = [(i, i + 1) for i in range(count - 1)] + [new_pair() for _ in range(count // 2)]
    edges = [measured(a, b, pose(rotation_from_vector(rng.normal(scale=rotation_sigma, size=3)),
                                 rng.normal(scale=translation_sigma, size=3))) for a, b in pairs]
    wrong = []
    for _ in range(max(5, round(0.04 * count))):
        a, b = new_pair()
        axis = rng.normal(size=3)
        axis *= math.radians(rng.uniform(30, 120)) / np.linalg.norm(axis)
        shift = rng.normal(size=3)
        shift *= rng.uniform(0, 5) / np.linalg.norm(shift)
        wrong.append(measured(a, b, pose(rotation_from_vector(axis), shift)))
    start = [truth[0]]
    for _, _, transform, _ in edges[:count - 1]:
        start.append(start[-1] @ transform)
    return truth, start, edges, wrong


def worst_and_median(poses, others):
    """(worst, median rotation difference in degrees, worst, median translation difference in metres) between
    each pose and its counterpart."""
    angles = [math.degrees(rotation_angle(np.linalg.solve(q, p))) for p, q in zip(poses, others)]
    shifts = [np.linalg.norm(p[:3, 3] - q[:3, 3]) for p, q in zip(poses, others)]
    return max(angles), float(np.median(angles)), max(shifts), float(np.median(shifts))
