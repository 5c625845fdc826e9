/*
 * Exposes the pose graph to Python: its Constraint type, the graph's methods and properties, the
 * RobustKernel enum, and the LeastSquaresSolution subclass with its constructor and properties.
 * The lambdas that change a graph, and optimize, take a UseLock on it; the remaining accessors are
 * wrapped in serialised. Constraints pass through checkConstraint before the graph sees them, so a
 * non-finite or non-rigid transform raises ValueError and the graph is left unchanged.
 * PoseGraphClasses is used in a fixed order: its constructor creates the Python types, then
 * bindPoseGraphMembers, then bindRobustKernelValues, then bindLeastSquaresMembers, whose HUBER
 * default needs the enum members.
 */
#include "classes/VisionClassRegistration.h"
#include "module/CheckedIntegers.h"
#include "module/Docstrings.h"

#include <kestrava/bindings/Dedent.h>
#include <kestrava/bindings/InterpreterLock.h>

#include <Eigen/LU>
#include <fmt/format.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <cmath>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using Constraint = PoseGraphOptimization::Constraint;
using Matrix6d = Eigen::Matrix<double, 6, 6>;
using RobustKernel = LeastSquaresPoseGraphSolution::RobustKernel;

// Both add_constraint overloads call this when the graph's addConstraint returns false. Only a
// bool comes back, so the message names both ends: from 3, to 7 gives "Node 3->7 is missing.".
// Being [[noreturn]] lets the callers end without a return after it.
[[noreturn]] void throwMissingNode(int from, int to)
{
	throw py::value_error(fmt::format("Node {}->{} is missing.", from, to));
}

/// How far a constraint's rotation part may be from a rotation: rotations
/// that went through single precision or a text file are still accepted.
constexpr double kRotationTolerance = 1e-5;

/// Refuses a non-finite value in `matrix` (the `what` of the constraint).
template <typename Matrix>
void checkFinite(const Matrix& matrix, const char* what, int from, int to)
{
	// Walks the entries row by row and throws at the first NaN or infinity, so only that one is
	// reported. For example, a NaN at (2, 3) of the transform gives "the transform of constraint
	// 3->7 holds nan at row 2, column 3".
	for (Eigen::Index row = 0; row < matrix.rows(); ++row)
		for (Eigen::Index column = 0; column < matrix.cols(); ++column)
			if (!std::isfinite(matrix(row, column)))
				throw py::value_error(fmt::format("the {} of constraint {}->{} holds {} at row {}, column {}", what, from,
												  to, matrix(row, column), row, column));
}

/// Refuses a constraint the solver cannot use: a non-finite value in either
/// matrix, or a transform that is not rigid (its rotation part not a
/// rotation within kRotationTolerance, or its last row not (0, 0, 0, 1)).
void checkConstraint(int from, int to, const Eigen::Matrix4d& transform, const Matrix6d& information)
{
	// Finiteness is tested first because the tests below compare with '>': a NaN in the rotation
	// would make every comparison false and let the matrix through.
	checkFinite(transform, "transform", from, to);
	checkFinite(information, "information", from, to);
	// Only the upper-left 3x3 block is tested as a rotation; the translation column may hold any
	// finite value.
	const Eigen::Matrix3d rotation = transform.topLeftCorner<3, 3>();
	// Largest absolute entry of R^T R - I, which is 0 for an exact rotation. A uniform scale of
	// 1.001 gives 1.002001 - 1, about 0.002, on the diagonal and is refused.
	const double orthogonality = (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
	const double determinant = rotation.determinant();
	if (orthogonality > kRotationTolerance || std::fabs(determinant - 1.0) > kRotationTolerance)
		throw py::value_error(fmt::format("the transform of constraint {}->{} is not rigid: its rotation part is not a "
										  "rotation (R^T R differs from the identity by {:g}, det R = {:g})",
										  from, to, orthogonality, determinant));
	// With a valid rotation, a projective bottom row is still refused; each entry may differ from
	// (0, 0, 0, 1) by at most the same tolerance.
	const Eigen::RowVector4d lastRow = transform.row(3);
	if ((lastRow - Eigen::RowVector4d(0, 0, 0, 1)).cwiseAbs().maxCoeff() > kRotationTolerance)
		throw py::value_error(fmt::format("the transform of constraint {}->{} is not rigid: its last row is ({:g}, {:g}, "
										  "{:g}, {:g}), not (0, 0, 0, 1)",
										  from, to, lastRow(0), lastRow(1), lastRow(2), lastRow(3)));
}

/// Runs the graph's own solver (its result is not a failure report for
/// Python: the poses are returned as they are) and returns the poses.
std::map<int, Eigen::Matrix4d> optimize(PoseGraphOptimization& graph)
{
	// The lock spans both the solve and the read of the poses, so no other call on this graph can
	// change it between the two.
	const UseLock inUse(graph);
	// compute runs through withoutInterpreterLock, so other Python threads can proceed during the
	// solve while the UseLock still makes other calls on this graph wait.
	withoutInterpreterLock([&graph] { graph.compute(); });
	return graph.poses();
}

// Appended to the class docstrings of both PoseGraphOptimization and LeastSquaresSolution.
const char* const kSerialCallsDoc =
	"Calls on one graph from several threads run one after another; separate graphs run in parallel.";

}    // namespace

