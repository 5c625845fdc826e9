"""PointCloudsOverlap and MeshGroupCollisionDetection against geometry whose
answer is known by construction."""

import gc
import math
import weakref

import numpy as np
import pytest

import kestrava
from kestrava import vision
from geometry import cube, pose, rotation
from page_faults import measures_glibc_allocator, run_fresh


# ---------------------------------------------------------------- helpers


def grid(x_range, y_range, z_of_x=lambda x: 0.0):
    """Points on a unit grid with normals along +z."""
    pts = np.array([(x, y, z_of_x(x)) for x in x_range for y in y_range], dtype=float)
    normals = np.tile([0.0, 0.0, 1.0], (len(pts), 1))
    return pts, normals


def cloud_in_frame(points, normals, frame):
    """A cloud whose world position is `points`, stored in the frame `frame`."""
    inv = np.linalg.inv(frame)
    local = points @ inv[:3, :3].T + inv[:3, 3]
    local_normals = normals @ inv[:3, :3].T
    pc = kestrava.PointCloud(local, local_normals)
    pc.set_matrix_to_world(frame)
    return pc


def two_clouds():
    """A: 10 x 10 grid at z = 0. B: 10 x 5 grid over A's half x >= 5, at
    z = 0.3 (even x) and 0.6 (odd x). With a matching distance of 1, the 25
    points of A under B match (B straight above) and so do the 25 of B over A."""
    a, na = grid(range(10), range(10))
    b, nb = grid(range(5, 15), range(5), lambda x: 0.6 if x % 2 else 0.3)
    return a, na, b, nb


EXPECTED_RMS = math.sqrt((3 * 0.36 + 2 * 0.09) / 5)


def placed_cube(matrix):
    m = cube()
    m.set_matrix_to_world(matrix)
    return m


SQRT2 = math.sqrt(2.0)


# ------------------------------------------------------- PointCloudsOverlap


def test_overlap_class_shape_and_defaults():
    cls = vision.PointCloudsOverlap
    assert issubclass(cls, kestrava.Algorithm)
    a, na = grid(range(3), range(3))
    ov = cls([kestrava.PointCloud(a, na), kestrava.PointCloud(a, na)])
    # the signature's defaults are the settings of a fresh instance
    doc = cls.__init__.__doc__
    assert (
        f"compute_bidirectional_overlap: bool = {ov.compute_bidirectional_overlap}, "
        f"compute_rms: bool = {ov.compute_rms}, "
        f"matching_distance_threshold: float = {ov.matching_distance_threshold}, "
        f"matching_angle_threshold: float = {ov.matching_angle_threshold}"
    ) in doc
    assert "clouds: List[kestrava.PointCloud]" in doc
    assert "Arguments:" in doc
    # the template slots hold the properties' docstrings
    for name in ("compute_bidirectional_overlap", "compute_rms", "matching_distance_threshold", "matching_angle_threshold"):
        prop_doc = getattr(cls, name).__doc__
        assert f"{name}: {prop_doc}" in doc
    assert "{}" not in doc
    assert cls.compute_bidirectional_overlap.__doc__ == (
        "If set to False, then the oer lap between point clouds 'i' to 'j', will be the same as 'j' to 'i'."
    )
    assert cls.compute_rms.__doc__ == (
        "If set to True then root mean square error is also calculate when building the overlap map."
    )
    # __call__ is compute_overlap under a second name
    call_doc = cls.__call__.__doc__
    assert call_doc.startswith("__call__(self: kestrava.vision.PointCloudsOverlap, export_overlap_point_clouds: bool = False)"
                               " -> List[kestrava.PointCloud]\n")
    assert call_doc.split("\n", 1)[1] == cls.compute_overlap.__doc__.split("\n", 1)[1]


def test_overlap_positional_arguments_set_the_properties_in_order():
    a, na = grid(range(3), range(3))
    pc = kestrava.PointCloud(a, na)
    ov = vision.PointCloudsOverlap([pc, pc], True, True, 2.5, 12.0)
    assert ov.compute_bidirectional_overlap is True
    assert ov.compute_rms is True
    assert ov.matching_distance_threshold == 2.5
    assert ov.matching_angle_threshold == 12.0
    ov.matching_angle_threshold = 45
    assert ov.matching_angle_threshold == 45.0


