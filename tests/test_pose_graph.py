"""PoseGraphOptimization, its Constraint, LeastSquaresSolution and RobustKernel."""

import math

import numpy as np
import pytest

import kestrava
from kestrava import vision
import pose_rings
from geometry import pose, rotation, rotation_angle

PoseGraph = vision.PoseGraphOptimization
LeastSquares = PoseGraph.LeastSquaresSolution
RobustKernel = LeastSquares.RobustKernel
X, Z = (1, 0, 0), (0, 0, 1)


def inverse(m):
    return pose(m[:3, :3].T, -m[:3, :3].T @ m[:3, 3])


def loop_truth(count=12):
    """Poses on a wavy circle, each turned along the path."""
    poses = []
    for i in range(count):
        a = 2 * math.pi * i / count
        poses.append(pose(rotation(a, Z) @ rotation(0.2 * math.sin(3 * a), X),
                          [5 * math.cos(a), 5 * math.sin(a), math.sin(2 * a)]))
    return poses


def loop_graph(truth, initial, fixed_first=True, **solver_options):
    """Odometry between neighbours and a closure from the last to the first pose."""
    graph = LeastSquares(**solver_options)
    for i, p in enumerate(initial):
        graph.add_pose(i, p, fixed=fixed_first and i == 0)
    count = len(truth)
    for i in range(count):
        j = (i + 1) % count
        graph.add_constraint(i, j, inverse(truth[i]) @ truth[j], np.eye(6))
    return graph


def perturbed(poses, seed=1):
    rng = np.random.default_rng(seed)
    out = [poses[0]]
    for p in poses[1:]:
        w = rng.normal(scale=0.05, size=3)
        out.append(p @ pose(rotation(w[2], Z) @ rotation(w[0], X), rng.normal(scale=0.3, size=3)))
    return out


@pytest.fixture
def graph_with_three_constraints():
    graph = LeastSquares()
    for i in range(3):
        graph.add_pose(i, pose(np.eye(3), [i, 0, 0]))
    for a, b in [(0, 1), (1, 2), (2, 0)]:
        graph.add_constraint(a, b, pose(np.eye(3), [b - a, 0, 0]), (a + 1) * np.eye(6))
    return graph


# --- the classes -------------------------------------------------------------


def test_classes_are_nested_and_not_constructible():
    assert PoseGraph.Constraint.__qualname__ == "PoseGraphOptimization.Constraint"
    assert LeastSquares.__qualname__ == "PoseGraphOptimization.LeastSquaresSolution"
    assert issubclass(LeastSquares, PoseGraph)
    assert PoseGraph.Constraint.__doc__ == "Measurements to constrain estimation targets."
    for cls in (PoseGraph, PoseGraph.Constraint):
        with pytest.raises(TypeError):
            cls()


def test_robust_kernel_members_are_exported_and_not_arithmetic():
    names = ["NONE", "CAUCHY", "DCS", "GEMAN_MC_CLURE", "FAIR", "HUBER", "PSEUDO_HUBER", "SATURATED",
             "SCALE_DELTA", "TUKEY", "WELSCH"]
    assert list(RobustKernel.__members__) == names
    for value, name in enumerate(names):
        assert int(RobustKernel.__members__[name]) == value
        assert getattr(LeastSquares, name) is RobustKernel.__members__[name]
    assert LeastSquares.HUBER == 5
    with pytest.raises(TypeError):
        LeastSquares(robust_kernel=5)


def test_least_squares_defaults_and_keyword_only_constructor():
    graph = LeastSquares()
    assert graph.robust_kernel == LeastSquares.HUBER
    assert graph.robust_kernel_delta == 2.7955321496988725 == math.sqrt(7.815)
    assert graph.apply_spanning_tree_initialization is True
    assert graph.optimize() == {}
    with pytest.raises(TypeError):
        LeastSquares(RobustKernel.CAUCHY)

    graph = LeastSquares(robust_kernel=RobustKernel.CAUCHY, robust_kernel_delta=1.5,
                         apply_spanning_tree_initialization=False)
    assert (graph.robust_kernel, graph.robust_kernel_delta, graph.apply_spanning_tree_initialization) == (
        RobustKernel.CAUCHY, 1.5, False)
    graph.robust_kernel = RobustKernel.WELSCH
    graph.max_iter = 7
    graph.gain_threshold = 0.5
    assert (graph.robust_kernel, graph.max_iter, graph.gain_threshold) == (RobustKernel.WELSCH, 7, 0.5)