// Nests Constraint inside PoseGraphOptimization, so Python reaches it as
// PoseGraphOptimization.Constraint. transform and information are plain read-write fields, so
// values assigned to them are only checked once the constraint is passed to add_constraint.
void bindPoseGraphConstraint(py::class_<PoseGraphOptimization>& poseGraph)
{
	py::class_<Constraint> cls(poseGraph, "Constraint");
	cls.attr("__doc__") = doc("Measurements to constrain estimation targets.");
	defField(cls, "from", &Constraint::from);
	defField(cls, "to", &Constraint::to);
	cls.def_readwrite("transform", &Constraint::transform)
		.def_readwrite("information", &Constraint::information);
}

// Creating the two members registers LeastSquaresSolution as a subclass nested in
// PoseGraphOptimization, and RobustKernel nested in LeastSquaresSolution, both without members
// yet. Members initialise in declaration order, so leastSquares exists before robustKernel uses it
// as its scope.
PoseGraphClasses::PoseGraphClasses(py::class_<PoseGraphOptimization>& poseGraph)
	: poseGraph(poseGraph)
	, leastSquares(poseGraph, "LeastSquaresSolution")
	, robustKernel(leastSquares, "RobustKernel")
{
}

void PoseGraphClasses::bindPoseGraphMembers()
{
	// Shared by both add_constraint overloads; optimizeDoc is shared by optimize and __call__.
	const std::string addConstraintDoc =
		doc("Add constraint between keyframe nodes. Nodes must exist. Raises an exception if constraint was not added.");
	const std::string optimizeDoc = doc("Run pose graph optimization and returns a dict of updated updated poses and their Ids.");

	poseGraph.attr("__doc__") =
		doc((std::string("Poses and the relative-pose constraints between them. ") + kSerialCallsDoc).c_str());
	poseGraph
		.def(
			"add_pose",
			[](PoseGraphOptimization& graph, int id, const Eigen::Matrix4d& transform, bool fixed) {
				// addPose reports a taken id by returning false, which becomes ValueError: adding
				// id 0 twice raises on the second call.
				const UseLock inUse(graph);
				if (!graph.addPose(id, transform, fixed))
					throw py::value_error("Node already exists.");
			},
			py::arg("id"), py::arg("transform"), py::arg("fixed") = false,
			doc(R"doc(
				Add keyframe node with given pose. Raises an exception if node already existed.

				Parameters:
					id: id of the node.
					transform: transformation matrix.
					fixed: if set to True, then the added pose is fixed during optimization.
			)doc")
				.c_str())
		.def(
			"add_constraint",
			[](PoseGraphOptimization& graph, const Constraint& constraint) {
				// Validation only reads the arguments, so it runs before the lock; a refused
				// constraint never reaches the graph.
				checkConstraint(constraint.from, constraint.to, constraint.transform, constraint.information);
				const UseLock inUse(graph);
				if (!graph.addConstraint(constraint))
					throwMissingNode(constraint.from, constraint.to);
			},
			addConstraintDoc.c_str())
		.def(
			"add_constraint",
			[](PoseGraphOptimization& graph, int from, int to, const Eigen::Matrix4d& transform,
			   const Matrix6d& information) {
				// The same checks as the Constraint overload, applied to the separate arguments.
				// pybind11 tries overloads in registration order, so a Constraint object matches
				// the first one.
				checkConstraint(from, to, transform, information);
				const UseLock inUse(graph);
				if (!graph.addConstraint(from, to, transform, information))
					throwMissingNode(from, to);
			},
			py::arg("from"), py::arg("to"), py::arg("transform"), py::arg("information"),
			doc(R"doc(
				Add constraint between keyframe nodes. Nodes must exist. Raises an exception if constraint was not added.

				Parameters:
					from: source node.
					to: target node.
					transform: Transformation between "from" and "to" nodes.
					information: Inverse covariance matrix of the pose represented in the format (tx,ty,tz,qx,qy,qz) with (qx,qy,qz) being a unit quaternion.
			)doc")
				.c_str())
		.def_property_readonly(
			"constraints", serialised(&PoseGraphOptimization::constraints),
			doc("Get the list of constraints.").c_str())
		.def_property(
			"max_iter", serialised(&PoseGraphOptimization::maximumIterations),
			[](PoseGraphOptimization& graph, Checked<int> iterations) {
				// The setter takes the lock itself, as the other mutating lambdas do; the getter
				// goes through serialised.
				const UseLock inUse(graph);
				graph.setMaximumIterations(iterations);
			},
			doc("Maximum number of iterations to run the optimizer for.").c_str())
		.def_property("gain_threshold", serialised(&PoseGraphOptimization::gainThreshold),
					  serialised(&PoseGraphOptimization::setGainThreshold),
					  doc("Error improvement across iterations below which to abort the optimization.").c_str())
		.def("is_complete", serialised(&PoseGraphOptimization::isComplete),
			 doc("Tests whether the pose graph is complete, i.e. there is only one connected component.").c_str())
		.def("num_connected_components", serialised(&PoseGraphOptimization::numConnectedComponents),
			 doc("Gives the number of independent components of the added graph by applying Disjoint Set Union to "
				 "search for the number of connected components.")
				 .c_str())
		.def("compute_connected_components", serialised(&PoseGraphOptimization::connectedComponents),
			 doc("Gives an index for each pose/node indicating to which component the pose/node belongs (Disjoint Set "
				 "Union).")
				 .c_str())
		.def("optimize", &optimize, optimizeDoc.c_str())
		.def("__call__", &optimize, optimizeDoc.c_str());
}

