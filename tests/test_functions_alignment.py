"""Rigid alignment of point clouds and meshes (align) and pose-graph optimisation (optimize_poses).

The scene is a depth camera's view of a blob of four ellipsoids (asymmetric, nothing planar or spherical about it),
rendered by ray casting into an organised cloud in camera coordinates. Ground truth: the source is a copy of the
scene whose world matrix is moved by a known rigid transform; a correct alignment brings the matrix back to the
identity.
"""
import math

import numpy as np
import pytest
from geometry import pose, rotation, rotation_angle
from refusals import assert_refusal_says

import kestrava
from kestrava import AlgorithmExecutionError, Mesh, PointCloud, vision

A = vision.AlignmentIcpAlgorithm
WIDTH, HEIGHT, FOCAL = 120, 90, 300.0
DISTANCE = 400.0

# (centre, radii, rotation about z in degrees)
ELLIPSOIDS = [
    ((0.0, 0.0, 0.0), (45.0, 30.0, 25.0), 10.0),
    ((38.0, 22.0, -5.0), (18.0, 14.0, 16.0), -25.0),
    ((-30.0, 28.0, 8.0), (12.0, 20.0, 10.0), 40.0),
    ((10.0, -30.0, 12.0), (22.0, 10.0, 14.0), 70.0),
]


TILT = rotation(math.radians(28.0), (1, 0, 0))


def render(view=np.eye(3), noise=0.0, seed=0):
    """Organised (HEIGHT x WIDTH) cloud of the blob seen from a camera at the origin, NaN where rays miss."""
    u, v = np.meshgrid(np.arange(WIDTH), np.arange(HEIGHT))
    cx, cy = (WIDTH - 1) / 2 + 0.3, (HEIGHT - 1) / 2 - 0.2
    rays = np.stack([(u - cx) / FOCAL, (v - cy) / FOCAL, np.ones(u.shape)], -1).reshape(-1, 3)
    tilt = TILT @ view
    nearest = np.full(len(rays), np.inf)
    for centre, radii, angle in ELLIPSOIDS:
        r = tilt @ rotation(math.radians(angle), (0, 0, 1))
        c = tilt @ np.array(centre) + (0, 0, DISTANCE)
        a = (rays @ r) / radii
        b = (-c @ r) / radii
        qa, qb, qc = (a * a).sum(1), 2 * (a * b).sum(1), (b * b).sum() - 1
        disc = qb * qb - 4 * qa * qc
        t = np.where(disc > 0, (-qb - np.sqrt(np.maximum(disc, 0))) / (2 * qa), np.inf)
        nearest = np.minimum(nearest, np.where(t > 0, t, np.inf))
    points = rays * nearest[:, None]
    points[~np.isfinite(nearest)] = np.nan
    if noise:
        points = points + np.random.default_rng(seed).normal(0.0, noise, points.shape)
    return points


SCENE = render()
CENTRE = np.nanmean(SCENE, axis=0)


def dense(points):
    return PointCloud(points, width=WIDTH, height=HEIGHT)


def offset(degrees, translation, axis=(0.3, 1.0, 0.2)):
    """A rigid motion that turns the scene about its own centre."""
    r = rotation(math.radians(degrees), axis)
    return pose(r, np.asarray(translation, float) + CENTRE - r @ CENTRE)


def pose_error(m):
    """(rotation in radians, translation) of a pose that should be the identity."""
    return rotation_angle(m), np.linalg.norm(m[:3, 3])


# each mode with a start inside its basin; the global modes start anywhere
MODES = [
    (A.POINT_TO_POINT_ICP, offset(2.0, (0.5, -0.5, 0.5))),
    (A.POINT_TO_PLANE_ICP, offset(6.0, (3, -2, 2))),
    (A.GENERALIZED_ICP, offset(6.0, (3, -2, 2))),
    (A.PROJECTIVE_POINT_TO_PLANE_ICP, offset(4.0, (2, -2, 1))),
    (A.RANSAC_GLOBAL_REGISTRATION, offset(75.0, (40, -25, 30), axis=(1, 0.4, -0.3))),
    (A.FAST_GLOBAL_REGISTRATION, offset(75.0, (40, -25, 30), axis=(1, 0.4, -0.3))),
]
GLOBAL = (A.RANSAC_GLOBAL_REGISTRATION, A.FAST_GLOBAL_REGISTRATION)


