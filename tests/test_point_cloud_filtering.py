"""The point_cloud_filtering submodule: each filter against a small cloud
whose answer is known by construction, the shared driver (checks, in place
and copy mode, the status rule) and the parameter checks."""

import json
import math
import os

import numpy as np
import pytest

import kestrava
from kestrava import vision
from page_faults import measures_glibc_allocator, run_fresh

filters = vision.point_cloud_filtering

FILTER_NAMES = [
    "compute_normals", "denoise", "sor_filter", "distance_subsampling", "remove_borders", "viewing_angle_filter",
    "additive_noise_filter", "random_subsampling", "invert_normals", "voxel_grid_subsampling", "uniform_subsampling",
    "radius_outlier_removal", "clustered_iterative_subsampling", "clustered_hierarchical_subsampling",
    "connected_component_removal", "flying_pixel_filter", "normalize", "estimate_curvature",
    "quadric_based_subsampling",
]


# ----------------------------------------------------------------- clouds


def plane(n=20, spacing=1.0, z=lambda x, y: 0.0 * x, offset=(0.0, 0.0, 0.0), normals=True):
    """An n x n grid on the surface z(x, y), with the plane's normals along +z."""
    u, v = np.meshgrid(np.arange(n) * spacing, np.arange(n) * spacing)
    pts = np.stack([u.ravel(), v.ravel(), z(u.ravel(), v.ravel())], axis=1) + np.asarray(offset, dtype=float)
    return kestrava.PointCloud(pts, np.tile([0.0, 0.0, 1.0], (len(pts), 1)) if normals else None)


def dense(depth):
    """A dense cloud laid out like `depth` (rows y, columns x): point
    (x, y, depth); NaN depth marks a pixel without a point."""
    h, w = depth.shape
    y, x = np.mgrid[0:h, 0:w].astype(float)
    pts = np.stack([x.ravel(), y.ravel(), depth.ravel()], axis=1)
    pts[~np.isfinite(depth.ravel())] = np.nan
    return kestrava.PointCloud(pts, width=w, height=h)


def valid_mask(cloud):
    return np.isfinite(cloud.points).all(axis=1).reshape(cloud.height, cloud.width)


def run(name, cloud, **kwargs):
    """The filter in copy mode on one cloud: its one result (or all of them)."""
    out = getattr(filters, name)([cloud], in_place=False, **kwargs)
    return out[0] if len(out) == 1 else out


def sorted_rows(a):
    a = np.asarray(a)
    return a[np.lexsort(a.T[::-1])]


# ----------------------------------------------------- known answers, a table


def check_normals_sparse():
    # the tilted plane z = 0.5 x + 0.25 y + 10: every normal along it, facing the origin
    cloud = plane(12, z=lambda x, y: 0.5 * x + 0.25 * y + 10.0, normals=False)
    out = run("compute_normals", cloud, radius=2.5)
    expected = np.array([-0.5, -0.25, 1.0]) / np.linalg.norm([-0.5, -0.25, 1.0])
    assert out.size == cloud.size
    np.testing.assert_allclose(np.abs(out.normals @ expected), 1.0, atol=1e-9)
    assert (np.einsum("ij,ij->i", out.normals, -out.points) > 0).all()


def check_normals_dense_window():
    depth = np.full((8, 10), 50.0)
    depth[:, 5:] = 80.0  # a step: the window must not join the two sides
    out = run("compute_normals", dense(depth), window_size=3, distance_threshold=5.0)
    assert out.width == 10 and out.height == 8
    np.testing.assert_allclose(out.normals, np.tile([0.0, 0.0, -1.0], (80, 1)), atol=1e-9)


def check_normals_failures():
    pts = np.vstack([plane(5).points, [[100.0, 100.0, 100.0]]])
    removed = run("compute_normals", kestrava.PointCloud(pts), radius=1.5)
    assert removed.size == 25
    kept = run("compute_normals", kestrava.PointCloud(pts), radius=1.5, remove_points=False)
    assert kept.size == 26 and np.isnan(kept.normals[-1]).all() and np.isfinite(kept.normals[:-1]).all()


def check_denoise():
    rng = np.random.default_rng(1)
    cloud = plane(30, z=lambda x, y: rng.normal(0.0, 0.2, x.shape))
    lone = kestrava.PointCloud(np.vstack([cloud.points, [[500.0, 500.0, 3.0]]]))
    out = run("denoise", lone, radius=3.0)
    assert np.std(out.points[:-1, 2]) < 0.4 * np.std(cloud.points[:, 2])
    # only along the plane's normal, and not the point without neighbours
    np.testing.assert_allclose(out.points[:-1, :2], cloud.points[:, :2], atol=0.15)
    np.testing.assert_array_equal(out.points[-1], [500.0, 500.0, 3.0])


