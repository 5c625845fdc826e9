"""Pose graphs whose poses are known, shared by the pose-graph tests and benchmark: a flat ring of poses with noisy
odometry, noisy loop closures and wrong loop closures, a lawnmower grid, a sphere of rings, false closures as a
place-recognition front end makes them, and how far a solution lies from the true poses."""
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


def _measured(truth, a, b, error, information):
    return a, b, inverse(truth[a]) @ truth[b] @ error, information


def _noise(rng, noise=1.0):
    return pose(rotation_from_vector(rng.normal(scale=noise * ROTATION_SIGMA, size=3)),
                rng.normal(scale=noise * TRANSLATION_SIGMA, size=3))


def _information(noise=1.0):
    # the quaternion's vector part is half the rotation vector
    return np.diag([(noise * TRANSLATION_SIGMA) ** -2] * 3 + [(noise * ROTATION_SIGMA / 2) ** -2] * 3)


def _dead_reckoning(truth, odometry):
    start = [truth[0]]
    for _, _, transform, _ in odometry:
        start.append(start[-1] @ transform)
    return start


def lawnmower(rows=10, columns=10, seed=1, spacing=1.0):
    """A lawnmower path over a `rows` x `columns` grid `spacing` apart, each pose facing along the path (every other
    row turned back); odometry between consecutive poses and rows*columns/2 loop closures between poses in
    neighbouring rows (at most 1.5 spacings apart) and at least 5 ids apart, with 0.02 m / 0.01 rad of noise and the
    matching information.

    Returns (truth, start, true edges): the start is dead reckoning along the odometry."""
    rng = np.random.default_rng(seed)
    truth = []
    for row in range(rows):
        for step in range(columns):
            column = step if row % 2 == 0 else columns - 1 - step
            heading = 0.0 if row % 2 == 0 else math.pi
            truth.append(pose(rotation(heading, (0, 0, 1)), [spacing * column, spacing * row, 0]))
    count = len(truth)
    information = _information()
    near = [(a, b) for a in range(count) for b in range(a + 5, count)
            if np.linalg.norm(truth[a][:3, 3] - truth[b][:3, 3]) <= 1.5 * spacing]
    chosen = rng.choice(len(near), size=min(len(near), count // 2), replace=False)
    pairs = [(i, i + 1) for i in range(count - 1)] + [near[int(k)] for k in sorted(chosen)]
    edges = [_measured(truth, a, b, _noise(rng), information) for a, b in pairs]
    return truth, _dead_reckoning(truth, edges[:count - 1]), edges


def sphere(rings=50, per_ring=50, seed=1, radius=10.0):
    """The layout of the classic sphere benchmark: `rings` rings of `per_ring` poses stacked up a sphere, odometry
    along the path ring after ring, and each pose joined to the one below it, with 0.02 m / 0.01 rad of noise and
    the matching information.

    Returns (truth, start, edges): the start is dead reckoning along the odometry."""
    rng = np.random.default_rng(seed)
    truth = []
    for ring_index in range(rings):
        polar = math.pi * (ring_index + 1) / (rings + 1)
        for k in range(per_ring):
            azimuth = 2 * math.pi * k / per_ring
            orientation = rotation(azimuth, (0, 0, 1)) @ rotation(polar - math.pi / 2, (0, 1, 0))
            truth.append(pose(orientation, radius * np.array([math.sin(polar) * math.cos(azimuth),
                                                              math.sin(polar) * math.sin(azimuth),
                                                              -math.cos(polar)])))
    count = len(truth)
    information = _information()
    pairs = [(i, i + 1) for i in range(count - 1)] + [(i - per_ring, i) for i in range(per_ring, count)]
    edges = [_measured(truth, a, b, _noise(rng), information) for a, b in pairs]
    return truth, _dead_reckoning(truth, edges[:count - 1]), edges


def false_closures(truth, edges, fraction, kind, seed=1):
    """Wrong loop closures that make `fraction` of all the closures (the edges but the odometry between consecutive
    ids), between poses at least 5 ids apart, with the information of the true ones. `kind` "aliasing": a
    near-identity transform, as when two places look alike (the poses said to coincide, within the noise);
    "gross": off the truth by a rotation of 30 to 120 degrees and up to 5 m."""
    rng = np.random.default_rng(10_000 + seed)
    closures = sum(1 for a, b, _, _ in edges if b - a != 1)
    wanted = round(fraction * closures / (1.0 - fraction))
    used = {(a, b) for a, b, _, _ in edges}
    information = edges[0][3]
    wrong = []
    while len(wrong) < wanted:
        a, b = sorted(int(v) for v in rng.integers(0, len(truth), 2))
        if kind == "aliasing" and len(wrong) % 2 == 0:
            # places a few steps apart look most alike
            b = a + int(rng.integers(5, 13))
        if b - a < 5 or b >= len(truth) or (a, b) in used:
            continue
        used.add((a, b))
        if kind == "aliasing":
            wrong.append((a, b, _noise(rng), information))
            continue
        axis = rng.normal(size=3)
        axis *= math.radians(rng.uniform(30, 120)) / np.linalg.norm(axis)
        shift = rng.normal(size=3)
        shift *= rng.uniform(0, 5) / np.linalg.norm(shift)
        wrong.append(_measured(truth, a, b, pose(rotation_from_vector(axis), shift), information))
    return wrong


def worst_and_median(poses, others):
    """(worst, median rotation difference in degrees, worst, median translation difference in metres) between
    each pose and its counterpart."""
    angles = [math.degrees(rotation_angle(np.linalg.solve(q, p))) for p, q in zip(poses, others)]
    shifts = [np.linalg.norm(p[:3, 3] - q[:3, 3]) for p, q in zip(poses, others)]
    return max(angles), float(np.median(angles)), max(shifts), float(np.median(shifts))