def run(source_points, target_points, start, mode, **options):
    source, target = dense(source_points), dense(target_points)
    source.matrix = start
    options.setdefault("max_correspondence_distance", 20.0)
    options.setdefault("max_icp_iterations", 200)
    options.setdefault("abort_parameter_tolerance", 1e-10)
    errors = vision.align([source, target], icp_algorithm=mode, **options)
    return source, target, errors


@pytest.mark.parametrize("mode,start", MODES, ids=[m.name for m, _ in MODES])
def test_each_mode_recovers_a_known_transform_exactly(mode, start):
    # global modes: feature registration, then their point-to-plane refinement reaches the same precision
    source, target, errors = run(SCENE, SCENE, start, mode)
    np.testing.assert_allclose(source.matrix, np.eye(4), atol=1e-6)
    np.testing.assert_array_equal(target.matrix, np.eye(4))
    assert len(errors) == 1
    before, after = errors[0]
    if mode in GLOBAL:
        assert before == -1.0    # the global modes do not use the initial placement
    else:
        assert before > 1.0
    assert after < 1e-6


@pytest.mark.parametrize("mode,start", MODES, ids=[m.name for m, _ in MODES])
def test_each_mode_recovers_a_known_transform_to_the_noise_level(mode, start):
    sigma = 0.2
    source, _, errors = run(render(noise=sigma, seed=1), render(noise=sigma, seed=2), start, mode)
    angle, shift = pose_error(source.matrix)
    # sigma over the scene's radius (about 40) in radians, sigma in translation
    assert angle < sigma / 40.0
    assert shift < sigma
    assert errors[0][1] == pytest.approx(sigma * math.sqrt(2 * 3), rel=0.35)


@pytest.mark.parametrize("options", [{"use_reciprocal_correspondences": True}, {"max_correspondence_angle": 30.0},
                                     {"overlap_ratio": 0.7}], ids=["reciprocal", "angle", "overlap"])
def test_correspondence_filters_keep_an_exact_alignment(options):
    source, _, _ = run(SCENE, SCENE, offset(4.0, (2, -1, 1)), A.POINT_TO_PLANE_ICP, **options)
    np.testing.assert_allclose(source.matrix, np.eye(4), atol=1e-6)


def test_the_overlap_ratio_ignores_what_only_one_view_sees():
    # two views from cameras 12 degrees apart: each sees parts the other does not
    errors = []
    for ratio in (1.0, 0.8):
        (target, _, source), truth = views()
        source.matrix = offset(1.0, (0.5, 0, 0)) @ truth[2]
        vision.align([source, target], overlap_ratio=ratio, max_correspondence_distance=15.0,
                     abort_parameter_tolerance=1e-10)
        errors.append(pose_error(np.linalg.solve(truth[2], source.matrix))[1])
    assert errors[1] < 0.03 and errors[1] < errors[0] / 3


def test_clouds_far_from_the_origin_align_as_precisely():
    far = pose(rotation(math.radians(30.0), (1, 2, 3)), (2.0e6, -1.5e6, 3.0e5))
    source, target = dense(SCENE), dense(SCENE)
    target.matrix = far
    source.matrix = far @ offset(6.0, (3, -2, 2))
    vision.align([source, target], max_correspondence_distance=20.0, max_icp_iterations=100,
                 abort_parameter_tolerance=1e-12)
    angle, shift = pose_error(np.linalg.solve(far, source.matrix))
    assert angle < 1e-9 and shift < 1e-6


def test_three_objects_are_aligned_back_to_front():
    clouds = [dense(SCENE) for _ in range(3)]
    clouds[0].matrix = offset(3.0, (1, 2, -1))
    clouds[1].matrix = offset(-4.0, (-2, 1, 1), axis=(1, 0, 0))
    errors = vision.align(clouds, max_correspondence_distance=20.0, abort_parameter_tolerance=1e-10)
    assert len(errors) == 2
    for cloud in clouds:
        np.testing.assert_allclose(cloud.matrix, np.eye(4), atol=1e-6)