def check_sor():
    outliers = np.array([[200.0, 0.0, 50.0], [0.0, 300.0, -80.0], [-150.0, -150.0, 100.0]])
    pts = np.vstack([plane(20).points, outliers])
    out = run("sor_filter", kestrava.PointCloud(pts))
    np.testing.assert_array_equal(sorted_rows(out.points), sorted_rows(plane(20).points))


def check_distance_subsampling():
    pts = np.array([[0.4 * i, 0.0, 0.0] for i in range(11)])
    out = run("distance_subsampling", kestrava.PointCloud(pts), radius_mm=1.0)
    np.testing.assert_allclose(out.points[:, 0], [0.0, 1.2, 2.4, 3.6])


def check_remove_borders():
    out = run("remove_borders", dense(np.full((8, 10), 5.0)), border_pixels=1, border_crop=np.array([3, 2, 0, 3]))
    expected = np.zeros((8, 10), bool)
    expected[1:5, 3:8] = True  # eroded to x 1..8, y 1..6, then cropped
    np.testing.assert_array_equal(valid_mask(out), expected)
    sparse = plane(4)
    np.testing.assert_array_equal(run("remove_borders", sparse).points, sparse.points)


def check_viewing_angle():
    # points on the z axis seen from the origin; normals tilted away from the camera
    tilts = [0.0, 60.0, 69.0, 71.0, 100.0, 180.0]
    pts = np.array([[0.0, 0.0, 10.0 + i] for i in range(len(tilts))])
    normals = np.array([[math.sin(math.radians(t)), 0.0, -math.cos(math.radians(t))] for t in tilts])
    out = run("viewing_angle_filter", kestrava.PointCloud(pts, normals))
    np.testing.assert_allclose(out.points[:, 2], [10.0, 11.0, 12.0])
    bare = plane(3, normals=False)
    assert run("viewing_angle_filter", bare).size == bare.size


def check_additive_noise():
    cloud = plane(40)
    along = run("additive_noise_filter", cloud, noise_standard_deviation_mm=0.5)
    np.testing.assert_array_equal(along.points[:, :2], cloud.points[:, :2])
    assert 0.45 < np.std(along.points[:, 2]) < 0.55
    free = run("additive_noise_filter", cloud, noise_standard_deviation_mm=0.5, add_noise_in_normal_direction=False)
    assert all(0.45 < s < 0.55 for s in np.std(free.points - cloud.points, axis=0))


def check_random_subsampling():
    cloud = kestrava.PointCloud(np.arange(3000.0).reshape(1000, 3))
    half = run("random_subsampling", cloud, final_points_num=0)
    assert abs(half.size - 500) < 4 * math.sqrt(250)
    fewer = run("random_subsampling", cloud, discard_probability=0.0, final_points_num=300)
    assert fewer.size == 300 and len(np.unique(fewer.points[:, 0])) == 300
    assert np.isin(fewer.points[:, 0], cloud.points[:, 0]).all()
    grown = run("random_subsampling", cloud, discard_probability=0.0, final_points_num=2500)
    _, counts = np.unique(grown.points[:, 0], return_counts=True)
    assert grown.size == 2500 and len(counts) == 1000 and set(counts) == {2, 3} and (counts == 3).sum() == 500


def test_random_modes_draw_apart_between_calls_and_in_a_forked_child():
    """Each call draws afresh: two calls, and a child forked after the parent
    has drawn, keep different halves of the same cloud."""
    cloud = kestrava.PointCloud(np.arange(3000.0).reshape(1000, 3))

    def kept():
        return run("random_subsampling", cloud, final_points_num=0).points[:, 0].tobytes()

    first, second = kept(), kept()
    assert first != second
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.write(writer, kept())
        finally:
            os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as pipe:
        in_child = pipe.read()
    os.waitpid(child, 0)
    assert in_child and kept() != in_child


def check_invert_normals():
    cloud = plane(3)
    np.testing.assert_array_equal(run("invert_normals", cloud).normals, -cloud.normals)


def voxel_pairs():
    # two pairs of points; with 1 mm voxels starting half a leaf below the
    # smallest point, each pair shares a voxel centred on 0 and on 2
    pts = np.array([[0.0, 0.0, 0.0], [0.2, 0.0, 0.0], [2.0, 0.0, 0.0], [2.4, 0.0, 0.0]])
    normals = np.array([[0.0, 0.0, 1.0], [0.0, 1.0, 0.0], [1.0, 0.0, 0.0], [1.0, 0.0, 0.0]])
    return kestrava.PointCloud(pts, normals)


def check_voxel_grid():
    out = run("voxel_grid_subsampling", voxel_pairs(), leaf_size=1.0)
    np.testing.assert_allclose(sorted_rows(out.points), [[0.1, 0.0, 0.0], [2.2, 0.0, 0.0]])
    np.testing.assert_allclose(out.normals[np.argsort(out.points[:, 0])][0], [0.0, math.sqrt(0.5), math.sqrt(0.5)])


