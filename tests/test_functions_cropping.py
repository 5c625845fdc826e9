"""Cropping (crop_point_clouds, crop_meshes) and detect_mesh_collision against
geometry whose answer is known by construction."""
import math

import numpy as np
import pytest

import kestrava
from kestrava import vision
from geometry import box_mesh, icosphere, is_closed_and_oriented, pose, rotation, volume


def inside(world_points, centre, extent, transform):
    """Which points lie in the box (its surface included), computed here."""
    local = (np.linalg.inv(transform) @ np.c_[world_points, np.ones(len(world_points))].T).T[:, :3]
    return (np.abs(local - centre) <= np.asarray(extent) / 2).all(axis=1)


# faces between the grid points (points on the faces: see below)
AXIS_ALIGNED = (np.array([1.0, 2.0, 0.0]), np.array([4.5, 6.5, 2.5]), np.eye(4))
ROTATED = (np.array([0.5, -0.5, 0.25]), np.array([3.0, 5.0, 2.5]),
           pose(rotation(0.6, (1, 2, 3)), (0.7, -0.2, 0.1)))


# ---------------------------------------------------------- point clouds


def grid_cloud(frame=np.eye(4)):
    """Points on the integer grid -5..5 (world coordinates), stored in `frame`,
    with colours and normals that say where each point came from."""
    axis = np.arange(-5.0, 6.0)
    world = np.array(np.meshgrid(axis, axis, axis, indexing="ij")).reshape(3, -1).T
    stored = (np.linalg.inv(frame) @ np.c_[world, np.ones(len(world))].T).T[:, :3]
    colors = (world + 5.0) / 10.0
    normals = world / np.maximum(np.linalg.norm(world, axis=1, keepdims=True), 1e-9)
    cloud = kestrava.PointCloud(stored, normals, colors)
    cloud.matrix = frame
    return cloud, world, normals, colors


@pytest.mark.parametrize("box", [AXIS_ALIGNED, ROTATED], ids=["axis_aligned", "rotated"])
@pytest.mark.parametrize("discard_inside", [False, True])
@pytest.mark.parametrize("frame", [np.eye(4), pose(rotation(0.3, (0, 0, 1)), (2.0, -1.0, 0.5))],
                         ids=["identity", "placed"])
def test_clouds_keep_exactly_the_points_on_their_side(box, discard_inside, frame):
    centre, extent, transform = box
    cloud, world, normals, colors = grid_cloud(frame)
    expected = inside(world, centre, extent, transform) != discard_inside
    assert 0 < expected.sum() < len(world)

    assert vision.crop_point_clouds([cloud], discard_inside, centre, extent, transform) is None
    np.testing.assert_allclose(cloud.points, (np.linalg.inv(frame) @ np.c_[world, np.ones(len(world))].T).T[expected, :3])
    np.testing.assert_array_equal(cloud.normals, normals[expected])
    np.testing.assert_array_equal(cloud.colors, colors[expected])


def test_points_on_the_box_surface_are_inside():
    cloud, world, _, _ = grid_cloud()
    # faces on grid planes: x in [-2, 2], y in [0, 1], z in [3, 5]
    vision.crop_point_clouds([cloud], box_center=np.array([0.0, 0.5, 4.0]), box_extent=np.array([4.0, 1.0, 2.0]),
                             box_transform=np.eye(4))
    assert cloud.size == 5 * 2 * 3


def test_clouds_are_cropped_together_and_dense_clouds_become_sparse():
    dense = kestrava.PointCloud(np.c_[np.arange(6.0), np.zeros(6), np.zeros(6)], width=3, height=2)
    other = kestrava.PointCloud(np.array([[0.0, 0.0, 0.0], [9.0, 0.0, 0.0]]))
    vision.crop_point_clouds([dense, other], box_center=np.array([1.0, 0.0, 0.0]), box_extent=np.array([3.0, 1.0, 1.0]))
    assert dense.size == 3 and not dense.is_dense
    np.testing.assert_array_equal(other.points, [[0.0, 0.0, 0.0]])