def test_a_mesh_aligns_to_a_point_cloud_without_normals():
    # the mesh is the rendered grid triangulated; normals of both are estimated
    grid = np.arange(WIDTH * HEIGHT).reshape(HEIGHT, WIDTH)
    quads = np.stack([grid[:-1, :-1], grid[:-1, 1:], grid[1:, :-1], grid[1:, 1:]], -1).reshape(-1, 4)
    valid = np.isfinite(SCENE[:, 0])
    quads = quads[valid[quads].all(1)]
    kept = np.flatnonzero(valid)
    index = -np.ones(len(SCENE), int)
    index[kept] = np.arange(len(kept))
    triangles = np.concatenate([index[quads[:, [0, 1, 2]]], index[quads[:, [1, 3, 2]]]])
    mesh = Mesh(SCENE[kept], triangles)
    mesh.set_matrix_to_world(offset(5.0, (2, 1, -2)))
    cloud = PointCloud(SCENE[kept])
    vision.align([mesh, cloud], max_correspondence_distance=20.0, abort_parameter_tolerance=1e-10)
    np.testing.assert_allclose(mesh.matrix_to_world(), np.eye(4), atol=1e-6)


BOX_LOW, BOX_HIGH = np.array([-50.0, -30.0, -20.0]), np.array([50.0, 30.0, 20.0])
# the box in front of the camera, turned so that three of its faces show
BOX_POSE = pose(rotation(math.radians(35.0), (1.0, 0.6, 0.2)), (0.0, 0.0, DISTANCE))


def box_view():
    """Organised cloud of the box at BOX_POSE seen from the camera at the origin (the rays' first hit), NaN where
    rays miss."""
    u, v = np.meshgrid(np.arange(WIDTH), np.arange(HEIGHT))
    rays = np.stack([(u - (WIDTH - 1) / 2) / FOCAL, (v - (HEIGHT - 1) / 2) / FOCAL, np.ones(u.shape)], -1).reshape(-1, 3)
    r, t = BOX_POSE[:3, :3], BOX_POSE[:3, 3]
    origin, direction = r.T @ -t, rays @ r     # in the box's frame
    with np.errstate(divide="ignore", invalid="ignore"):
        a, b = (BOX_LOW - origin) / direction, (BOX_HIGH - origin) / direction
    near = np.minimum(a, b).max(1)
    far = np.maximum(a, b).min(1)
    hit = (near <= far) & (near > 0)
    points = rays * np.where(hit, near, np.nan)[:, None]
    return points


def box_surface_samples(n=4000, seed=0):
    """n points spread at random over the box's six faces, in its own frame."""
    rng = np.random.default_rng(seed)
    size = BOX_HIGH - BOX_LOW
    areas = np.array([size[1] * size[2], size[0] * size[2], size[0] * size[1]])
    axis = rng.choice(3, n, p=areas / areas.sum())
    points = BOX_LOW + rng.uniform(0.0, 1.0, (n, 3)) * size
    points[np.arange(n), axis] = np.where(rng.integers(0, 2, n) == 1, BOX_HIGH[axis], BOX_LOW[axis])
    return points


def box_symmetries():
    """The turns that map the box onto itself, in its own frame."""
    return [np.diag((a, b, a * b, 1.0)) for a, b in ((1, 1), (1, -1), (-1, 1), (-1, -1))]


# (mode, moving object, reference): the mesh is the box's 8 corners and 12 triangles; the scan sees three faces
MESH_CASES = [(mode, moving, reference) for mode in (A.POINT_TO_PLANE_ICP, A.POINT_TO_POINT_ICP, A.GENERALIZED_ICP,
                                                     A.RANSAC_GLOBAL_REGISTRATION, A.FAST_GLOBAL_REGISTRATION)
              for moving, reference in (("scan", "mesh"), ("mesh", "scan"), ("mesh", "mesh"))]
# projective association needs an organised reference
MESH_CASES.append((A.PROJECTIVE_POINT_TO_PLANE_ICP, "mesh", "scan"))


@pytest.mark.parametrize("mode,moving,reference", MESH_CASES,
                         ids=[f"{m.name}-{a}-to-{b}" for m, a, b in MESH_CASES])