def check_uniform():
    out = run("uniform_subsampling", voxel_pairs(), leaf_size=1.0)
    order = np.argsort(out.points[:, 0])
    np.testing.assert_array_equal(out.points[order], [[0.0, 0.0, 0.0], [2.0, 0.0, 0.0]])
    np.testing.assert_array_equal(out.normals[order], [[0.0, 0.0, 1.0], [1.0, 0.0, 0.0]])


def check_radius_outliers():
    pts = np.array([[float(i), 0.0, 0.0] for i in range(10)] + [[20.0, 0.0, 0.0]])
    out = run("radius_outlier_removal", kestrava.PointCloud(pts), radius=1.5, min_num_neighbors=2)
    np.testing.assert_array_equal(out.points[:, 0], np.arange(1.0, 9.0))


def two_blobs():
    rng = np.random.default_rng(4)
    a = rng.normal(0.0, 0.3, (10, 3)) * [1, 1, 0.01]
    b = rng.normal(0.0, 0.3, (10, 3)) * [1, 1, 0.01] + [100.0, 0.0, 0.0]
    return a, b


def check_clustered_iterative():
    a, b = two_blobs()
    out = run("clustered_iterative_subsampling", kestrava.PointCloud(np.vstack([a, b])))
    np.testing.assert_allclose(sorted_rows(out.points), [a.mean(axis=0), b.mean(axis=0)], atol=1e-12)
    split = run("clustered_iterative_subsampling", kestrava.PointCloud(np.vstack([a, b])), max_points_per_cluster=5)
    assert split.size == 4


def check_clustered_hierarchical():
    a, b = two_blobs()
    out = run("clustered_hierarchical_subsampling", kestrava.PointCloud(np.vstack([a, b])), max_points_per_cluster=10)
    np.testing.assert_allclose(sorted_rows(out.points), [a.mean(axis=0), b.mean(axis=0)], atol=1e-12)
    # points on one spot cannot be parted by their mean, but too many are still split
    spot = run("clustered_hierarchical_subsampling", kestrava.PointCloud(np.tile([1.0, 2.0, 3.0], (100, 1))))
    assert spot.size == 4


def check_connected_components():
    depth = np.full((10, 12), np.nan)
    depth[1:5, 1:5] = 7.0  # 16 points
    depth[1:3, 7:9] = 7.0  # 4 points, two pixels to the right
    out = run("connected_component_removal", dense(depth))
    expected = np.zeros((10, 12), bool)
    expected[1:5, 1:5] = True
    np.testing.assert_array_equal(valid_mask(out), expected)
    joined = run("connected_component_removal", dense(depth), dilation_radius=1)
    np.testing.assert_array_equal(valid_mask(joined), np.isfinite(depth))
    largest = run("connected_component_removal", dense(depth), min_size=0, max_number=1)
    np.testing.assert_array_equal(valid_mask(largest), expected)


def check_flying_pixels():
    depth = np.full((9, 9), 100.0)
    depth[4, 4] = 150.0  # its neighbours differ from their windows by 50 / 8 on average
    out = run("flying_pixel_filter", dense(depth), max_allowed_depth_var=10.0)
    expected = np.ones((9, 9), bool)
    expected[4, 4] = False
    np.testing.assert_array_equal(valid_mask(out), expected)


def check_normalize():
    rng = np.random.default_rng(2)
    big = rng.normal(0.0, 5.0, (200, 3)) + [10.0, -3.0, 7.0]
    small = rng.normal(0.0, 1.0, (200, 3)) - [4.0, 2.0, 0.0]
    sphere = filters.normalize([kestrava.PointCloud(big), kestrava.PointCloud(small)], in_place=False, scale=2.0)
    for cloud in sphere:
        np.testing.assert_allclose(cloud.points.mean(axis=0), 0.0, atol=1e-12)
        assert np.linalg.norm(cloud.points, axis=1).max() == pytest.approx(1.0)
    box = run("normalize", kestrava.PointCloud(big), scale=3.0, use_sphere=False)
    np.testing.assert_allclose((box.points.max(axis=0) + box.points.min(axis=0)) / 2, 0.0, atol=1e-12)
    assert (box.points.max(axis=0) - box.points.min(axis=0)).max() == pytest.approx(3.0)
    same = filters.normalize([kestrava.PointCloud(big), kestrava.PointCloud(small)], in_place=False, same_scale=True)
    radii = [np.linalg.norm(c.points, axis=1).max() for c in same]
    assert radii[0] == pytest.approx(0.5) and radii[1] < 0.25


