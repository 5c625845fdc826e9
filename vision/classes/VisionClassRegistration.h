#pragma once
// The registration pieces that bindVisionStructs and bindVisionClasses call,
// in their fixed order.

#include <kestrava/algorithms/posegraph/PoseGraphOptimization.h>

#include <pybind11/pybind11.h>

namespace Kestrava {
namespace VisionPython {

/// CameraCalibrationResult, then MarkerDetectionResult, each with all its members.
void bindResultRecords(pybind11::module_& m);

/// PoseGraphOptimization.Constraint.
void bindPoseGraphConstraint(pybind11::class_<PoseGraphOptimization>& poseGraph);

/// CameraCalibrationDataComponent and its place on DataComponentList.
void bindCameraCalibrationDataComponent(pybind11::module_& m);

/// The pose-graph classes in three steps, so that the RobustKernel type exists
/// before any signature names it and has its members before the constructor
/// default is converted.
struct PoseGraphClasses
{
	explicit PoseGraphClasses(pybind11::class_<PoseGraphOptimization>& poseGraph);
	/// The methods and properties of PoseGraphOptimization, ending with __call__.
	void bindPoseGraphMembers();
	/// The RobustKernel members, exported into LeastSquaresSolution.
	void bindRobustKernelValues();
	/// LeastSquaresSolution's constructor and properties.
	void bindLeastSquaresMembers();

	pybind11::class_<PoseGraphOptimization>& poseGraph;
	pybind11::class_<LeastSquaresPoseGraphSolution, PoseGraphOptimization> leastSquares;
	pybind11::enum_<LeastSquaresPoseGraphSolution::RobustKernel> robustKernel;
};

/// TrackingSequenceStatisticsFloat, then TrackingSequenceStatisticsArray2.
void bindTrackingSequenceStatistics(pybind11::module_& m);

void bindCameraCalibrationSettings(pybind11::module_& m);

/// OpticalFlowRAFTSettings, then OpticalFlowSEARAFTSettings.
void bindOpticalFlowSettings(pybind11::module_& m);

}    // namespace VisionPython
}    // namespace Kestrava
