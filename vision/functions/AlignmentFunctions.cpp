/*
 * Registers the Python functions align and optimize_poses. Each is a thin wrapper that locks its
 * data for writing, checks the input, copies the keyword arguments into a host algorithm's
 * settings and runs it. The defaults shown in Python are read at registration time from the
 * settings of a temporary algorithm, so they follow the algorithms' own defaults. For align that
 * algorithm is built on placeholder data; for optimize_poses it is built on nothing. align returns
 * the error pairs the alignment reports, and optimize_poses returns either an empty list or the
 * image sets taken from the algorithm's output.
 */
#include "functions/FunctionSteps.h"
#include "functions/InputChecks.h"
#include "module/Docstrings.h"
#include "module/InputRefusal.h"
#include "module/RunTemplates.h"

#include <kestrava/algorithms/alignment/MeshAlignmentAlgorithm.h>
#include <kestrava/algorithms/posegraph/PoseGraphOptimizationAlgorithm.h>
#include <kestrava/data/SharedImageSet.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using ICP = MeshAlignmentAlgorithm::ICPAlgorithm;
using Constraint = PoseGraphOptimization::Constraint;
using RobustKernel = LeastSquaresPoseGraphSolution::RobustKernel;
using Correspondences = std::vector<std::vector<Eigen::Vector3d>>;

const char* const kAlignDoc = R"doc(
	This algorithm performs point_cloud to point_cloud, mesh to point_cloud, point_cloud to mesh and mesh to mesh 3D
	rigid registration.

	The transformation matrices of the data are updated in place, and only when every object could be registered.
	The last object of the list is the reference; the others are aligned to it one after the other, back to front:
	for three objects, the second is aligned to the third, then the first to the (moved) second. Normals are
	estimated where a mode needs them and an object has none.

	Parameters:
		point_clouds_or_meshes: the point clouds and meshes to align.
		use_gpu: if True, part of the work is moved to the GPU. This host has no GPU; the work runs on the CPU.
		max_icp_iterations: maximum number of ICP iterations.
		icp_algorithm: the registration method. The global methods (RANSAC_GLOBAL_REGISTRATION, FAST_GLOBAL_REGISTRATION) ignore the current placement and are refined by point-to-plane ICP.
		use_reciprocal_correspondences: if True, a pair of points is accepted only when each point is the other's best match.
		max_correspondence_distance: pairs of points farther apart are not matched.
		max_correspondence_angle: maximum angle in degrees between the normals of matched points (90 or more disables the test).
		abort_parameter_tolerance: the iterations stop when an update rotates by less than this (radians) and moves by less than this relative to the size of the scene.
		overlap_ratio: between 0 and 1; below 1, the maximum correspondence distance is recomputed as the r-th of the sorted initial matches (r = overlap_ratio).
		voxel_size: size of the downsampling voxel of the global registration methods.
		correspondences: corresponding points of each point cloud (one list per object, in the object's own coordinates, the k-th points of all lists corresponding), used in the mode AlignmentIcpAlgorithm.MANUAL_CORRESPONDENCES.

	Returns:
		RMS errors before and after alignment for each pointCloud and mesh.
)doc";

const char* const kOptimizePosesDoc = R"doc(
	The algorithm optimizes pose graphs using motion averaging or graph-based least-squares solver.

	It works in one of two modes:
		- point clouds: a pose graph is built from the given point clouds by ICP between every pair that overlaps enough; the optimised poses are written into the point clouds' matrices.
		- pose graph: when no point clouds are given, the graph is made of ``poses`` (id to pose) and ``constraints``; ``poses`` is not changed.

	Parameters:
		point_clouds: the point clouds whose poses are optimised.
		poses: the poses of the graph, by id.
		constraints: the relative-pose constraints between the poses.
		mode: MOTION_AVERAGING or LEAST_SQUARES.
		iterations: number of ICP iterations.
		optimizer_iterations: maximum number of optimisation iterations.
		export_pose_update_map: if True, return the pose update map.
		recompute_overlap: if True, the overlap of each pair is recomputed after every ICP iteration instead of once at the start.
		compute_bidirectional_relative_motion: if True, each pair of point clouds is registered in both directions.
		max_match_dist: maximum distance between matched points.
		max_match_angle: maximum angle in degrees between the normals of matched points.
		min_overlap: minimum fraction of overlapping points for a pair of point clouds to be constrained.
		robust_kernel: robust kernel of either mode's solver (motion averaging refines with it and leaves out, as the least-squares solver does, the edges that contradict the odometry by more than 4 delta).
		robust_kernel_delta: a squared error above delta squared is considered as an outlier. Delta squared is the bound of an error with 3 degrees of freedom (7.815: 95 %); each edge is judged at that confidence for its own degrees of freedom (12.59 for a full 6x6 information).
		apply_spanning_tree_initialization: if True, the least-squares solver starts from a spanning-tree initialisation.
		gain_threshold: multiplicative delta for aborting the optimization.

	Returns:
		The pose update map (an image set holding a 4x4 update matrix per pose) if ``export_pose_update_map`` is True, otherwise an empty list.

	Example:
		>>> vision.optimize_poses(point_clouds=clouds, mode=vision.PoseGraphOptimizationMode.MOTION_AVERAGING, robust_kernel_delta=7.815)  # doctest: +SKIP
		[]
		>>> for cloud in clouds:  # doctest: +SKIP
		...     print(cloud.matrix)
)doc";