def test_signatures_and_docstrings():
    init_doc = LeastSquares.__init__.__doc__
    assert "Pose graph optimization with Least Squares solution based on G2O's implementation." in init_doc
    assert "A squared error above delta^2 is considered  as outlier in the data." in init_doc
    # which kernels reject a wrong loop closure and which only bound its pull
    # which kernels keep every edge's pull, which reject, and when an edge is dropped
    assert "NONE and SCALE_DELTA keep every edge's pull" in init_doc
    assert "a closure off by more than 4 delta (a squared error above 16 delta^2) is dropped before the" in init_doc
    assert "HUBER (the default), FAIR and PSEUDO_HUBER bound an edge's pull" in init_doc
    # delta's confidence, carried to the degrees of freedom of each edge
    assert "an edge with a full 6x6 information counts as an outlier above" in " ".join(init_doc.split())
    optimize_doc = "Run pose graph optimization and returns a dict of updated updated poses and their Ids."
    assert PoseGraph.optimize.__doc__.rstrip().endswith(optimize_doc)
    assert PoseGraph.__call__.__doc__.rstrip().endswith(optimize_doc)
    add_constraint_doc = PoseGraph.add_constraint.__doc__
    assert "add_constraint(self: kestrava.vision.PoseGraphOptimization, arg0: " \
           "kestrava.vision.PoseGraphOptimization.Constraint) -> None" in add_constraint_doc
    assert "from: int, to: int, transform: numpy.ndarray[numpy.float64[4, 4]], " \
           "information: numpy.ndarray[numpy.float64[6, 6]]" in add_constraint_doc
    assert '\ttransform: Transformation between "from" and "to" nodes.' in add_constraint_doc
    assert "fixed: bool = False" in PoseGraph.add_pose.__doc__
    assert PoseGraph.max_iter.__doc__ == "Maximum number of iterations to run the optimizer for."
    assert PoseGraph.constraints.__doc__ == "Get the list of constraints."


# --- building the graph -----------------------------------------------------------


def test_duplicate_pose_is_refused_and_the_first_one_kept():
    graph = LeastSquares()
    first = pose(np.eye(3), [1, 2, 3])
    graph.add_pose(1, first)
    with pytest.raises(ValueError, match=r"^Node already exists\.$"):
        graph.add_pose(1, np.eye(4), True)
    np.testing.assert_array_equal(graph.optimize()[1], first)


def test_constraint_to_a_missing_node_names_both_ids(graph_with_three_constraints):
    graph = LeastSquares()
    graph.add_pose(1, np.eye(4))
    with pytest.raises(ValueError, match=r"^Node 1->2 is missing\.$"):
        graph.add_constraint(1, 2, np.eye(4), np.eye(6))
    with pytest.raises(ValueError, match=r"^Node 7->1 is missing\.$"):
        graph.add_constraint(**{"from": 7, "to": 1, "transform": np.eye(4), "information": np.eye(6)})
    # the Constraint overload takes the ids from the constraint
    constraint = graph_with_three_constraints.constraints[2]
    with pytest.raises(ValueError, match=r"^Node 2->0 is missing\.$"):
        graph.add_constraint(constraint)
    assert graph.constraints == []


@pytest.mark.parametrize("call", [
    lambda g: g.add_pose(5, np.eye(3)),
    lambda g: g.add_pose("5", np.eye(4)),
    lambda g: g.add_constraint(0, 1, np.eye(4), np.eye(5)),
    lambda g: g.add_constraint(0, 1, np.eye(3), np.eye(6)),
    lambda g: g.add_constraint(None),
])
def test_wrong_argument_types_are_type_errors(call, graph_with_three_constraints):
    before = len(graph_with_three_constraints.constraints)
    with pytest.raises(TypeError):
        call(graph_with_three_constraints)
    assert len(graph_with_three_constraints.constraints) == before