def check_curvature():
    # a cylinder around the y axis: the direction of maximum curvature runs
    # around it, so its y component is 0 everywhere
    theta, y = np.meshgrid(np.linspace(0.0, 2.0 * math.pi, 90, endpoint=False), np.arange(30.0))
    pts = np.stack([10.0 * np.cos(theta.ravel()), y.ravel(), 10.0 * np.sin(theta.ravel())], axis=1)
    cloud = kestrava.PointCloud(pts)
    maps = run("estimate_curvature", cloud, num_neighbors=20)
    assert len(maps) == 3 and all(m.size == cloud.size for m in maps)
    middle = np.array([0.5, 1.0, 0.5])  # the colour of 0
    np.testing.assert_allclose(maps[1].colors, np.tile(middle, (cloud.size, 1)), atol=0.01)
    # at the top (theta = 90 degrees) the direction is along x: red for +1
    top = np.argmin(np.linalg.norm(pts - [0.0, 15.0, 10.0], axis=1))
    np.testing.assert_allclose(maps[0].colors[top], [0.5, 0.0, 0.0], atol=0.01)
    assert cloud.colors is None


def check_quadric():
    rng = np.random.default_rng(3)
    cloud = plane(40, z=lambda x, y: rng.normal(0.0, 0.2, x.shape))
    out = run("quadric_based_subsampling", cloud, voxel_grid_size=5.0, consolidating_radius=10.0)
    assert out.size == 64  # 8 x 8 voxels
    assert np.abs(out.points[:, 2]).max() < 0.1
    np.testing.assert_allclose(out.normals, np.tile([0.0, 0.0, 1.0], (64, 1)), atol=1e-12)


KNOWN_ANSWERS = [
    check_normals_sparse, check_normals_dense_window, check_normals_failures, check_denoise, check_sor,
    check_distance_subsampling, check_remove_borders, check_viewing_angle, check_additive_noise,
    check_random_subsampling, check_invert_normals, check_voxel_grid, check_uniform, check_radius_outliers,
    check_clustered_iterative, check_clustered_hierarchical, check_connected_components, check_flying_pixels,
    check_normalize, check_curvature, check_quadric,
]