def test_a_mesh_is_matched_by_its_surface_whatever_its_vertex_count(mode, moving, reference):
    scan = box_view()
    assert np.isfinite(scan[:, 0]).sum() > 3000

    def make(kind):
        if kind == "scan" and mode in GLOBAL:
            # features need the whole shape: a scan from all sides
            return PointCloud(box_surface_samples() @ BOX_POSE[:3, :3].T + BOX_POSE[:3, 3]), np.eye(4)
        if kind == "scan":
            return PointCloud(scan, width=WIDTH, height=HEIGHT), np.eye(4)
        mesh = Mesh(np.array([[(BOX_HIGH if (k >> a) & 1 else BOX_LOW)[a] for a in range(3)] for k in range(8)]),
                    np.array([(0, 4, 6), (0, 6, 2), (1, 3, 7), (1, 7, 5), (0, 1, 5), (0, 5, 4), (2, 6, 7), (2, 7, 3),
                              (0, 2, 3), (0, 3, 1), (4, 5, 7), (4, 7, 6)], dtype=np.int32))
        return mesh, BOX_POSE

    (source, source_truth), (target, target_truth) = make(moving), make(reference)
    # 4 degrees about the box's centre and a little off
    turn = pose(rotation(math.radians(4.0), (0.3, 1.0, 0.2)))
    shift = pose(t=BOX_POSE[:3, 3] + (2.0, -1.5, 1.0)) @ turn @ pose(t=-BOX_POSE[:3, 3])
    # the box is symmetric: the global modes, which ignore the placement, may turn it onto itself
    candidates = box_symmetries() if mode in GLOBAL else [np.eye(4)]
    # projective pairs are the scan's points at the pixels the mesh projects to, with the scan's estimated normals,
    # blurred at the box's edges
    tolerance = 0.1 if mode == A.PROJECTIVE_POINT_TO_PLANE_ICP else 0.01

    def attempt():
        source.set_matrix_to_world(shift @ source_truth)
        target.set_matrix_to_world(target_truth)
        try:
            errors = vision.align([source, target], icp_algorithm=mode, voxel_size=8.0, max_icp_iterations=200,
                                  abort_parameter_tolerance=1e-10)
        except AlgorithmExecutionError as refused:
            # a wrong turn can leave the refinement no pairs at all, and the run then fails with that reason
            if mode not in GLOBAL:
                raise
            return math.inf, math.inf, str(refused)
        found = source.matrix_to_world()
        if moving == "mesh":
            residual = [np.linalg.inv(source_truth @ c) @ found for c in candidates]
        else:
            residual = [np.linalg.inv(found) @ target_truth @ c @ np.linalg.inv(target_truth) for c in candidates]
        angle, translation = min(pose_error(m) for m in residual)
        return math.degrees(angle), translation, errors[0][1]

    # the global modes draw their feature matches at random and, on a box's few distinct features, now and then
    # settle on a wrong turn or fail: they get three draws
    outcomes = [attempt()]
    while mode in GLOBAL and len(outcomes) < 3 and not outcomes[-1][0] < tolerance:
        outcomes.append(attempt())
    angle, translation, after = outcomes[-1]
    assert angle < tolerance and translation < tolerance, outcomes
    if mode != A.PROJECTIVE_POINT_TO_PLANE_ICP:
        assert after < 1e-3


@pytest.mark.parametrize("sigma", [0.0, 0.2])
def test_manual_correspondences_in_object_coordinates(sigma):
    rng = np.random.default_rng(3)
    local = rng.uniform(-50, 50, (40, 3))
    measured = local + rng.normal(0.0, sigma, local.shape)
    truth = offset(40.0, (10, 20, -5))
    source, target = PointCloud(local), PointCloud(local)
    source.matrix = truth
    errors = vision.align([source, target], icp_algorithm=A.MANUAL_CORRESPONDENCES,
                          correspondences=[list(measured), list(local)])
    angle, shift = pose_error(source.matrix)
    assert angle < max(1e-12, sigma / 40.0) and shift < max(1e-9, sigma)
    before, after = errors[0]
    expected_before = np.sqrt(np.mean(np.sum((measured @ truth[:3, :3].T + truth[:3, 3] - local) ** 2, 1)))
    assert before == pytest.approx(expected_before)
    assert after <= max(1e-9, 2 * sigma)


def test_a_failed_registration_raises_and_moves_nothing():
    source, target = dense(SCENE), dense(SCENE)
    start = pose(np.eye(3), (500.0, 0, 0))
    source.matrix = start
    with pytest.raises(AlgorithmExecutionError, match="error status"):
        vision.align([source, target], max_correspondence_distance=20.0)
    np.testing.assert_array_equal(source.matrix, start)


def test_nothing_moves_when_a_later_pair_fails():
    # the second pair fails, so the first, solved already, is not applied either
    clouds = [dense(SCENE) for _ in range(3)]
    starts = [offset(3.0, (1, 0, 0)), pose(np.eye(3), (500.0, 0, 0)), np.eye(4)]
    for cloud, start in zip(clouds, starts):
        cloud.matrix = start
    with pytest.raises(AlgorithmExecutionError):
        vision.align(clouds, max_correspondence_distance=20.0)
    for cloud, start in zip(clouds, starts):
        np.testing.assert_array_equal(cloud.matrix, start)