def _scaled(factor):
    m = np.eye(4)
    m[:3, :3] *= factor
    return m


def _sheared():
    m = np.eye(4)
    m[0, 1] = 0.3
    return m


@pytest.mark.parametrize("transform, information, message", [
    (pose(np.eye(3), [np.nan, 0, 0]), np.eye(6), r"the transform of constraint 0->1 holds nan at row 0, column 3$"),
    (np.eye(4), np.diag([1.0, 1.0, np.inf, 1.0, 1.0, 1.0]),
     r"the information of constraint 0->1 holds inf at row 2, column 2$"),
    (_scaled(2.0), np.eye(6), r"is not rigid: its rotation part is not a rotation \(.*det R = 8\)$"),
    (_scaled(-1.0), np.eye(6), r"is not rigid: its rotation part is not a rotation \(.*det R = -1\)$"),
    (_sheared(), np.eye(6), "is not rigid: its rotation part is not a rotation"),
    (pose(np.eye(3), [1, 2, 3]) + np.diag([0, 0, 0, 1.0]), np.eye(6), r"its last row is \(0, 0, 0, 2\), not \(0, 0, 0, 1\)$"),
], ids=["nan transform", "inf information", "scaled", "mirrored", "sheared", "projective"])
def test_constraints_the_solver_cannot_use_are_refused_when_added(transform, information, message):
    graph = LeastSquares()
    graph.add_pose(0, np.eye(4))
    graph.add_pose(1, np.eye(4))
    with pytest.raises(ValueError, match=message):
        graph.add_constraint(0, 1, transform, information)
    # the same through a Constraint object whose fields were changed
    graph.add_constraint(0, 1, np.eye(4), np.eye(6))
    constraint = graph.constraints[0]
    constraint.transform, constraint.information = transform, information
    with pytest.raises(ValueError, match=message):
        graph.add_constraint(constraint)
    assert len(graph.constraints) == 1
    # a rotation that went through single precision still passes
    graph.add_constraint(0, 1, pose(rotation(0.3, Z).astype(np.float32), [1, 2, 3]), np.eye(6))


def test_constraints_are_independent_copies_in_stored_order(graph_with_three_constraints):
    graph = graph_with_three_constraints
    constraints = graph.constraints
    assert [(getattr(c, "from"), c.to) for c in constraints] == [(0, 1), (1, 2), (2, 0)]
    np.testing.assert_array_equal(constraints[1].information, 2 * np.eye(6))

    c = constraints[0]
    c.transform = np.zeros((4, 4))
    setattr(c, "from", 9)
    again = graph.constraints[0]
    np.testing.assert_array_equal(again.transform, pose(np.eye(3), [1, 0, 0]))
    assert getattr(again, "from") == 0

    # the fields are views into the constraint: read-only in place
    view = c.information
    with pytest.raises(ValueError):
        view[0, 0] = 5.0
    with pytest.raises(TypeError):
        c.information = np.eye(5)


def test_a_returned_constraint_selects_the_first_overload(graph_with_three_constraints):
    graph = graph_with_three_constraints
    graph.add_constraint(graph.constraints[0])
    graph.add_constraint(**{"from": 2, "to": 1, "transform": np.eye(4), "information": np.eye(6)})
    assert [(getattr(c, "from"), c.to) for c in graph.constraints][-2:] == [(0, 1), (2, 1)]


def test_connected_components():
    graph = LeastSquares()
    assert graph.num_connected_components() == 0
    assert graph.is_complete() is False
    for node in [9, 5, 1, 7, 3]:
        graph.add_pose(node, np.eye(4))
    graph.add_constraint(3, 9, np.eye(4), np.eye(6))
    graph.add_constraint(7, 1, np.eye(4), np.eye(6))
    # ids in ascending order 1 3 5 7 9, components numbered by first appearance
    assert graph.compute_connected_components() == [0, 1, 2, 0, 1]
    assert graph.num_connected_components() == 3
    assert not graph.is_complete()
    graph.add_constraint(5, 7, np.eye(4), np.eye(6))
    graph.add_constraint(9, 5, np.eye(4), np.eye(6))
    assert graph.compute_connected_components() == [0] * 5
    assert graph.is_complete()