def test_the_algorithms_own_box_holds_everything():
    # a flat cloud far from the origin: its bounding box has no height
    flat = kestrava.PointCloud(np.c_[np.random.default_rng(1).uniform(100, 200, (500, 2)), np.full(500, 7.0)])
    before = flat.points
    vision.crop_point_clouds([flat])
    np.testing.assert_array_equal(flat.points, before)
    # only the extent given: the algorithm's centre (the middle of the cloud) stays
    vision.crop_point_clouds([flat], box_extent=np.array([50.0, 50.0, 1.0]))
    assert 0 < flat.size < 500
    assert (np.abs(flat.points[:, :2] - (before[:, :2].min(axis=0) + before[:, :2].max(axis=0)) / 2) <= 25.0).all()


# ---------------------------------------------------------------- meshes


def strip_mesh():
    """A flat strip of unit squares along x, two triangles each."""
    top = np.c_[np.arange(11.0), np.ones(11), np.zeros(11)]
    bottom = np.c_[np.arange(11.0), np.zeros(11), np.zeros(11)]
    vertices = np.concatenate([bottom, top])
    triangles = [(i, i + 1, 11 + i) for i in range(10)] + [(i + 1, 12 + i, 11 + i) for i in range(10)]
    return kestrava.Mesh(vertices, np.array(triangles, dtype=np.int32),
                         vertex_colors=np.c_[vertices[:, 0] / 10.0, np.zeros(22), np.zeros(22)])


@pytest.mark.parametrize("box", [AXIS_ALIGNED, ROTATED], ids=["axis_aligned", "rotated"])
@pytest.mark.parametrize("discard_inside", [False, True])
def test_meshes_keep_the_triangles_whose_vertices_all_stay(box, discard_inside):
    centre, extent, transform = box
    mesh = icosphere(3.0, 3)
    vertices, triangles = mesh.vertices, mesh.triangles
    keep = inside(vertices, centre, extent, transform) != discard_inside
    expected = {tuple(sorted(map(tuple, vertices[t]))) for t in triangles if keep[t].all()}

    vision.crop_meshes([mesh], discard_inside, False, centre, extent, transform)
    np.testing.assert_array_equal(mesh.vertices, vertices[keep])
    assert {tuple(sorted(map(tuple, mesh.vertices[t]))) for t in mesh.triangles} == expected


def test_mesh_colours_follow_their_vertices():
    mesh = strip_mesh()
    vision.crop_meshes([mesh], box_center=np.array([2.5, 0.5, 0.0]), box_extent=np.array([3.0, 2.0, 1.0]))
    np.testing.assert_array_equal(mesh.vertex_colors[:, 0], mesh.vertices[:, 0] / 10.0)
    assert mesh.number_of_triangles == 6


@pytest.mark.parametrize("box", [
    AXIS_ALIGNED,
    ROTATED,
    # through one face only, across a corner, wholly inside the sphere
    (np.array([0.0, 0.0, 2.0]), np.array([10.0, 10.0, 2.0]), np.eye(4)),
    (np.array([2.0, 2.0, 2.0]), np.array([2.0, 2.0, 2.0]), pose(rotation(0.2, (0, 1, 0)))),
    (np.array([0.0, 0.0, 0.0]), np.array([1.0, 1.5, 2.0]), pose(rotation(0.4, (1, 1, 0)))),
    # a mirroring, scaling and shearing box transform
    (np.array([0.5, -0.5, 0.25]), np.array([3.0, 5.0, 2.5]), pose(np.diag([2.0, 0.5, -1.0]) @ rotation(0.3, (1, 0, 0)))),
], ids=["axis_aligned", "rotated", "one_face", "corner", "within", "mirrored"])
def test_closing_the_cut_splits_a_closed_mesh_into_two_closed_halves(box):
    centre, extent, transform = box
    whole = icosphere(3.0, 3, centre=(0.3, -0.2, 0.1))
    halves = [icosphere(3.0, 3, centre=(0.3, -0.2, 0.1)) for _ in range(2)]
    vision.crop_meshes([halves[0]], False, True, centre, extent, transform)
    vision.crop_meshes([halves[1]], True, True, centre, extent, transform)
    for half in halves:
        assert is_closed_and_oriented(half.triangles)
        assert volume(half) > 0.0
    assert volume(halves[0]) + volume(halves[1]) == pytest.approx(volume(whole), rel=1e-9)
    # the kept part lies in the box; the cut runs exactly along its faces
    assert inside(halves[0].vertices, centre, np.asarray(extent) + 1e-9, transform).all()


