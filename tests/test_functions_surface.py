"""Surface reconstruction: ball_pivoting_surface_reconstruction,
triangulate_point_cloud and poisson_reconstruction on clouds sampled from
shapes whose surface is known."""
import math
import re

import numpy as np
import pytest

import kestrava
from kestrava import vision
from geometry import is_closed_and_oriented, plane_cloud, sphere_cloud
from lock_release import python_runs_during

RADIUS = 20.0
CENTRE = np.array([5.0, -3.0, 2.0])
Mode = vision.PoissonReconstructionDensityThresholdMode
Colors = vision.PoissonReconstructionColorSource


@pytest.fixture(scope="module")
def sphere():
    return sphere_cloud(3000, RADIUS, CENTRE)


def poisson(cloud, **kwargs):
    kwargs.setdefault("level", 5)
    return vision.poisson_reconstruction(cloud, **kwargs)


def radial_error(mesh):
    used = np.unique(mesh.triangles)
    return np.abs(np.linalg.norm(mesh.vertices[used] - CENTRE, axis=1) - RADIUS).max()


def outward(mesh):
    """Whether every triangle faces away from the sphere's centre."""
    v, t = mesh.vertices, mesh.triangles
    normals = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    return bool((np.einsum("ij,ij->i", normals, v[t].mean(axis=1) - CENTRE) > 0).all())


# ------------------------------------------------------- sphere round trips


@pytest.mark.parametrize("reconstruct", [vision.ball_pivoting_surface_reconstruction, poisson],
                         ids=["ball_pivoting", "poisson"])
def test_a_sampled_sphere_comes_back_closed_and_round(sphere, reconstruct):
    mesh = reconstruct(sphere)
    assert isinstance(mesh, kestrava.Mesh)
    assert is_closed_and_oriented(mesh.triangles)
    assert outward(mesh)
    assert radial_error(mesh) < 0.01 * RADIUS


def test_triangulation_interpolates_the_sphere(sphere):
    mesh = vision.triangulate_point_cloud(sphere, search_radius=5.0)
    # the vertices are the points themselves; edges stay within the radius
    np.testing.assert_allclose(mesh.vertices, sphere.points)
    v, t = mesh.vertices, mesh.triangles
    edges = np.linalg.norm(v[t] - v[np.roll(t, 1, axis=1)], axis=2)
    assert edges.max() <= 5.0
    assert outward(mesh)
    # about two triangles per point, no edge with more than two, few openings
    directed = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    assert len(np.unique(directed, axis=0)) == len(directed)
    assert len(t) > 1.9 * sphere.size
    undirected, uses = np.unique(np.sort(directed, axis=1), axis=0, return_counts=True)
    assert uses.max() == 2 and (uses == 1).mean() < 0.02


def test_results_keep_the_clouds_placement(sphere):
    matrix = np.eye(4)
    matrix[:3, 3] = (1.0, 2.0, 3.0)
    placed = kestrava.PointCloud(sphere.points, sphere.normals)
    placed.matrix = matrix
    for mesh in (vision.ball_pivoting_surface_reconstruction(placed), poisson(placed, level=4),
                 vision.triangulate_point_cloud(placed, search_radius=3.0)):
        np.testing.assert_array_equal(mesh.matrix_to_world(), matrix)


def test_triangulation_without_normals_fits_planes():
    # a wavy sheet on a jittered grid, no normals given
    rng = np.random.default_rng(3)
    x, y = np.meshgrid(np.arange(30.0), np.arange(30.0))
    x, y = x.ravel() + rng.uniform(-0.2, 0.2, x.size), y.ravel() + rng.uniform(-0.2, 0.2, y.size)
    points = np.stack([x, y, 2.0 * np.sin(x / 6.0)], axis=1)
    mesh = vision.triangulate_point_cloud(kestrava.PointCloud(points), search_radius=2.5)
    assert mesh.vertex_normals is not None
    # the sheet is covered: its area in the xy plane is nearly all there
    v, t = mesh.vertices[:, :2], mesh.triangles
    area = 0.5 * np.abs(np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])).sum()
    assert area > 0.95 * 29.0 * 29.0