// Checks, configures and runs MeshAlignmentAlgorithm on the objects in the order Python passed
// them, and returns errors() unchanged. Every setting is written from the arguments, so nothing
// here keeps an algorithm default.
std::vector<std::pair<double, double>> align(const std::vector<Data*>& objects, bool useGPU, int maxICPIterations, ICP icp,
											  bool reciprocal, double maxDistance, double maxAngle, double tolerance,
											  double overlapRatio, double voxelSize, const Correspondences& correspondences)
{
	// An empty list raises ValueError before any lock is taken or any algorithm is built.
	if (objects.empty())
		throw py::value_error("Empty list is not supported");
	// the alignment writes the objects' matrices
	const DataUseLock inUse(DataRequests().write(objects));
	// The compatibility check is given its own list, logged under the Alignment category with the
	// Python name align. It is run before the algorithm is constructed.
	DataList compatible;
	for (Data* d : objects)
		compatible.add(d);
	requireCompatible<MeshAlignmentAlgorithm>(compatible, LogCategory::Alignment, "align");

	DataList inputs;
	for (Data* d : objects)
		inputs.add(d);
	// The algorithm gets a second list filled in the same order, so the position of each object in
	// the Python list is kept exactly.
	MeshAlignmentAlgorithm algorithm(inputs);
	MeshAlignmentAlgorithm::Settings& s = algorithm.settings();
	s.useReciprocalCorrespondences = reciprocal;
	s.maxCorrespondenceDistance = maxDistance;
	s.maxCorrespondenceAngle = maxAngle;
	s.abortParameterTolerance = tolerance;
	s.useGPU = useGPU;
	s.icpAlgorithm = icp;
	s.maxICPIterations = maxICPIterations;
	s.overlapRatio = overlapRatio;
	s.voxelSize = voxelSize;
	// Correspondences are set on every call, and the list is empty when the argument was left at
	// its default.
	algorithm.setPointCorrespondences(correspondences);
	// The refusal check is made on the fully configured algorithm, and only then does runAlgorithm
	// execute it.
	refuseUnusableInput(algorithm);
	runAlgorithm(algorithm);
	return algorithm.errors();
}

// Bundle of the optimize_poses keyword arguments. The lambda in bindPoseOptimization fills it by
// aggregate initialisation in declaration order. Reordering fields, including those sharing one
// declaration, silently swaps values of the same type, for example iterations and
// optimizerIterations.
struct PoseGraphArguments
{
	PoseGraphOptimizationAlgorithm::Mode mode;
	int iterations, optimizerIterations;
	bool exportPoseUpdateMap, recomputeOverlap, bidirectional;
	double maxMatchDistance, maxMatchAngle, minOverlap;
	RobustKernel robustKernel;
	double robustKernelDelta;
	bool spanningTree;
	double gainThreshold;
};

// Picks one of two setups by whether clouds is empty, then copies every argument into the
// settings. poses and constraints are assigned in both setups, so with clouds they still reach the
// algorithm and are empty by default.
std::vector<std::shared_ptr<SharedImageSet>> optimizePoses(const std::vector<PointCloud*>& clouds,
														   const std::map<int, Eigen::Matrix4d>& poses,
														   const std::vector<Constraint>& constraints,
														   const PoseGraphArguments& a)
{
	// the optimised poses are written into the clouds' matrices
	const DataUseLock inUse(DataRequests().write(clouds));
	// Held by pointer because the two setups use different constructors.
	std::unique_ptr<PoseGraphOptimizationAlgorithm> algorithm;
	if (clouds.empty())
	{
		// Without clouds, both poses and constraints must be non-empty; either one alone raises
		// ValueError.
		if (poses.empty() || constraints.empty())
			throw py::value_error(
				"if ``point_clouds`` are not provided, then ``poses`` and ``constraints`` must be provided");
		algorithm = std::make_unique<PoseGraphOptimizationAlgorithm>();
	}
	else
	{
		// createCompatible is used only as a yes/no test here, with a null second argument.
		if (!PoseGraphOptimizationAlgorithm::createCompatible(DataList(clouds), nullptr))
			throw py::value_error("Algorithm does not support input data");
		algorithm = std::make_unique<PoseGraphOptimizationAlgorithm>(clouds);
	}
	// The caller's map and vector are const references and are copied into the algorithm, so the
	// Python objects stay unchanged.
	algorithm->poses() = poses;
	algorithm->constraints() = constraints;

	PoseGraphOptimizationAlgorithm::Settings& s = algorithm->settings();
	s.iterations = a.iterations;
	s.exportPoseUpdateMap = a.exportPoseUpdateMap;
	s.maxMatchDistance = a.maxMatchDistance;
	s.maxMatchAngle = a.maxMatchAngle;
	s.minOverlap = a.minOverlap;
	s.recomputeOverlap = a.recomputeOverlap;
	s.computeBidirectionalRelativeMotion = a.bidirectional;
	s.mode = a.mode;
	s.robustKernel = a.robustKernel;
	s.robustKernelDelta = a.robustKernelDelta;
	s.applySpanningTreeInitialization = a.spanningTree;
	s.optimizerIterations = a.optimizerIterations;
	s.gainThreshold = a.gainThreshold;
	refuseUnusableInput(*algorithm);
	runAlgorithm(*algorithm);

	// With export off the vector stays empty, which Python receives as [].
	std::vector<std::shared_ptr<SharedImageSet>> result;
	if (!a.exportPoseUpdateMap)
		return result;
	// takeOutput moves the outputs out of the algorithm. Every SharedImageSet among them is passed
	// to Python by shared pointer.
	OwningDataList outputs = algorithm->takeOutput();
	for (auto& set : outputs.extractAll<SharedImageSet>(Data::Any))
		result.emplace_back(std::move(set));
	// Export was requested but produced no image set. Raising here keeps the result from looking
	// like export was off.
	if (result.empty())
		throw PySDKDevTools::AlgorithmExecutionError("Algorithm output could not be extracted");
	return result;
}

}    // namespace