def test_closing_a_box_cut_of_a_box_gives_their_intersection():
    mesh = box_mesh((0.0, 0.0, 0.0), (2.0, 2.0, 2.0))
    vision.crop_meshes([mesh], False, True, np.array([2.0, 1.0, 1.0]), np.array([2.0, 4.0, 1.0]), np.eye(4))
    assert is_closed_and_oriented(mesh.triangles)
    assert volume(mesh) == pytest.approx(1.0 * 2.0 * 1.0)
    np.testing.assert_allclose(mesh.vertices.min(axis=0), [1.0, 0.0, 0.5])
    np.testing.assert_allclose(mesh.vertices.max(axis=0), [2.0, 2.0, 1.5])


def test_open_meshes_are_cut_but_left_open():
    mesh = strip_mesh()
    with kestrava.capture_log() as log:
        vision.crop_meshes([mesh], False, True, np.array([2.5, 0.5, 0.0]), np.array([3.0, 2.0, 1.0]), np.eye(4))
    assert any(level == 3 and "left open" in text for level, _, text in log.messages)
    # cut exactly at x = 1 and x = 4: the strip between, three squares
    np.testing.assert_allclose([mesh.vertices[:, 0].min(), mesh.vertices[:, 0].max()], [1.0, 4.0])
    v, t = mesh.vertices, mesh.triangles
    area = 0.5 * np.linalg.norm(np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]]), axis=1).sum()
    assert area == pytest.approx(3.0)


def test_default_mesh_crop_is_refused_and_changes_nothing():
    # the default box has no extent: rather than deleting every vertex, the
    # run fails and the mesh stays as it was
    mesh = icosphere(1.0, 1)
    before = mesh.vertices
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^Algorithm returned with error status: 2(: .+)?$"):
        vision.crop_meshes([mesh])
    np.testing.assert_array_equal(mesh.vertices, before)
    # None asks for the algorithm's own box, which holds the whole mesh
    vision.crop_meshes([mesh], box_center=None, box_extent=None, box_transform=None)
    np.testing.assert_array_equal(mesh.vertices, before)


@pytest.mark.parametrize("kwargs", [
    {"box_extent": np.array([1.0, 0.0, 1.0])},
    {"box_extent": np.array([1.0, -1.0, 1.0])},
    {"box_extent": np.array([1.0, math.inf, 1.0])},
    {"box_transform": np.diag([1.0, 0.0, 1.0, 1.0])},
    {"box_transform": np.array([[1.0, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 1, 1]])},
])
def test_unusable_boxes_fail_the_run_and_change_nothing(kwargs):
    cloud, world, _, _ = grid_cloud()
    mesh = icosphere(1.0, 1)
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^Algorithm returned with error status: 2(: .+)?$"):
        vision.crop_point_clouds([cloud], **kwargs)
    kwargs.setdefault("box_extent", np.ones(3))
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^Algorithm returned with error status: 2(: .+)?$"):
        vision.crop_meshes([mesh], **kwargs)
    assert cloud.size == len(world) and mesh.number_of_vertices == 42


def test_one_unusable_object_leaves_the_others_untouched():
    cloud, world, _, _ = grid_cloud()
    bad = kestrava.PointCloud(np.zeros((3, 3)))
    bad.matrix = np.diag([1.0, 1.0, 1.0, 0.0])
    with pytest.raises(kestrava.AlgorithmExecutionError):
        vision.crop_point_clouds([cloud, bad], box_extent=np.ones(3))
    assert cloud.size == len(world)


@pytest.mark.parametrize("call, data", [
    (vision.crop_point_clouds, lambda: [kestrava.PointCloud(np.zeros((2, 3)))]),
    (vision.crop_meshes, lambda: [icosphere(1.0, 0)]),
])
def test_crop_refusals(call, data):
    with pytest.raises(ValueError, match="^Empty list is not supported$"):
        call([])
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        call(data() + [None])
    for argument, value in (("box_center", np.array([0.0, math.nan, 0.0])), ("box_extent", np.full(3, math.nan)),
                            ("box_transform", np.full((4, 4), math.nan))):
        with pytest.raises(ValueError, match=f"^{argument} must not contain NaN$"):
            call(data(), **{argument: value})
    with pytest.raises(TypeError):
        call(data(), box_center=np.zeros(4))