def test_normal_consistency_keeps_the_sides_of_a_thin_plate_apart():
    # two parallel sheets 0.5 apart, normals facing away from each other,
    # within the search radius of each other
    x, y = np.meshgrid(np.arange(12.0), np.arange(12.0))
    sheet = np.stack([x.ravel(), y.ravel(), np.zeros(x.size)], axis=1)
    points = np.concatenate([sheet, sheet + (0.0, 0.0, 0.5)])
    up = np.tile((0.0, 0.0, 1.0), (len(sheet), 1))
    normals = np.concatenate([-up, up])
    cloud = kestrava.PointCloud(points, normals)

    def crossing(mesh):
        z = mesh.vertices[mesh.triangles][:, :, 2]
        return int((z.max(axis=1) - z.min(axis=1) > 0.25).sum())

    kept_apart = vision.triangulate_point_cloud(cloud, search_radius=1.5, max_surface_angle=30.0, normal_consistency=True)
    assert crossing(kept_apart) == 0
    assert kept_apart.number_of_triangles > 2 * 2 * 11 * 11 * 0.9


# ------------------------------------------------------------------ Poisson


def test_poisson_colour_sources(sphere):
    red, blue = np.array([1.0, 0.0, 0.0]), np.array([0.0, 0.0, 1.0])
    # upper half red, lower half blue
    coloured = sphere_cloud(3000, RADIUS, CENTRE, colors=lambda d: np.where(d[:, 2:3] > 0, red, blue))
    mesh = poisson(coloured, color_source=Colors.COLOR)
    height = mesh.vertices[:, 2] - CENTRE[2]
    assert np.abs(mesh.vertex_colors[height > 0.3 * RADIUS] - red).max() < 0.05
    assert np.abs(mesh.vertex_colors[height < -0.3 * RADIUS] - blue).max() < 0.05

    assert poisson(coloured, color_source=Colors.NO_COLOR).vertex_colors is None
    assert poisson(sphere, color_source=Colors.COLOR).vertex_colors is None
    density = poisson(sphere, color_source=Colors.DENSITY).vertex_colors
    assert density is not None and np.ptp(density, axis=0).max() > 0.5


@pytest.fixture(scope="module")
def unfiltered_vertices(sphere):
    return poisson(sphere, level=4).number_of_vertices


@pytest.mark.parametrize("mode, threshold, kept", [
    (Mode.NONE, 0.9, (1.0, 1.0)),
    (Mode.QUANTILE_DENSITY, 0.25, (0.7, 0.8)),
    (Mode.QUANTILE_DENSITY, 0.0, (1.0, 1.0)),
    (Mode.MEDIAN_DENSITY, 1.0, (0.45, 0.55)),
    (Mode.ABSOLUTE_DENSITY, 1e9, (0.0, 0.0)),
])
def test_poisson_density_threshold_modes(sphere, unfiltered_vertices, mode, threshold, kept):
    mesh = poisson(sphere, level=4, density_threshold_mode=mode, density_threshold=threshold)
    assert kept[0] - 0.01 <= mesh.number_of_vertices / unfiltered_vertices <= kept[1] + 0.01


def test_poisson_removes_what_lies_far_from_the_input():
    # only the upper half is sampled; the reconstruction closes the lower half
    cloud = sphere_cloud(3000, RADIUS, CENTRE)
    upper = cloud.points[:, 2] > CENTRE[2]
    half = kestrava.PointCloud(cloud.points[upper], cloud.normals[upper])
    closed = poisson(half, surface_dist_r1=math.inf, surface_dist_r2=math.inf)
    assert (closed.vertices[:, 2] - CENTRE[2]).min() < -0.5 * RADIUS
    trimmed = poisson(half, surface_dist_r1=0.05 * RADIUS, surface_dist_r2=0.1 * RADIUS, max_angle_degrees=20.0)
    assert (trimmed.vertices[:, 2] - CENTRE[2]).min() > -0.15 * RADIUS
    assert trimmed.number_of_triangles > 0.3 * closed.number_of_triangles