@pytest.mark.parametrize(
    "clouds, error, message",
    [
        ([], ValueError, "Empty list is not supported"),
        (["cloud", None], ValueError, "Algorithm does not support input data"),
        ([None], ValueError, "Algorithm does not support input data"),
        (["cloud", "mesh"], TypeError, None),
        ("abc", TypeError, None),
    ],
)
def test_overlap_refuses_bad_inputs(clouds, error, message):
    a, na = grid(range(3), range(3))
    items = {"cloud": kestrava.PointCloud(a, na), "mesh": cube()}
    arg = [items.get(c, c) if isinstance(c, str) else c for c in clouds] if isinstance(clouds, list) else clouds
    with pytest.raises(error) as info:
        vision.PointCloudsOverlap(arg)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("in_frames", [False, True], ids=["world", "frames"])
def test_overlap_of_a_known_shared_region(in_frames):
    a, na, b, nb = two_clouds()
    if in_frames:
        # the same world geometry, stored in other frames: the result must not change
        ca = cloud_in_frame(a, na, pose(rotation(0.7, (1, 2, 3)), (100, -20, 7)))
        cb = cloud_in_frame(b, nb, pose(rotation(-1.2, (0, 1, 1)), (-3, 50, 1)))
    else:
        ca, cb = kestrava.PointCloud(a, na), kestrava.PointCloud(b, nb)
    ov = vision.PointCloudsOverlap([ca, cb], compute_bidirectional_overlap=True, compute_rms=True,
                                   matching_distance_threshold=1.0)
    assert ov.compute_overlap() == []

    frac, mask, rms = ov.pair_overlap(0, 1)
    assert frac == pytest.approx(0.25, abs=1e-12)
    assert rms == pytest.approx(EXPECTED_RMS, abs=1e-9)
    assert mask == [bool(p[0] >= 5 and p[1] <= 4) for p in a]
    assert all(type(m) is bool for m in mask)

    frac, mask, rms = ov.pair_overlap(1, 0)
    assert frac == pytest.approx(0.5, abs=1e-12)
    assert mask == [bool(p[0] <= 9) for p in b]
    assert ov.pair_overlap(0, 0) == (1.0, [True] * 100, 0.0)


def test_overlap_one_way_reports_one_value_per_pair_and_no_rms():
    a, na, b, nb = two_clouds()
    ov = vision.PointCloudsOverlap([kestrava.PointCloud(a, na), kestrava.PointCloud(b, nb)],
                                   matching_distance_threshold=1.0)
    ov()
    f01, m01, r01 = ov.pair_overlap(0, 1)
    f10, m10, r10 = ov.pair_overlap(1, 0)
    assert f01 == f10 == pytest.approx(0.25)
    assert sum(m01) == 25 and len(m10) == 50 and sum(m10) == 25
    assert r01 == r10 == -1.0


def test_overlap_normal_angle_decides_the_match():
    a, na = grid(range(4), range(4))
    tilted = np.tile([1.0, 0.0, 1.0], (len(a), 1))    # 45 degrees from +z
    ov = vision.PointCloudsOverlap([kestrava.PointCloud(a, na), kestrava.PointCloud(a, tilted)],
                                   matching_angle_threshold=30.0)
    ov.compute_overlap()
    assert ov.pair_overlap(0, 1)[0] == 0.0
    ov.matching_angle_threshold = 50.0
    ov.compute_overlap()
    assert ov.pair_overlap(0, 1)[0] == 1.0