# --- optimising ------------------------------------------------------------------------


def test_optimize_returns_new_arrays_by_ascending_id():
    graph = LeastSquares()
    for node in [4, 2, 8]:
        graph.add_pose(node, pose(np.eye(3), [node, 0, 0]))
    result = graph.optimize()
    assert list(result) == [2, 4, 8]
    result[2][0, 3] = 100.0
    assert graph.optimize()[2][0, 3] == 2.0
    assert graph()[2][0, 3] == 2.0
    with pytest.raises(TypeError):
        graph(1)


@pytest.mark.parametrize("spanning_tree", [True, False])
@pytest.mark.parametrize("fixed_first", [True, False])
def test_optimize_recovers_a_noise_free_loop(spanning_tree, fixed_first):
    truth = loop_truth()
    graph = loop_graph(truth, perturbed(truth), fixed_first=fixed_first,
                       apply_spanning_tree_initialization=spanning_tree)
    result = graph.optimize()
    # node 0 is fixed, or held as the lowest id: it stays exactly where it was
    np.testing.assert_array_equal(result[0], truth[0])
    for i, p in result.items():
        np.testing.assert_allclose(p, truth[i], atol=1e-6)
    # called again, the solver starts from its result and stays there
    for i, p in graph().items():
        np.testing.assert_allclose(p, truth[i], atol=1e-6)


@pytest.mark.parametrize("information", [
    -np.eye(6),
    np.zeros((6, 6)),
    np.diag([1.0, 1.0, 1.0, -3.0, 1.0, 1.0]) + np.triu(np.ones((6, 6)), 1) * 4.0,
])
def test_unusable_information_never_produces_non_finite_poses(information):
    truth = loop_truth()
    graph = loop_graph(truth, perturbed(truth))
    graph.add_constraint(2, 7, np.eye(4), information)
    for p in graph.optimize().values():
        assert np.isfinite(p).all()


def test_a_delta_the_kernel_cannot_use_leaves_the_poses_unchanged():
    truth = loop_truth()
    initial = perturbed(truth)
    graph = loop_graph(truth, initial, robust_kernel_delta=0.0)
    for i, p in graph.optimize().items():
        np.testing.assert_array_equal(p, initial[i])


@pytest.mark.parametrize("kernel", [RobustKernel.TUKEY, RobustKernel.SATURATED])
def test_a_solve_that_cannot_move_warns_and_still_returns_the_poses(kernel):
    # two measurements of node 1 that disagree by 10 m, node 1 half-way
    # between them: both errors are far beyond the kernel's reach, and with
    # delta 40 (16 delta^2 above their squared disagreement, 20,000) neither
    # conflicts with the other enough to be set aside
    graph = LeastSquares(robust_kernel=kernel, robust_kernel_delta=40.0, apply_spanning_tree_initialization=False)
    graph.add_pose(0, np.eye(4), fixed=True)
    graph.add_pose(1, np.eye(4))
    information = np.diag([400.0] * 3 + [40000.0] * 3)
    for x in (5.0, -5.0):
        graph.add_constraint(0, 1, pose(np.eye(3), [x, 0, 0]), information)
    with kestrava.capture_log() as log:
        poses = graph.optimize()
    warnings = [text for level, _, text in log.messages if level == 3]
    assert len(warnings) == 1
    assert f"robust kernel {kernel.name} did not converge: the poses did not move" in warnings[0]
    np.testing.assert_array_equal(poses[1], np.eye(4))


# --- noisy rings with wrong loop closures ------------------------------------------