def mean_spacing(points):
    """Mean distance from each point to its nearest other point."""
    nearest = []
    for chunk in np.array_split(points, max(1, len(points) // 500)):
        d = np.linalg.norm(chunk[:, None, :] - points[None, :, :], axis=2)
        d[d == 0] = np.inf    # the point itself
        nearest.append(d.min(axis=1))
    return np.concatenate(nearest).mean()


def trimming_warnings(log):
    return [m for m in log.messages if m[0] == 3 and "trimming removed most of the surface" in m[2]]


def test_poisson_warns_when_trimming_removes_most_of_the_surface():
    # the default distances (2 and 4) on a sphere whose points lie ~140 apart
    big = sphere_cloud(4000, 5000.0)
    whole = poisson(big, level=6, surface_dist_r1=math.inf, surface_dist_r2=math.inf)
    with kestrava.capture_log() as log:
        trimmed = poisson(big, level=6)
    assert trimmed.number_of_triangles < 0.01 * whole.number_of_triangles
    [warning] = trimming_warnings(log)
    text = warning[2]
    assert f"{whole.number_of_triangles} triangles before, {trimmed.number_of_triangles} after" in text
    assert "surface_dist_r1 2 and surface_dist_r2 4" in text
    spacing = float(re.search(r"mean point spacing is ([0-9]+(?:\.[0-9]+)?(?:e[+-]?[0-9]+)?)", text).group(1))
    assert spacing == pytest.approx(mean_spacing(big.points), rel=1e-3)

    # the same sphere at the scale the defaults suit keeps its surface, silently
    with kestrava.capture_log() as log:
        kept = poisson(sphere_cloud(3000, RADIUS), level=5)
    assert not trimming_warnings(log)
    assert kept.number_of_triangles > 0.9 * poisson(sphere_cloud(3000, RADIUS), level=5, surface_dist_r1=math.inf,
                                                     surface_dist_r2=math.inf).number_of_triangles


def test_poisson_solver_warnings_go_through_the_host_log(capfd, log_level):
    # an open grid of points: the solver finds iso-surface roots it warns
    # about, notes on its numerics that reach the log as information
    flat = plane_cloud(30)
    log_level(2)
    with kestrava.capture_log() as log:
        poisson(flat, surface_dist_r1=math.inf, surface_dist_r2=math.inf)
    assert [m for m in log.messages if m[0] == 2 and "bad average roots" in m[2]]
    capfd.readouterr()
    # at the default level nothing reaches the terminal
    log_level(3)
    poisson(flat, surface_dist_r1=math.inf, surface_dist_r2=math.inf)
    poisson(sphere_cloud(3000, RADIUS), level=4)
    assert capfd.readouterr().err == ""


def test_poisson_spacing_limits_the_depth(sphere):
    fine = poisson(sphere, level=5)
    # cells of at least an eighth of the cube side: three levels at most
    coarse = poisson(sphere, level=5, spacing=1.1 * 2 * RADIUS / 8)
    assert coarse.number_of_triangles < fine.number_of_triangles / 8


def test_poisson_reports_samples_per_node_it_cannot_apply(sphere):
    with kestrava.capture_log() as log:
        poisson(sphere, level=4, samples_per_node=1.5)
        assert not log.messages
        mesh = poisson(sphere, level=4, samples_per_node=3.0)
    assert [m for m in log.messages if m[0] == 3 and "samples per node" in m[2]]
    assert mesh.number_of_triangles == poisson(sphere, level=4).number_of_triangles


def test_poisson_runs_without_the_interpreter_lock():
    cloud = sphere_cloud(5000, RADIUS)
    assert python_runs_during(lambda: poisson(cloud, level=6))


# ------------------------------------------------ defaults and refusals


def test_defaults_and_keyword_only_arguments():
    assert "search_radius: float = 10.0, max_nn: int = 20, max_surface_angle: float = 45.0, " \
           "normal_consistency: bool = False" in vision.triangulate_point_cloud.__doc__
    signature = vision.poisson_reconstruction.__doc__.splitlines()[0]
    for text in ("level: int = 7", "spacing: float = 0.0", "surface_dist_r1: float = 2.0",
                 "surface_dist_r2: float = 4.0", "max_angle_degrees: float = 10.0", "density_threshold: float = 0.0",
                 "samples_per_node: float = 1.5", "PoissonReconstructionDensityThresholdMode.NONE",
                 "PoissonReconstructionColorSource.COLOR"):
        assert text in signature
    cloud = sphere_cloud(100, RADIUS)
    with pytest.raises(TypeError):
        vision.poisson_reconstruction(cloud, 5)
    with pytest.raises(TypeError):
        vision.triangulate_point_cloud(cloud, 2.0)
    with pytest.raises(TypeError):
        vision.poisson_reconstruction(cloud, density_threshold_mode=None)


@pytest.mark.parametrize("call", [
    vision.ball_pivoting_surface_reconstruction, vision.triangulate_point_cloud, vision.poisson_reconstruction])
def test_a_missing_cloud_is_refused(call):
    with pytest.raises(ValueError, match="^Algorithm does not support input data$"):
        call(None)


def test_ball_pivoting_needs_normals():
    with pytest.raises(ValueError, match=r"^Input point cloud must have normals\.$"):
        vision.ball_pivoting_surface_reconstruction(kestrava.PointCloud(np.eye(3)))


@pytest.mark.parametrize("call, argument", [
    (vision.triangulate_point_cloud, "search_radius"),
    (vision.triangulate_point_cloud, "max_surface_angle"),
    (vision.poisson_reconstruction, "spacing"),
    (vision.poisson_reconstruction, "surface_dist_r1"),
    (vision.poisson_reconstruction, "surface_dist_r2"),
    (vision.poisson_reconstruction, "max_angle_degrees"),
    (vision.poisson_reconstruction, "density_threshold"),
    (vision.poisson_reconstruction, "samples_per_node"),
])
def test_nan_arguments_are_refused(call, argument):
    with pytest.raises(ValueError, match=f"^{argument} must not be NaN$"):
        call(sphere_cloud(100, RADIUS), **{argument: math.nan})


@pytest.mark.parametrize("call, kwargs", [
    (vision.poisson_reconstruction, {"level": 0}),
    (vision.poisson_reconstruction, {"level": 13}),
    (vision.poisson_reconstruction, {"surface_dist_r1": 5.0, "surface_dist_r2": 1.0}),
    (vision.poisson_reconstruction, {"spacing": -1.0}),
    (vision.poisson_reconstruction, {"density_threshold_mode": Mode.QUANTILE_DENSITY, "density_threshold": 1.5}),
    (vision.triangulate_point_cloud, {"search_radius": 0.0}),
    (vision.triangulate_point_cloud, {"max_nn": 2}),
    (vision.triangulate_point_cloud, {"max_nn": 100000}),
    (vision.triangulate_point_cloud, {"max_surface_angle": 200.0}),
])
def test_settings_the_host_cannot_use_fail_the_run(call, kwargs):
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^Algorithm returned with error status: 2(: .+)?$"):
        call(sphere_cloud(100, RADIUS), **kwargs)


@pytest.mark.parametrize("call", [vision.ball_pivoting_surface_reconstruction, vision.poisson_reconstruction])
def test_clouds_that_span_no_surface_fail_the_run(call):
    # every point in one place (normals given, so ball pivoting runs)
    cloud = kestrava.PointCloud(np.ones((10, 3)), np.tile((0.0, 0.0, 1.0), (10, 1)))
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^Algorithm returned with error status: 2(: .+)?$"):
        call(cloud)


def test_triangulation_of_points_without_neighbours_has_no_triangles():
    mesh = vision.triangulate_point_cloud(kestrava.PointCloud(np.eye(3) * 100.0), search_radius=1.0)
    assert mesh.number_of_vertices == 3 and mesh.number_of_triangles == 0


def test_poisson_without_normals_fails_the_run():
    with pytest.raises(kestrava.AlgorithmExecutionError, match="^Algorithm returned with error status: 2(: .+)?$"):
        vision.poisson_reconstruction(kestrava.PointCloud(sphere_cloud(100, RADIUS).points))
