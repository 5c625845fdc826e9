#include "classes/VisionClassRegistration.h"
#include "module/Docstrings.h"

#include <kestrava/bindings/Dedent.h>
#include <kestrava/bindings/InterpreterLock.h>

#include <fmt/format.h>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using Constraint = PoseGraphOptimization::Constraint;
using Matrix6d = Eigen::Matrix<double, 6, 6>;
using RobustKernel = LeastSquaresPoseGraphSolution::RobustKernel;

[[noreturn]] void throwMissingNode(int from, int to)
{
	throw py::value_error(fmt::format("Node {}->{} is missing.", from, to));
}

/// Runs the graph's own solver (its result is not a failure report for
/// Python: the poses are returned as they are) and returns the poses.
std::map<int, Eigen::Matrix4d> optimize(PoseGraphOptimization& graph)
{
	const UseLock inUse(graph);
	withoutInterpreterLock([&graph] { graph.compute(); });
	return graph.poses();
}

const char* const kSerialCallsDoc =
	"Calls on one graph from several threads run one after another; separate graphs run in parallel.";

}    // namespace

void bindPoseGraphConstraint(py::class_<PoseGraphOptimization>& poseGraph)
{
	py::class_<Constraint> cls(poseGraph, "Constraint");
	cls.attr("__doc__") = doc("Measurements to constrain estimation targets.");
	cls.def_readwrite("from", &Constraint::from)
		.def_readwrite("to", &Constraint::to)
		.def_readwrite("transform", &Constraint::transform)
		.def_readwrite("information", &Constraint::information);
}

PoseGraphClasses::PoseGraphClasses(py::class_<PoseGraphOptimization>& poseGraph)
	: poseGraph(poseGraph)
	, leastSquares(poseGraph, "LeastSquaresSolution")
	, robustKernel(leastSquares, "RobustKernel")
{
}

void PoseGraphClasses::bindPoseGraphMembers()
{
	const std::string addConstraintDoc =
		doc("Add constraint between keyframe nodes. Nodes must exist. Raises an exception if constraint was not added.");
	const std::string optimizeDoc = doc("Run pose graph optimization and returns a dict of updated updated poses and their Ids.");

	poseGraph.attr("__doc__") =
		doc((std::string("Poses and the relative-pose constraints between them. ") + kSerialCallsDoc).c_str());
	poseGraph
		.def(
			"add_pose",
			[](PoseGraphOptimization& graph, int id, const Eigen::Matrix4d& transform, bool fixed) {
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
				const UseLock inUse(graph);
				if (!graph.addConstraint(constraint))
					throwMissingNode(constraint.from, constraint.to);
			},
			addConstraintDoc.c_str())
		.def(
			"add_constraint",
			[](PoseGraphOptimization& graph, int from, int to, const Eigen::Matrix4d& transform,
			   const Matrix6d& information) {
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
		.def_property("max_iter", serialised(&PoseGraphOptimization::maximumIterations),
					  serialised(&PoseGraphOptimization::setMaximumIterations),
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
						CAUCHY, DCS, GEMAN_MC_CLURE, WELSCH, TUKEY and SATURATED reject gross outliers such as wrong
						loop closures: an edge's pull fades (TUKEY, SATURATED: vanishes) as its error grows.
						HUBER (the default), FAIR and PSEUDO_HUBER only bound an outlier's pull: a wrong loop closure
						still bends the graph. NONE and SCALE_DELTA weigh every edge alike.
					robust_kernel_delta: set the window size of the error. A squared error above delta^2 is considered  as outlier in the data.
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