CLOUD = PointCloud(np.random.default_rng(0).normal(size=(30, 3)))


@pytest.mark.parametrize("objects,options,message", [
    ([], {}, "Empty list is not supported"),
    ([CLOUD], {}, "Algorithm does not support input data"),
    ([CLOUD, None], {}, "Algorithm does not support input data"),
    ([CLOUD, CLOUD], {"max_correspondence_distance": float("nan")}, "max_correspondence_distance"),
    ([CLOUD, CLOUD], {"max_correspondence_distance": -1.0}, "max_correspondence_distance"),
    ([CLOUD, CLOUD], {"overlap_ratio": 0.0}, "overlap_ratio"),
    ([CLOUD, CLOUD], {"max_icp_iterations": 0}, "max_icp_iterations"),
    ([CLOUD, CLOUD], {"icp_algorithm": A.RANSAC_GLOBAL_REGISTRATION, "voxel_size": 0.0}, "voxel_size"),
    ([CLOUD, CLOUD], {"icp_algorithm": A.PROJECTIVE_POINT_TO_PLANE_ICP}, "dense"),
    ([CLOUD, CLOUD], {"icp_algorithm": A.MANUAL_CORRESPONDENCES}, "one list of points per object"),
    ([CLOUD, CLOUD], {"icp_algorithm": A.MANUAL_CORRESPONDENCES,
                      "correspondences": [[np.zeros(3)] * 3, [np.zeros(3)] * 4]}, "same length"),
    ([CLOUD, CLOUD], {"icp_algorithm": A.MANUAL_CORRESPONDENCES,
                      "correspondences": [[np.zeros(3)] * 2, [np.zeros(3)] * 2]}, "at least three"),
    ([CLOUD, CLOUD], {"icp_algorithm": A.MANUAL_CORRESPONDENCES,
                      "correspondences": [[np.full(3, np.nan)] * 3, [np.zeros(3)] * 3]}, "not finite"),
    ([CLOUD, PointCloud(np.zeros((2, 3)))], {}, "fewer than three finite points"),
])
def test_unusable_input_is_refused_before_anything_changes(objects, options, message):
    before = [o.matrix.copy() for o in objects if o is not None]
    with pytest.raises(ValueError, match=message):
        vision.align(objects, **options)
    assert all((o.matrix == m).all() for o, m in zip([o for o in objects if o is not None], before))


@pytest.mark.parametrize("objects,phrases", [
    ([CLOUD], ["alignment needs at least two objects, got 1", "the last one is the reference",
               "followed by the reference"]),
    ([CLOUD, None], ["object 1 is None", "point clouds and meshes"]),
])
def test_a_refusal_logs_what_is_wrong_and_what_to_do(objects, phrases):
    assert_refusal_says(lambda: vision.align(objects), "Vision.Alignment", "align", phrases)


def test_a_world_matrix_that_is_not_finite_is_refused():
    moved = PointCloud(np.random.default_rng(1).normal(size=(30, 3)))
    broken = np.eye(4)
    broken[0, 3] = np.inf
    moved.matrix = broken
    with pytest.raises(ValueError, match="world matrix"):
        vision.align([CLOUD, moved])


def test_align_signature():
    doc = vision.align.__doc__
    assert "icp_algorithm: kestrava.vision.AlignmentIcpAlgorithm = <AlignmentIcpAlgorithm.POINT_TO_PLANE_ICP: 3>" in doc
    assert "correspondences: " in doc and "= []" in doc
    assert "This algorithm performs point_cloud to point_cloud, mesh to point_cloud, point_cloud to mesh and mesh to mesh 3D" in doc
    with pytest.raises(TypeError):
        vision.align([CLOUD, CLOUD], False)


# ------------------------------------------------------------------ pose graphs

def views():
    """Three overlapping views of the blob, each in its own camera coordinates, and the true camera poses."""
    blob = np.array([0.0, 0.0, DISTANCE])
    truth, clouds = [], []
    for r in (np.eye(3), rotation(math.radians(12.0), (0, 1, 0)), rotation(math.radians(-12.0), (1, 1, 0))):
        # the camera turned by r about the blob sees the blob turned by r^-1
        points = render(view=TILT.T @ r.T @ TILT)
        clouds.append(PointCloud(points[np.isfinite(points[:, 0])]))
        truth.append(pose(r, blob - r @ blob))
    return clouds, truth