def test_crop_defaults_come_from_one_cropping_algorithm():
    assert "discard_inside: bool = False, box_center: Optional[numpy.ndarray[numpy.float64[3, 1]]] = None" \
        in vision.crop_point_clouds.__doc__
    assert "discard_inside: bool = False, close_resulting_holes: bool = False" in vision.crop_meshes.__doc__


# ------------------------------------------------------------- collision


@pytest.mark.parametrize("second, safety_distance, collide", [
    (lambda: box_mesh((3.0, 0.0, 0.0), (5.0, 2.0, 2.0)), 0.0, False),       # 1 apart
    (lambda: box_mesh((2.0, 0.0, 0.0), (4.0, 2.0, 2.0)), 0.0, True),        # a shared face
    (lambda: box_mesh((2.0, 2.0, 2.0), (3.0, 3.0, 3.0)), 0.0, True),        # a shared corner
    (lambda: box_mesh((1.0, 1.0, 1.0), (3.0, 3.0, 3.0)), 0.0, True),        # interpenetrating
    (lambda: box_mesh((3.0, 0.0, 0.0), (5.0, 2.0, 2.0)), 1.5, True),        # within the safety distance
    (lambda: box_mesh((3.0, 0.0, 0.0), (5.0, 2.0, 2.0)), 0.9, False),       # beyond it
    (lambda: box_mesh((0.5, 0.5, 0.5), (1.5, 1.5, 1.5)), 0.0, True),        # wholly inside
    (lambda: box_mesh((-1.0, -1.0, -1.0), (3.0, 3.0, 3.0)), 0.0, True),     # wholly around
    (lambda: icosphere(0.5, 2, centre=(1.0, 1.0, 1.0)), 0.0, True),
])
def test_collision_answers(second, safety_distance, collide):
    first = box_mesh((0.0, 0.0, 0.0), (2.0, 2.0, 2.0))
    assert vision.detect_mesh_collision(first, second(), safety_distance) is collide
    assert vision.detect_mesh_collision(second(), first, safety_distance=safety_distance) is collide


def test_collision_places_meshes_by_their_matrices():
    first, second = box_mesh((0.0, 0.0, 0.0), (2.0, 2.0, 2.0)), box_mesh((0.0, 0.0, 0.0), (2.0, 2.0, 2.0))
    second.set_matrix_to_world(pose(rotation(0.5, (0, 0, 1)), (3.0, 0.0, 0.0)))
    assert vision.detect_mesh_collision(first, second) is False
    second.set_matrix_to_world(pose(rotation(0.5, (0, 0, 1)), (1.5, 0.5, 0.5)))
    assert vision.detect_mesh_collision(first, second) is True


def test_an_open_mesh_encloses_nothing():
    # the first box without its top: a small box inside it touches nothing
    open_box = box_mesh((0.0, 0.0, 0.0), (2.0, 2.0, 2.0))
    open_box = kestrava.Mesh(open_box.vertices, open_box.triangles[:-2])
    assert vision.detect_mesh_collision(open_box, box_mesh((0.5, 0.5, 0.5), (1.5, 1.5, 1.5))) is False


def test_collision_refusals():
    mesh = box_mesh((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
    for a, b in ((None, mesh), (mesh, None)):
        with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
            vision.detect_mesh_collision(a, b)
    for distance in (math.nan, -1.0, math.inf):
        with pytest.raises(ValueError, match="^safety_distance must be a finite, non-negative number$"):
            vision.detect_mesh_collision(mesh, mesh, distance)
    empty = kestrava.Mesh(np.zeros((3, 3)), np.zeros((0, 3), dtype=np.int32))
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^mesh collision algorithm failed$"):
        vision.detect_mesh_collision(mesh, empty)
    # far away, where the bounding boxes alone would tell: an unusable mesh is still no answer
    far = box_mesh((100.0, 0.0, 0.0), (101.0, 1.0, 1.0))
    not_finite = kestrava.Mesh(np.vstack([far.vertices[:-1], [[math.nan, 0.0, 0.0]]]), far.triangles)
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^mesh collision algorithm failed$"):
        vision.detect_mesh_collision(mesh, not_finite)
    assert "safety_distance: float = 0)" in vision.detect_mesh_collision.__doc__