// export_values also places each member on LeastSquaresSolution, the enum's scope, so
// LeastSquaresSolution.HUBER works beside RobustKernel.HUBER. This must run before
// bindLeastSquaresMembers, which converts the HUBER default when it registers the constructor.
void PoseGraphClasses::bindRobustKernelValues()
{
	using L = LeastSquaresPoseGraphSolution;
	robustKernel.value("NONE", L::NONE)
		.value("CAUCHY", L::CAUCHY)
		.value("DCS", L::DCS)
		.value("GEMAN_MC_CLURE", L::GEMAN_MC_CLURE)
		.value("FAIR", L::FAIR)
		.value("HUBER", L::HUBER)
		.value("PSEUDO_HUBER", L::PSEUDO_HUBER)
		.value("SATURATED", L::SATURATED)
		.value("SCALE_DELTA", L::SCALE_DELTA)
		.value("TUKEY", L::TUKEY)
		.value("WELSCH", L::WELSCH)
		.export_values();
}

void PoseGraphClasses::bindLeastSquaresMembers()
{
	using L = LeastSquaresPoseGraphSolution;
	leastSquares.attr("__doc__") =
		doc((std::string("Pose graph optimization with a least squares solution. ") + kSerialCallsDoc).c_str());
	leastSquares
		.def(py::init([](RobustKernel kernel, double delta, bool spanningTree) {
				 L solution;
				 solution.setRobustKernel(kernel);
				 solution.setRobustKernelDelta(delta);
				 solution.setApplySpanningTreeInitialization(spanningTree);
				 return new L(std::move(solution));
			 }),
			 py::kw_only(), py::arg("robust_kernel") = L::HUBER,
			 // the double nearest to sqrt(7.815), the chi-square 95% quantile for 3 degrees of freedom
			 py::arg("robust_kernel_delta") = 2.7955321496988725, py::arg("apply_spanning_tree_initialization") = true,
			 doc(R"doc(
				Pose graph optimization with Least Squares solution based on G2O's implementation.

				Parameters:
					robust_kernel: Robust kernel for the least squares method.
						NONE and SCALE_DELTA keep every edge's pull, however far off the edge is. Every other kernel
						first compares each loop closure with what the odometry (the spanning tree of the most certain
						edges) predicts for it, allowing the drift the odometry's own information gathers on the way:
						a closure off by more than 4 delta (a squared error above 16 delta^2) is dropped before the
						solve, so false closures cannot capture the start. The kernel's loss is then minimised over the
						rest; a closure whose error at that optimum is still beyond 4 delta is dropped as well (one
						dropped whose error is within 4 delta there is taken back) and the kernel solves again. Where
						no edge conflicts with the rest beyond 4 delta, the answer is the kernel's own minimiser.
						Among the edges kept, HUBER (the default), FAIR and PSEUDO_HUBER bound an edge's pull;
						CAUCHY, DCS, GEMAN_MC_CLURE and WELSCH let it fade as the error grows and TUKEY and SATURATED
						take it away beyond delta (reached through CAUCHY), which also weakens true edges whose error
						exceeds their bound (see robust_kernel_delta). TUKEY's weight falls across its whole window (to about a quarter at a true
						edge's mean error), so its answer lies farther from the truth than the other kernels'.
					robust_kernel_delta: set the window size of the error. A squared error above delta^2 is considered  as outlier in the data.
						delta^2 is read as the bound of an error with 3 degrees of freedom (the default, 7.815, is
						the 95 % bound): each edge is judged at the same confidence for the degrees of freedom its
						information constrains, so an edge with a full 6x6 information counts as an outlier above
						12.59 at the default, one that constrains a single direction above 3.84. The 4 delta beyond
						which a closure is set aside is not widened. NONE ignores delta; SCALE_DELTA multiplies
						every squared error by delta^2.
					apply_spanning_tree_initialization: if set to True, apply spanning tree for initialization.
			)doc")
				 .c_str())
		.def_property("robust_kernel", serialised(&L::robustKernel), serialised(&L::setRobustKernel))
		.def_property("robust_kernel_delta", serialised(&L::robustKernelDelta), serialised(&L::setRobustKernelDelta))
		.def_property("apply_spanning_tree_initialization", serialised(&L::applySpanningTreeInitialization),
					  serialised(&L::setApplySpanningTreeInitialization));
}

}    // namespace VisionPython
}    // namespace Kestrava