def test_exported_clouds_belong_to_python():
    a, na, b, nb = two_clouds()
    frame = pose(rotation(0.4, (0, 0, 1)), (1, 2, 3))
    cb = cloud_in_frame(b, nb, frame)
    ov = vision.PointCloudsOverlap([kestrava.PointCloud(a, na), cb], matching_distance_threshold=1.0)
    exported = ov.compute_overlap(True)
    assert [len(c) for c in exported] == [25, 25]
    assert all(isinstance(c, kestrava.PointCloud) for c in exported)
    np.testing.assert_allclose(exported[1].matrix_to_world(), frame)
    # calling the instance is compute_overlap
    again = ov(export_overlap_point_clouds=True)
    assert [len(c) for c in again] == [25, 25]
    del ov
    gc.collect()
    world = exported[1].points @ frame[:3, :3].T + frame[:3, 3]
    assert np.all(world[:, 0] <= 9 + 1e-9)
    np.testing.assert_allclose(exported[0].normals, np.tile([0, 0, 1.0], (25, 1)))


def test_overlap_keeps_its_clouds_alive():
    a, na = grid(range(5), range(5))
    first = kestrava.PointCloud(a, na)
    watch = weakref.ref(first)
    clouds = [first, kestrava.PointCloud(a + 0.1, na)]
    ov = vision.PointCloudsOverlap(clouds)
    del first
    clouds.clear()    # the list may change: the items are tied one by one
    gc.collect()
    assert watch() is not None
    ov.compute_overlap()
    assert ov.pair_overlap(0, 1)[0] == 1.0
    del ov
    gc.collect()
    assert watch() is None

    # clouds made inside the call survive as well
    ov = vision.PointCloudsOverlap([kestrava.PointCloud(a, na), kestrava.PointCloud(a, na)])
    gc.collect()
    assert len(ov.compute_overlap(True)[1]) == 25


def test_pair_overlap_needs_a_computation_and_valid_indices():
    a, na = grid(range(3), range(3))
    pc = kestrava.PointCloud(a, na)
    ov = vision.PointCloudsOverlap([pc, pc])
    with pytest.raises(RuntimeError, match="compute_overlap must be called before pair_overlap"):
        ov.pair_overlap(0, 1)
    ov.compute_overlap()
    for i, j in [(2, 0), (0, 2), (-1, 0), (0, -1)]:
        with pytest.raises(IndexError):
            ov.pair_overlap(i, j)


def _projective():
    m = np.eye(4)
    m[3, 0] = 0.5
    return m


@pytest.mark.parametrize("setting, value", [
    ("matching_distance_threshold", float("nan")),
    ("matching_distance_threshold", float("inf")),
    ("matching_angle_threshold", -1.0),
])
def test_thresholds_the_run_cannot_use_are_refused_where_set(setting, value):
    a, na = grid(range(3), range(3))
    pc = kestrava.PointCloud(a, na)
    message = rf"^{setting} must be a finite, non-negative number, not {value:g}$"
    with pytest.raises(ValueError, match=message):
        vision.PointCloudsOverlap([pc, pc], **{setting: value})
    ov = vision.PointCloudsOverlap([pc, pc])
    ov.compute_overlap()
    before = getattr(ov, setting)
    with pytest.raises(ValueError, match=message):
        setattr(ov, setting, value)
    assert getattr(ov, setting) == before
    assert ov.pair_overlap(0, 1)[0] == 1.0    # the map of the last run stays valid


@pytest.mark.parametrize("matrix", [_projective(), np.full((4, 4), np.nan)], ids=["projective", "nan"])
def test_a_cloud_that_cannot_be_placed_is_refused_and_drops_the_old_map(matrix):
    # a cloud that cannot be placed in world coordinates must not give a
    # silently wrong overlap, nor leave the map of its old place readable
    a, na = grid(range(3), range(3))
    pc, other = kestrava.PointCloud(a, na), kestrava.PointCloud(a, na)
    ov = vision.PointCloudsOverlap([pc, other])
    ov.compute_overlap()
    other.set_matrix_to_world(matrix)
    with pytest.raises(ValueError, match="^The world matrix of point cloud 1 is not a finite affine transformation$"):
        ov.compute_overlap(True)
    with pytest.raises(RuntimeError, match="compute_overlap must be called before pair_overlap: its last run failed"):
        ov.pair_overlap(0, 1)