def solved_ring(start, edges, **solver_options):
    """The poses a solver reaches from `start`, node 0 fixed."""
    graph = LeastSquares(**solver_options)
    for i, p in enumerate(start):
        graph.add_pose(i, p, fixed=i == 0)
    for a, b, transform, information in edges:
        graph.add_constraint(a, b, transform, information)
    result = graph.optimize()
    return [result[i] for i in range(len(start))]


@pytest.mark.parametrize("count, seed, noise, with_wrong", [
    (10, 1, 1.0, False),
    (10, 1, 1.0, True),
    (50, 1, 1.0, True),
    (50, 2, 1.0, False),
    (100, 5, 2.0, True),
    (200, 1, 1.0, True),
    (200, 3, 3.0, True),
    (200, 4, 0.3, True),
])
def test_the_default_solution_of_a_noisy_ring_is_as_close_as_its_noise_allows(count, seed, noise, with_wrong):
    truth, start, edges, wrong = pose_rings.ring(count, seed, noise)
    # what the noise allows: plain least squares over the true edges alone
    allowed = solved_ring(start, edges, robust_kernel=RobustKernel.NONE, apply_spanning_tree_initialization=False)
    solved = solved_ring(start, edges + wrong if with_wrong else edges)

    # the wrong closures take no part: the poses are those of the true edges alone, but for how HUBER weighs
    # the true edges beyond delta (a small fraction of the noise)
    angle_tolerance = 0.25 * math.degrees(noise * pose_rings.ROTATION_SIGMA)
    shift_tolerance = 0.25 * noise * pose_rings.TRANSLATION_SIGMA
    worst_angle, _, worst_shift, _ = pose_rings.worst_and_median(solved, allowed)
    assert worst_angle < angle_tolerance and worst_shift < shift_tolerance
    # so the worst and the median errors against the truth are those of the true edges alone
    found = pose_rings.worst_and_median(solved, truth)
    bound = pose_rings.worst_and_median(allowed, truth)
    tolerances = [angle_tolerance, angle_tolerance, shift_tolerance, shift_tolerance]
    for value, limit, tolerance in zip(found, bound, tolerances):
        assert value <= limit + tolerance, (found, bound)
    # and every wrong closure, made 30 degrees off or more, stays unsatisfied
    for a, b, transform, _ in wrong if with_wrong else []:
        assert math.degrees(rotation_angle(inverse(transform) @ inverse(solved[a]) @ solved[b])) > 25


# --- false loop closures, as a place-recognition front end makes them ---------------


def chi_square_tail(degrees, x):
    """P(chi^2 > x) for 3 or 6 degrees of freedom, in closed form."""
    if degrees == 3:
        return math.erfc(math.sqrt(x / 2)) + math.sqrt(2 * x / math.pi) * math.exp(-x / 2)
    return math.exp(-x / 2) * (1 + x / 2 + x * x / 8)


def six_degree_bound(delta):
    """The squared error a 6-degree-of-freedom error stays below as often as a 3-degree-of-freedom one stays below
    delta^2: the bound of an edge with a full information."""
    tail, low, high = chi_square_tail(3, delta * delta), 0.0, 1000.0
    for _ in range(200):
        middle = (low + high) / 2
        low, high = (middle, high) if chi_square_tail(6, middle) > tail else (low, middle)
    return low


def huber_cost(poses, edges, delta=LeastSquares().robust_kernel_delta):
    """The sum over the edges of Huber's loss of the squared weighted error [t; q_vec] of Z^-1 X_from^-1 X_to, as
    the solver defines it: at the bound of the edge's 6 degrees of freedom that matches delta's confidence for 3."""
    bound = six_degree_bound(delta)
    total = 0.0
    for a, b, transform, information in edges:
        error = inverse(transform) @ inverse(poses[a]) @ poses[b]
        r = error[:3, :3]
        w = math.sqrt(max(0.0, 1.0 + np.trace(r))) / 2
        vector = np.array([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]]) / (4 * w)
        e = np.concatenate([error[:3, 3], vector])
        s = float(e @ information @ e)
        total += 0.5 * (s if s <= bound else 2 * math.sqrt(bound * s) - bound)
    return total