def test_optimize_poses_needs_clouds_or_a_graph():
    message = r"if ``point_clouds`` are not provided, then ``poses`` and ``constraints`` must be provided"
    constraint = vision.PoseGraphOptimization.LeastSquaresSolution()
    constraint.add_pose(0, np.eye(4))
    constraint.add_pose(1, np.eye(4))
    constraint.add_constraint(0, 1, np.eye(4), np.eye(6))
    (c,) = constraint.constraints
    for kwargs in ({}, {"poses": {0: np.eye(4)}}, {"constraints": [c]}):
        with pytest.raises(ValueError, match=message):
            vision.optimize_poses(**kwargs)
    with pytest.raises(ValueError, match="names a node that does not exist"):
        vision.optimize_poses(poses={0: np.eye(4), 5: np.eye(4)}, constraints=[c])
    with pytest.raises(ValueError, match="Algorithm does not support input data"):
        vision.optimize_poses(point_clouds=[CLOUD, None])
    with pytest.raises(TypeError):
        vision.optimize_poses([CLOUD, CLOUD])


def graph_constraint(a, b, transform):
    graph = vision.PoseGraphOptimization.LeastSquaresSolution()
    graph.add_pose(a, np.eye(4))
    graph.add_pose(b, np.eye(4))
    graph.add_constraint(a, b, transform, np.eye(6) * 100)
    return graph.constraints[0]


@pytest.mark.parametrize("mode", [vision.PoseGraphOptimizationMode.LEAST_SQUARES,
                                  vision.PoseGraphOptimizationMode.MOTION_AVERAGING])
def test_an_explicit_graph_exports_its_pose_updates(mode):
    step = pose(rotation(math.radians(30.0), (0, 0, 1)), (1.0, 0.0, 0.0))
    poses = {0: np.eye(4), 1: np.eye(4), 2: np.eye(4)}
    constraints = [graph_constraint(0, 1, step), graph_constraint(1, 2, step)]
    given = {k: v.copy() for k, v in poses.items()}
    maps = vision.optimize_poses(poses=poses, constraints=constraints, mode=mode, export_pose_update_map=True)
    assert len(maps) == 1 and len(maps[0]) == 3
    updates = [maps[0][i].numpy() for i in range(3)]
    # node 0 is held; the others follow the chain, so their update is their new pose
    np.testing.assert_allclose(updates[0], np.eye(4), atol=1e-9)
    np.testing.assert_allclose(updates[1], step, atol=1e-6)
    np.testing.assert_allclose(updates[2], step @ step, atol=1e-6)
    for k in poses:
        np.testing.assert_array_equal(poses[k], given[k])
    assert vision.optimize_poses(poses=poses, constraints=constraints, mode=mode) == []


def test_point_clouds_get_the_poses_that_make_them_agree():
    clouds, truth = views()
    perturbations = [np.eye(4), offset(3.0, (2, -1, 1)), offset(-2.0, (-1, 2, 1), axis=(1, 0, 0))]
    for cloud, true_pose, perturbation in zip(clouds, truth, perturbations):
        cloud.matrix = perturbation @ true_pose
    result = vision.optimize_poses(point_clouds=clouds, max_match_dist=15.0, iterations=60, min_overlap=0.3)
    assert result == []
    # the views sample the surface at different places, and each sees parts the others do not: the pairs agree
    # to a small fraction of the sample spacing (about 1.3) instead of exactly
    reference = clouds[0].matrix
    for cloud, true_pose in zip(clouds, truth):
        relative = np.linalg.solve(reference, cloud.matrix)
        angle, shift = pose_error(np.linalg.solve(true_pose, relative))
        assert angle < 3e-3 and shift < 1.0


def test_clouds_that_do_not_overlap_are_a_failure_and_stay_in_place():
    clouds, _ = views()
    clouds[1].matrix = pose(np.eye(3), (1000.0, 0, 0))
    clouds[2].matrix = pose(np.eye(3), (0, 1000.0, 0))
    starts = [c.matrix.copy() for c in clouds]
    with pytest.raises(AlgorithmExecutionError):
        vision.optimize_poses(point_clouds=clouds)
    for cloud, start in zip(clouds, starts):
        np.testing.assert_array_equal(cloud.matrix, start)