def greedy_distance_subsampling(points, radius):
    """The points of a point-order greedy pass: a valid point stays unless a
    point that stayed before it lies closer than `radius`."""
    kept, cells, r2 = [], {}, radius * radius
    for i, (x, y, z) in enumerate(points.tolist()):
        if not all(map(np.isfinite, (x, y, z))):
            continue
        cx, cy, cz = int(x // radius), int(y // radius), int(z // radius)
        if any((x - a) ** 2 + (y - b) ** 2 + (z - c) ** 2 < r2
               for dx in (-1, 0, 1) for dy in (-1, 0, 1) for dz in (-1, 0, 1)
               for a, b, c in cells.get((cx + dx, cy + dy, cz + dz), ())):
            continue
        kept.append(i)
        cells.setdefault((cx, cy, cz), []).append((x, y, z))
    return points[kept]


def test_distance_subsampling_keeps_what_the_point_order_greedy_keeps():
    """Large enough for the decisions to span several batches; exact
    duplicates, points at exactly the radius and invalid points included."""
    rng = np.random.default_rng(11)
    pts = rng.uniform(0.0, 50.0, (100_000, 3)).round(1)
    pts[::97] = pts[1::97][: len(pts[::97])]
    pts[5::1000] = np.nan
    out = run("distance_subsampling", kestrava.PointCloud(pts), radius_mm=1.0)
    np.testing.assert_array_equal(out.points, greedy_distance_subsampling(pts, 1.0))


@pytest.mark.parametrize("check", KNOWN_ANSWERS, ids=lambda f: f.__name__[len("check_"):])
def test_filter_gives_the_known_answer(check):
    check()


# ------------------------------------------------------------------ driver


def test_submodule_holds_the_nineteen_filters_in_mode_order():
    assert filters.__name__ == "kestrava.vision.point_cloud_filtering"
    assert filters.__doc__ == "Performs various operations on point clouds."
    assert [n for n in vars(filters) if not n.startswith("_")] == FILTER_NAMES


@pytest.mark.parametrize("name", FILTER_NAMES)
def test_signature_and_docstring(name):
    doc = getattr(filters, name).__doc__
    assert doc.startswith(f"{name}(point_clouds: List[kestrava.PointCloud], *, use_gpu: bool = True, in_place: bool = True")
    blocks = (
        "Parameters:\n"
        "\tpoint_clouds: input point cloud.\n"
        "\tuse_gpu: attempts to improve performance by moving some of the computation onto the GPU.\n"
        "\tin_place: if set to True, input point clouds are overriden, instead of generating output.\n"
    )
    assert blocks in doc
    assert doc.rstrip("\n").endswith("\n\nReturns:\n\tlist [ pointCloud ]: list of filtered point clouds, return Empty list if ``in_place`` is True.")


@pytest.mark.parametrize("name, shown", [
    ("viewing_angle_filter", "max_viewing_angle: float = 70)"),
    ("remove_borders", "border_crop: numpy.ndarray[numpy.int32[4, 1]] = array([0, 0, 0, 0], dtype=int32))"),
    ("connected_component_removal", "min_size: int = 10, max_number: int = 2147483647, dilation_radius: int = 0)"),
    ("random_subsampling", "discard_probability: float = 0.5, final_points_num: int = 65536)"),
    ("quadric_based_subsampling", "voxel_grid_size: float = 5.0, consolidating_radius: float = 30.0, std: float = 0.1, "
                                  "max_angle: float = 90.0, min_color_dot: float = 0.99, use_colors: bool = True)"),
    ("invert_normals", "in_place: bool = True)"),
])
def test_defaults_show_in_the_signature(name, shown):
    assert shown in getattr(filters, name).__doc__.split("\n")[0]


@pytest.mark.parametrize("name", FILTER_NAMES)
def test_empty_list_and_missing_clouds_are_refused(name):
    fn = getattr(filters, name)
    with pytest.raises(ValueError, match="^Empty list is not supported$"):
        fn([], in_place=False)
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        fn([plane(3), None])


@pytest.mark.parametrize("call", [
    lambda: filters.voxel_grid_subsampling("abc"),
    lambda: filters.voxel_grid_subsampling(None),
    lambda: filters.voxel_grid_subsampling([plane(3)], False),
    lambda: filters.flying_pixel_filter([plane(3)], window_size=5.0),
    lambda: filters.random_subsampling([plane(3)], final_points_num=-1),
    lambda: filters.remove_borders([plane(3)], border_crop=[1, 2, 3]),
    lambda: filters.invert_normals([plane(3)], leaf_size=2.0),
], ids=["string", "none", "positional_flag", "float_for_int", "negative_unsigned", "three_crops", "unknown_keyword"])
def test_arguments_that_do_not_convert_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_copy_mode_returns_new_clouds_in_order_and_leaves_the_inputs():
    a, b = plane(4), plane(6, offset=(0.0, 0.0, 5.0))
    a.name = "a"
    before = a.points.copy(), b.points.copy()
    # voxels start half a leaf below the smallest point: 3 x 3 and 4 x 4 of them
    out = filters.voxel_grid_subsampling((a, b), leaf_size=2.0, in_place=False)
    assert [c.size for c in out] == [9, 16]
    assert out[0].name == "a" and out[1].points[0, 2] == 5.0
    np.testing.assert_array_equal(a.points, before[0])
    np.testing.assert_array_equal(b.points, before[1])


def test_in_place_changes_the_given_clouds_and_returns_nothing():
    cloud = plane(4)
    assert filters.voxel_grid_subsampling([cloud], leaf_size=3.0) == []
    assert cloud.size == 4
    assert filters.invert_normals([cloud], use_gpu=0) == []
    np.testing.assert_array_equal(cloud.normals, np.tile([0.0, 0.0, -1.0], (4, 1)))


def with_parts(cloud):
    """A copy of `cloud` with normals and colours that tell its points apart."""
    n = len(cloud.points)
    rng = np.random.default_rng(n)
    normals = rng.normal(size=(n, 3))
    normals[:, 2] = -np.abs(normals[:, 2]) - 1.0    # towards a camera at the origin
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    return kestrava.PointCloud(cloud.points, normals, rng.uniform(0.0, 1.0, (n, 3)),
                               width=cloud.width, height=cloud.height)


def holed_depth():
    depth = np.full((12, 14), 100.0)
    depth[5, 6] = 180.0    # a flying pixel
    depth[0:3, 0:2] = np.nan
    depth[8:10, 10:12] = 100.0
    depth[7, 9:13] = np.nan
    return depth


def islands_depth():
    depth = np.full((10, 12), np.nan)
    depth[1:5, 1:5] = 7.0    # 16 points
    depth[1:3, 7:9] = 7.0    # 4 points apart
    return depth


REMOVING_FILTERS = [
    ("remove_borders", lambda: dense(holed_depth()), dict(border_pixels=1)),
    ("remove_borders", lambda: plane(6), {}),
    ("flying_pixel_filter", lambda: dense(holed_depth()), dict(max_allowed_depth_var=10.0)),
    ("flying_pixel_filter", lambda: dense(np.full((6, 7), 50.0)), {}),
    ("connected_component_removal", lambda: dense(islands_depth()), {}),
    ("viewing_angle_filter", lambda: plane(6, offset=(-2.0, -2.0, 5.0)), dict(max_viewing_angle=30.0)),
    ("sor_filter", lambda: kestrava.PointCloud(np.vstack([plane(8).points, [[50.0, 50.0, 50.0]]])), {}),
    ("distance_subsampling", lambda: dense(holed_depth()), dict(radius_mm=1.5)),
]


@pytest.mark.parametrize("name, make, kwargs", REMOVING_FILTERS,
                         ids=[f"{n}-{i}" for i, (n, _, _) in enumerate(REMOVING_FILTERS)])
def test_a_filter_in_place_leaves_what_it_gives_as_a_copy(name, make, kwargs):
    """Points, normals, colours and layout, for filters that remove points
    (or nothing)."""
    copied = getattr(filters, name)([with_parts(make())], in_place=False, **kwargs)[0]
    cloud = with_parts(make())
    assert getattr(filters, name)([cloud], **kwargs) == []
    for part in ("points", "normals", "colors"):
        np.testing.assert_array_equal(getattr(cloud, part), getattr(copied, part), err_msg=part)
    assert (cloud.width, cloud.height) == (copied.width, copied.height)


def test_curvature_in_place_leaves_the_clouds_as_they_are():
    cloud = plane(10, z=lambda x, y: 0.1 * x * x)
    before = cloud.points.copy()
    assert filters.estimate_curvature([cloud], num_neighbors=10) == []
    np.testing.assert_array_equal(cloud.points, before)
    assert cloud.colors is None


def test_a_refused_cloud_leaves_the_earlier_ones_unchanged():
    first, second = plane(6), plane(6, normals=False)
    before = first.points.copy()
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^Algorithm returned with error status: 2(: .+)?$"):
        filters.quadric_based_subsampling([first, second], voxel_grid_size=2.0)
    np.testing.assert_array_equal(first.points, before)
    assert first.size == 36


def test_dense_denoising_with_the_gpu_flag_uses_the_image_window():
    rng = np.random.default_rng(6)
    depth = 40.0 + rng.normal(0.0, 0.3, (20, 20))
    depth[:, 10:] += 500.0  # far apart in depth, side by side in the image
    by_window = run("denoise", dense(depth), window_size=5)
    by_radius = run("denoise", dense(depth), use_gpu=False, radius=3.0)
    original = dense(depth).points.reshape(20, 20, 3)
    # the window mixes both sides of the step, the radius search does not
    step = (slice(5, 15), 9)
    assert np.linalg.norm(by_window.points.reshape(20, 20, 3)[step] - original[step], axis=1).min() > 1.0
    assert np.linalg.norm(by_radius.points.reshape(20, 20, 3)[step] - original[step], axis=1).max() < 1.0


def test_dense_clouds_keep_their_layout_when_points_go():
    depth = np.full((6, 7), 20.0)
    depth[2, 3] = 90.0
    cloud = dense(depth)
    filters.sor_filter([cloud], neighbors=5, std_dev_multiplier=0.5)
    assert cloud.is_dense and (cloud.width, cloud.height) == (7, 6)
    assert not valid_mask(cloud)[2, 3]
    # subsampling makes a sparse cloud of the valid points
    out = run("voxel_grid_subsampling", cloud, leaf_size=0.5)
    assert not out.is_dense and out.size == 41


# ------------------------------------------------------- parameter checks


@pytest.mark.parametrize("name, kwargs, message", [
    ("compute_normals", {"radius": 0.0}, "radius must be a positive finite number, got 0"),
    ("compute_normals", {"window_size": 0}, "window_size must be at least 1, got 0"),
    ("denoise", {"radius": float("nan")}, "radius must be a positive finite number, got nan"),
    ("sor_filter", {"neighbors": 0}, "neighbors must be at least 1, got 0"),
    ("sor_filter", {"std_dev_multiplier": -1.0}, "std_dev_multiplier must be a finite number of at least 0, got -1"),
    ("distance_subsampling", {"radius_mm": -2.0}, "radius_mm must be a positive finite number, got -2"),
    ("remove_borders", {"border_pixels": -1}, "border_pixels must be at least 0, got -1"),
    ("remove_borders", {"border_crop": np.array([0, -1, 0, 0])}, r"border_crop must hold no negative value, got \[0, -1, 0, 0\]"),
    ("viewing_angle_filter", {"max_viewing_angle": 181}, "max_viewing_angle must be between 0 and 180, got 181"),
    ("additive_noise_filter", {"noise_standard_deviation_mm": float("inf")}, "noise_standard_deviation_mm must be a finite"),
    ("random_subsampling", {"discard_probability": 1.5}, "discard_probability must be between 0 and 1, got 1.5"),
    ("voxel_grid_subsampling", {"leaf_size": 0.0}, "leaf_size must be a positive finite number, got 0"),
    ("uniform_subsampling", {"leaf_size": -1.0}, "leaf_size must be a positive finite number, got -1"),
    ("radius_outlier_removal", {"min_num_neighbors": -1}, "min_num_neighbors must be at least 0, got -1"),
    ("clustered_iterative_subsampling", {"max_points_per_cluster": 0}, "max_points_per_cluster must be at least 1, got 0"),
    ("clustered_iterative_subsampling", {"cluster_radius": 0.0}, "cluster_radius must be a positive finite number, got 0"),
    ("clustered_hierarchical_subsampling", {"max_variation": -0.1}, "max_variation must be a finite number of at least 0"),
    ("connected_component_removal", {"max_number": -1}, "max_number must be at least 0, got -1"),
    ("flying_pixel_filter", {"window_size": -3}, "window_size must be at least 1, got -3"),
    ("normalize", {"scale": 0.0}, "scale must be a positive finite number, got 0"),
    ("estimate_curvature", {"num_neighbors": 5}, "num_neighbors must be at least 6, got 5"),
    ("quadric_based_subsampling", {"max_angle": -1.0}, "max_angle must be between 0 and 180, got -1"),
    ("quadric_based_subsampling", {"min_color_dot": float("nan")}, "min_color_dot must be a finite number, got nan"),
])
def test_bad_parameters_are_refused_before_any_cloud_is_touched(name, kwargs, message):
    clouds = [plane(5), plane(5, offset=(0.0, 0.0, 3.0))]
    before = [c.points.copy() for c in clouds]
    with pytest.raises(ValueError, match=message):
        getattr(filters, name)(clouds, **kwargs)
    for c, b in zip(clouds, before):
        np.testing.assert_array_equal(c.points, b)


@pytest.mark.parametrize("call", [
    # quadrics need normals
    lambda clouds: filters.quadric_based_subsampling(clouds),
    # a voxel far too small for the extent
    lambda clouds: filters.voxel_grid_subsampling(clouds, leaf_size=1e-300),
    # growing a cloud beyond what memory should hold
    lambda clouds: filters.random_subsampling(clouds, discard_probability=0.0, final_points_num=4_000_000_000),
    # a radius that takes in every point of a large cloud
    lambda clouds: filters.compute_normals(clouds + [kestrava.PointCloud(np.random.default_rng(0).random((150_000, 3)))],
                                           radius=10.0),
    # a window too large to search
    lambda clouds: filters.flying_pixel_filter(clouds + [dense(np.ones((300, 300)))], window_size=2_000_000_001),
], ids=["quadric_without_normals", "tiny_voxel", "huge_growth", "huge_radius", "huge_window"])
def test_runs_the_data_does_not_allow_fail_with_a_status_and_change_nothing(call):
    clouds = [plane(5, normals=False), kestrava.PointCloud(np.array([[0.0, 0.0, 0.0], [1e10, 0.0, 0.0]]))]
    before = [c.points.copy() for c in clouds]
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^Algorithm returned with error status: 2(: .+)?$"):
        call(clouds)
    for c, b in zip(clouds, before):
        np.testing.assert_array_equal(c.points, b)


# --------------------------------------------- curvature maps on smooth surfaces


def heat_values(colors):
    """The values in [-1, 1] a curvature heat map shows, read back from its
    colours by the nearest colour of a fine scale (blue -1, green 0, red +1)."""
    values = np.linspace(-1.0, 1.0, 2001)
    t = 0.5 * (values + 1.0)
    scale = np.stack([np.clip(1.5 - np.abs(4.0 * t - c), 0.0, 1.0) for c in (3.0, 2.0, 1.0)], axis=1)
    nearest = np.argmin(((colors[:, None, :] - scale[None, :, :]) ** 2).sum(axis=2), axis=1)
    return values[nearest]


def cylinder_along_z(n=3000, radius=20.0, length=120.0, seed=4):
    """Points at random on a cylinder around the z axis; the direction of
    maximum curvature runs around it, (-sin, cos, 0) up to its sign."""
    rng = np.random.default_rng(seed)
    theta, z = rng.uniform(0.0, 2.0 * math.pi, n), rng.uniform(0.0, length, n)
    points = np.stack([radius * np.cos(theta), radius * np.sin(theta), z], axis=1)
    return points, np.stack([-np.sin(theta), np.cos(theta), np.zeros(n)], axis=1)


def elliptic_paraboloid(n=3000, seed=5):
    """z = x^2 / 40 + y^2 / 200 over a square: it bends most along x, with
    the slope of z along it, (1, 0, x / 20) up to its sign and length."""
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(-30.0, 30.0, n), rng.uniform(-30.0, 30.0, n)
    points = np.stack([x, y, x ** 2 / 40.0 + y ** 2 / 200.0], axis=1)
    truth = np.stack([np.ones(n), np.zeros(n), x / 20.0], axis=1)
    return points, truth / np.linalg.norm(truth, axis=1, keepdims=True)


@pytest.mark.parametrize("surface", [cylinder_along_z, elliptic_paraboloid])
def test_curvature_maps_are_smooth_on_a_smooth_surface(surface):
    points, truth = surface()
    maps = run("estimate_curvature", kestrava.PointCloud(points), num_neighbors=30)
    direction = np.stack([heat_values(m.colors) for m in maps], axis=1)
    # the direction itself, up to its sign
    assert np.median(np.abs(np.einsum("ij,ij->i", direction, truth))) > 0.99
    # neighbours point the same way: the sign turns only where two components
    # are about equal in size, not wherever one of them is rounding noise
    squared = (points ** 2).sum(axis=1)
    distances = squared[:, None] + squared[None, :] - 2.0 * points @ points.T
    np.fill_diagonal(distances, np.inf)
    neighbours = np.argsort(distances, axis=1)[:, :6]
    agreement = np.einsum("ij,ikj->ik", direction, direction[neighbours])
    assert (agreement < 0.0).mean() < 0.05
    # where one component clearly leads, every neighbour agrees with the point
    magnitudes = np.sort(np.abs(truth), axis=1)
    clear = (magnitudes[:, 2] - magnitudes[:, 1] > 0.2)
    clear_pairs = clear[:, None] & clear[neighbours]
    assert (agreement[clear_pairs] > 0.0).all()


# ------------------------------------------------ extents beyond the largest double


@pytest.mark.parametrize("name, kwargs", [
    ("voxel_grid_subsampling", {}),
    ("radius_outlier_removal", {}),
    ("sor_filter", {}),
    ("clustered_hierarchical_subsampling", {}),
    ("normalize", {"use_sphere": True}),
    ("normalize", {"use_sphere": False}),
], ids=["voxel", "radius", "knn", "clustered_hierarchical", "normalize_sphere", "normalize_box"])
def test_an_extent_that_overflows_a_double_is_refused_by_every_mode(name, kwargs):
    clouds = [plane(5), kestrava.PointCloud(np.array([[1.7e308, 0.2, 0.0], [-1.7e308, 0.2, 0.0], [0.0, 0.2, 1.0]]))]
    before = [c.points.copy() for c in clouds]
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^Algorithm returned with error status: 2(: .+)?$"):
        getattr(filters, name)(clouds, in_place=False, **kwargs)
    for c, b in zip(clouds, before):
        np.testing.assert_array_equal(c.points, b)


@pytest.mark.parametrize("use_sphere", [True, False])
def test_normalize_centres_points_near_the_largest_double(use_sphere):
    # no extent to scale, but a centre: the plain sum of the points (and of
    # the two bounds) overflows, their offsets from the low corner do not
    points = np.tile([1.5e308, -1.5e308, 2.0], (3, 1))
    out = run("normalize", kestrava.PointCloud(points), use_sphere=use_sphere)
    np.testing.assert_array_equal(out.points, np.zeros((3, 3)))


# ------------------------------------------------ scratch memory between calls


_FILTER_FAULTS = """
import json, sys
import numpy as np
import kestrava
from kestrava import vision

name, kwargs, in_place = json.loads(sys.argv[1])
rng = np.random.default_rng(3)
u, v = rng.uniform(0.0, 1200.0, (2, 1_570_000))
cloud = kestrava.PointCloud(np.stack([u, v, 40.0 * np.sin(u / 90.0) * np.cos(v / 70.0)], axis=1))
results = []
call = lambda: results.append(getattr(vision.point_cloud_filtering, name)([cloud], in_place=in_place, **kwargs))
for _ in range(2):
    call()
    results.clear()
faults = []
for _ in range(2):
    faults.append(faults_of(call))
    # a new result's arrays are memory of its own: each of their pages faults
    result = [] if in_place else results[0]
    faults[-1] -= sum(-(-24 * c.size // 4096) for c in result for a in (c.points, c.normals, c.colors) if a is not None)
    results.clear()
print(max(faults))
"""


@measures_glibc_allocator
@pytest.mark.parametrize("name, kwargs, in_place, most_faults", [
    # what is left: the filter's per-point bookkeeping, which comes from the
    # ordinary allocator (up to about 1000)
    ("distance_subsampling", {"radius_mm": 1.0}, False, 3000),
    ("sor_filter", {"neighbors": 7, "std_dev_multiplier": 2.5}, False, 3000),
    # in place the points stay and the new normals are written over those of
    # the call before
    ("compute_normals", {"radius": 3.0, "remove_points": False}, True, 200),
])
def test_a_filter_called_again_maps_no_fresh_scratch(name, kwargs, in_place, most_faults):
    # a shuffled scan of 1.57M points: its grid alone holds arrays of more
    # than 32 MiB, which the allocator maps afresh for every call (20,000
    # page faults and more) unless they are kept. The pages of the result's
    # own arrays are not counted: they are not scratch.
    faults, = run_fresh(_FILTER_FAULTS, json.dumps([name, kwargs, in_place]))
    assert int(faults) < most_faults, faults