def test_empty_source_cloud_gives_zero_overlap():
    a, na = grid(range(3), range(3))
    empty = kestrava.PointCloud(np.zeros((0, 3)))
    ov = vision.PointCloudsOverlap([empty, kestrava.PointCloud(a, na)], compute_rms=True,
                                   compute_bidirectional_overlap=True)
    assert [len(c) for c in ov.compute_overlap(True)] == [0, 0]
    frac, mask, rms = ov.pair_overlap(0, 1)
    assert (frac, mask) == (0.0, [])
    assert math.isnan(rms)    # no matched point: no error to average
    assert ov.pair_overlap(1, 0)[0] == 0.0



_NEW_OVERLAP_FAULTS = """
import numpy as np
import kestrava
from kestrava import vision

rng = np.random.default_rng(5)

def scan(shift):
    u, v = rng.uniform(0.0, 1000.0, (2, 1_000_000))
    u += shift
    points = np.stack([u, v, 40.0 * np.sin(u / 90.0) * np.cos(v / 70.0)], axis=1) + rng.normal(0.0, 0.05, (len(u), 3))
    return points[rng.permutation(len(points))]

scans = [scan(0.0), scan(300.0)]
clouds = [kestrava.PointCloud(points) for points in scans]
for _ in range(2):
    vision.PointCloudsOverlap(clouds).compute_overlap()
faults = []
for _ in range(2):
    overlap = vision.PointCloudsOverlap(clouds)
    faults.append(faults_of(overlap.compute_overlap))
print(overlap.pair_overlap(0, 1)[0], max(faults))
"""


@measures_glibc_allocator
def test_a_new_overlap_of_the_same_clouds_maps_no_fresh_scratch():
    # two shuffled scans of 10^6 points that overlap by 70 %, a new object
    # per call, the scans' arrays still held: the per-point search results
    # and orders of each call (16 MiB and more) on ordinary heap memory left
    # it so that the next tree mapped all of its own afresh (19,000 page
    # faults a call). The tree's own memory comes from the ordinary
    # allocator, whose state earlier tests would decide (see page_faults).
    share, faults = run_fresh(_NEW_OVERLAP_FAULTS)
    assert float(share) == pytest.approx(0.7, abs=0.01)
    assert int(faults) < 2000, faults


# --------------------------------------------- MeshGroupCollisionDetection


def test_collision_class_shape():
    cls = vision.MeshGroupCollisionDetection
    assert cls.__doc__.startswith("Check for collision between two groups of meshes.")
    assert "safety_distance: float = 0" in cls.do_meshes_collide.__doc__
    assert "safety_distance: float = 0" in cls.do_groups_collide.__doc__
    assert "mesh_min_distance(self: kestrava.vision.MeshGroupCollisionDetection, mesh_id: int, group_id: int) -> float" in (
        cls.mesh_min_distance.__doc__
    )
    assert "Check for compenetration between the two mesh groups." in cls.do_groups_collide.__doc__
    with pytest.raises(TypeError):
        cls(1)


Z45 = rotation(math.pi / 4, (0, 0, 1))
Y45 = rotation(math.pi / 4, (0, 1, 0))

# (name, pose of A, pose of B, distance between the surfaces)
PLACEMENTS = [
    ("apart", pose(), pose(t=(2.5, 0, 0)), 0.5),
    ("apart diagonally", pose(), pose(t=(2.3, 2.4, 0)), 0.5),
    ("touching", pose(), pose(t=(2.0, 0.25, -0.5)), 0.0),
    ("interpenetrating", pose(), pose(t=(1.0, 0.5, 0.25)), 0.0),
    ("edge to face", pose(), pose(Z45, (1 + SQRT2 + 0.25, 0, 0)), 0.25),
    ("edge to edge", pose(Z45), pose(Y45, (2 * SQRT2 + 0.125, 0.3, 0.2)), 0.125),
    ("edge into face", pose(), pose(Z45, (1 + SQRT2 - 0.25, 0, 0)), 0.0),
]