def averaged(start, edges, kernel):
    """The poses optimize_poses reaches in MOTION_AVERAGING mode from `start`, node 0 held."""
    holder = LeastSquares()
    for i in range(len(start)):
        holder.add_pose(i, np.eye(4))
    for a, b, transform, information in edges:
        holder.add_constraint(a, b, transform, information)
    maps = vision.optimize_poses(poses=dict(enumerate(start)), constraints=holder.constraints,
                                 mode=vision.PoseGraphOptimizationMode.MOTION_AVERAGING, robust_kernel=kernel,
                                 export_pose_update_map=True)
    return [maps[0][i].numpy() @ start[i] for i in range(len(start))]


def scene_with_true_edges(name, seed):
    if name == "grid":
        return pose_rings.lawnmower(seed=seed)
    truth, start, edges, _ = pose_rings.ring(int(name[len("ring"):]), seed)
    return truth, start, edges


@pytest.mark.parametrize("mode", ["least squares", "motion averaging"])
@pytest.mark.parametrize("kernel", [RobustKernel.HUBER, RobustKernel.FAIR, RobustKernel.PSEUDO_HUBER, RobustKernel.CAUCHY,
                                    RobustKernel.DCS, RobustKernel.WELSCH, RobustKernel.SATURATED])
@pytest.mark.parametrize("name, seed, kind, fraction", [
    ("ring50", 2, "gross", 0.2),
    ("ring50", 3, "aliasing", 0.1),
    ("ring200", 1, "aliasing", 0.2),
    ("ring200", 2, "aliasing", 0.2),
    ("ring200", 3, "aliasing", 0.1),
    ("ring200", 3, "gross", 0.1),
    ("grid", 1, "aliasing", 0.2),
    ("grid", 3, "gross", 0.1),
])
def test_false_closures_leave_every_pose_at_the_noise_floor(name, seed, kind, fraction, kernel, mode):
    truth, start, edges = scene_with_true_edges(name, seed)
    wrong = pose_rings.false_closures(truth, edges, fraction, kind, seed)
    # what the noise allows: plain least squares over the true edges alone
    allowed = pose_rings.worst_and_median(
        solved_ring(start, edges, robust_kernel=RobustKernel.NONE, apply_spanning_tree_initialization=False), truth)
    if mode == "least squares":
        solved = solved_ring(start, edges + wrong, robust_kernel=kernel)
    else:
        solved = averaged(start, edges + wrong, kernel)
    found = pose_rings.worst_and_median(solved, truth)
    assert found[2] <= 1.5 * allowed[2] + 0.1, (found, allowed)
    assert found[0] <= 1.5 * allowed[0] + 0.5, (found, allowed)


def test_motion_averaging_weighs_the_edges_by_its_kernel():
    truth, start, edges, wrong = pose_rings.ring(50, 1)
    plain = averaged(start, edges + wrong, RobustKernel.NONE)
    robust = averaged(start, edges + wrong, RobustKernel.CAUCHY)
    # every edge's pull bends the ring with NONE; CAUCHY leaves the wrong closures out
    assert pose_rings.worst_and_median(plain, truth)[2] > 0.5
    assert pose_rings.worst_and_median(robust, truth)[2] < 0.3


def test_huber_answer_is_huber_minimiser_where_no_edge_conflicts():
    # a ring whose odometry slipped by 0.3 m once (15 sigma) while its closures, each allowed the drift of the
    # odometry between its ends, agree with it: nothing conflicts beyond 4 delta, so HUBER's answer is the
    # minimiser of Huber's loss over every edge, the slip included
    truth, start, edges, _ = pose_rings.ring(50, 4)
    slip = list(edges[20])
    slip[2] = slip[2] @ pose(np.eye(3), [0.3, 0, 0])
    edges[20] = tuple(slip)
    huber = solved_ring(start, edges)
    plain = solved_ring(start, edges, robust_kernel=RobustKernel.NONE)
    assert huber_cost(huber, edges) <= huber_cost(plain, edges) + 1e-6
    assert huber_cost(huber, edges) <= huber_cost(truth, edges)