// The defaults for align come from an algorithm built on the placeholder cloud given twice, as a
// two-object input. icp_algorithm is the one default fixed here, POINT_TO_PLANE_ICP, and is not
// read from d.
void bindAlignment(py::module_& m, Placeholders& placeholders)
{
	const MeshAlignmentAlgorithm algorithm(DataList{&placeholders.cloud, &placeholders.cloud});
	const MeshAlignmentAlgorithm::Settings& d = algorithm.settings();
	m.def("align", &align, py::arg("point_clouds_or_meshes"), py::kw_only(), py::arg("use_gpu") = d.useGPU,
		  py::arg("max_icp_iterations") = d.maxICPIterations, py::arg("icp_algorithm") = ICP::POINT_TO_PLANE_ICP,
		  py::arg("use_reciprocal_correspondences") = d.useReciprocalCorrespondences,
		  py::arg("max_correspondence_distance") = d.maxCorrespondenceDistance,
		  py::arg("max_correspondence_angle") = d.maxCorrespondenceAngle,
		  py::arg("abort_parameter_tolerance") = d.abortParameterTolerance, py::arg("overlap_ratio") = d.overlapRatio,
		  py::arg("voxel_size") = d.voxelSize, py::arg("correspondences") = Correspondences{}, doc(kAlignDoc).c_str());
}

void bindPoseOptimization(py::module_& m)
{
	// A default-constructed algorithm with no clouds supplies every default. All arguments are
	// keyword-only. point_clouds, poses and constraints default to empty, which selects the
	// pose-graph setup and so requires poses and constraints.
	const PoseGraphOptimizationAlgorithm algorithm;
	const PoseGraphOptimizationAlgorithm::Settings& d = algorithm.settings();
	m.def(
		"optimize_poses",
		[](const std::vector<PointCloud*>& clouds, const std::map<int, Eigen::Matrix4d>& poses,
		   const std::vector<Constraint>& constraints, PoseGraphOptimizationAlgorithm::Mode mode, int iterations,
		   int optimizerIterations, bool exportPoseUpdateMap, bool recomputeOverlap, bool bidirectional,
		   double maxMatchDistance, double maxMatchAngle, double minOverlap, RobustKernel robustKernel,
		   double robustKernelDelta, bool spanningTree, double gainThreshold) {
			// The brace order must match the field order of PoseGraphArguments exactly.
			return optimizePoses(clouds, poses, constraints,
								 {mode, iterations, optimizerIterations, exportPoseUpdateMap, recomputeOverlap, bidirectional,
								  maxMatchDistance, maxMatchAngle, minOverlap, robustKernel, robustKernelDelta, spanningTree,
								  gainThreshold});
		},
		py::kw_only(), py::arg("point_clouds") = std::vector<PointCloud*>{},
		py::arg("poses") = std::map<int, Eigen::Matrix4d>{}, py::arg("constraints") = std::vector<Constraint>{},
		py::arg("mode") = d.mode, py::arg("iterations") = d.iterations,
		py::arg("optimizer_iterations") = d.optimizerIterations, py::arg("export_pose_update_map") = d.exportPoseUpdateMap,
		py::arg("recompute_overlap") = d.recomputeOverlap,
		py::arg("compute_bidirectional_relative_motion") = d.computeBidirectionalRelativeMotion,
		py::arg("max_match_dist") = d.maxMatchDistance, py::arg("max_match_angle") = d.maxMatchAngle,
		py::arg("min_overlap") = d.minOverlap, py::arg("robust_kernel") = d.robustKernel,
		py::arg("robust_kernel_delta") = d.robustKernelDelta,
		py::arg("apply_spanning_tree_initialization") = d.applySpanningTreeInitialization,
		py::arg("gain_threshold") = d.gainThreshold, doc(kOptimizePosesDoc).c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