@pytest.mark.parametrize("name, pose_a, pose_b, distance", PLACEMENTS, ids=[p[0] for p in PLACEMENTS])
@pytest.mark.parametrize("moved", [False, True], ids=["as placed", "moved together"])
def test_cube_pairs(name, pose_a, pose_b, distance, moved):
    frame = pose(rotation(1.1, (1, -2, 0.5)), (30, -7, 12.5)) if moved else np.eye(4)
    det = vision.MeshGroupCollisionDetection()
    a = det.add_mesh_to_group(placed_cube(frame @ pose_a), 1)
    b = det.add_mesh_to_group(placed_cube(frame @ pose_b), 2)
    assert (a, b) == (0, 1)
    assert det.mesh_min_distance(a, 2) == pytest.approx(distance, abs=1e-9)
    assert det.mesh_min_distance(mesh_id=b, group_id=1) == pytest.approx(distance, abs=1e-9)
    if distance > 0:
        assert det.do_meshes_collide(a, b) is False
        assert det.do_groups_collide(1, 2, safety_distance=distance * 0.99) is False
        assert det.do_meshes_collide(a, b, distance * 1.01) is True
        assert det.do_groups_collide(2, 1, distance * 1.01) is True
    elif not moved:
        # exact contact is only decidable without the rounding of a frame
        assert det.do_meshes_collide(a, b) is True
        assert det.do_groups_collide(1, 2) is True
    else:
        assert det.do_meshes_collide(a, b, 1e-6) is True


def test_groups_and_moving_meshes():
    det = vision.MeshGroupCollisionDetection()
    origin = placed_cube(pose())
    near = placed_cube(pose(t=(2.5, 0, 0)))
    far = placed_cube(pose(t=(0, 50, 0)))
    assert det.add_mesh_to_group(origin, 1) == 0
    assert det.add_mesh_to_group(far, 2) == 1
    assert det.add_mesh_to_group(near, 2) == 2
    assert det.do_groups_collide(1, 2) is False
    assert det.do_groups_collide(1, 2, 2) is True    # an int safety distance is accepted
    assert det.mesh_min_distance(0, 2) == 0.5
    assert det.mesh_min_distance(0, 1) == math.inf    # no other mesh in the group
    # a moved mesh is found at its new place
    near.set_matrix_to_world(pose(t=(1.5, 0, 0)))
    assert det.do_groups_collide(1, 2) is True
    assert det.mesh_min_distance(0, 2) == 0.0
    far.set_matrix_to_world(pose(rotation(0.3, (1, 1, 1)), (0, 10, 0)))
    near.set_matrix_to_world(pose(t=(2.75, 0, 0)))
    assert det.mesh_min_distance(0, 2) == 0.75


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda d: d.do_meshes_collide(0, 5), IndexError),
        (lambda d: d.do_meshes_collide(-1, 0), IndexError),
        (lambda d: d.do_groups_collide(1, 9), IndexError),
        (lambda d: d.mesh_min_distance(0, 9), IndexError),
        (lambda d: d.mesh_min_distance(7, 1), IndexError),
        (lambda d: d.do_meshes_collide(0, 0, -1.0), ValueError),
        (lambda d: d.do_groups_collide(1, 1, float("nan")), ValueError),
        (lambda d: d.add_mesh_to_group(None, 1), TypeError),
        (lambda d: d.add_mesh_to_group(kestrava.Mesh(np.zeros((0, 3)), np.zeros((0, 3), np.int32)), 1), ValueError),
    ],
)
def test_collision_refuses_unknown_ids_and_bad_input(call, error):
    det = vision.MeshGroupCollisionDetection()
    det.add_mesh_to_group(cube(), 1)
    with pytest.raises(error):
        call(det)


def test_collision_keeps_its_meshes_alive():
    det = vision.MeshGroupCollisionDetection()
    mesh = placed_cube(pose(t=(3, 0, 0)))
    watch = weakref.ref(mesh)
    det.add_mesh_to_group(mesh, 1)
    det.add_mesh_to_group(cube(), 2)    # a temporary mesh
    del mesh
    gc.collect()
    assert watch() is not None
    assert det.mesh_min_distance(1, 1) == 1.0
    del det
    gc.collect()
    assert watch() is None
