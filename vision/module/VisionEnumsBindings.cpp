/*
 * Registers the vision module's enumerations with pybind11. Most of them list their Python names
 * by hand, each mapped to a C++ enumerator. MLModelType instead takes each member name from the
 * host's runtime text for that value. bindVisionEnums is one step of VisionBindings::bind(): it
 * runs after marker configuration and feature detection and before the structs and classes, which
 * can then refer to these enumeration types.
 */
#include "module/Steps.h"
#include "module/Docstrings.h"

#include <kestrava/algorithms/calibration/CameraCalibrationSettings.h>
#include <kestrava/algorithms/alignment/MeshAlignmentAlgorithm.h>
#include <kestrava/algorithms/posegraph/PoseGraphOptimizationAlgorithm.h>
#include <kestrava/algorithms/surface/PoissonSurfaceReconstructionAlgorithm.h>
#include <kestrava/algorithms/tracking/HandEyeCalibrationAlgorithm.h>
#include <kestrava/bindings/Dedent.h>
#include <kestrava/core/ML.h>
#include <kestrava/core/String.h>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {
void bindCameraCalibrationLensModel(py::module_& m)
{
	py::enum_<CameraCalibrationSettings::LensModel>(m, "CameraCalibrationLensModel")
		.value("STANDARD", CameraCalibrationSettings::STANDARD)
		.value("FISHEYE", CameraCalibrationSettings::FISHEYE);
}

void bindMLModelType(py::module_& m)
{
	using Vision::MLHelpers::MLModelType;
	// doc() strips the raw string's common indentation and surrounding blank lines, so the
	// docstring starts at its first word.
	py::enum_<MLModelType> e(m, "MLModelType", doc(R"doc(
		The type of the runtime Machine Learning model, used in the vision module.
	)doc").c_str());
	// the member names are the host's runtime texts, so they follow the host
	for (int v = 0; v <= 4; ++v)
	{
		// Only the values 0 through 4 are registered, each cast straight from its integer.
		const auto type = static_cast<MLModelType>(v);
		// Each hyphen in the host text becomes an underscore before upper-casing, so a text such
		// as "ab-cd" becomes the member AB_CD, a valid Python identifier.
		const std::string name = String::toUpper(String::replaceAll(Vision::MLHelpers::modelTypeToString(type), "-", "_"));
		e.value(name.c_str(), type);
	}
}
}    // namespace

void bindVisionEnums(py::module_& m)
{
	// Each enumerator is mapped by hand, so an enumerator added in the host stays invisible in
	// Python until it is listed here.
	py::enum_<HandEyeCalibrationAlgorithm::CalibrationMethod>(m, "HandEyeCalibrationMethod")
		.value("TSAI_LENZ", HandEyeCalibrationAlgorithm::TSAI_LENZ)
		.value("GLOBAL_MLSL", HandEyeCalibrationAlgorithm::GLOBAL_MLSL);

	py::enum_<HandEyeCalibrationAlgorithm::StreamInfo>(m, "HandEyeCalibrationStreamInfo")
		.value("CALIB_TO_CAM", HandEyeCalibrationAlgorithm::CALIB_TO_CAM)
		.value("CAM_TO_CALIB", HandEyeCalibrationAlgorithm::CAM_TO_CALIB)
		.value("HAND_TO_BASE", HandEyeCalibrationAlgorithm::HAND_TO_BASE)
		.value("BASE_TO_HAND", HandEyeCalibrationAlgorithm::BASE_TO_HAND);

	py::enum_<HandEyeCalibrationAlgorithm::CalibrationType>(m, "HandEyeCalibrationType")
		.value("EYE_IN_HAND", HandEyeCalibrationAlgorithm::CalibrationType::EYE_IN_HAND)
		.value("EYE_ON_BASE", HandEyeCalibrationAlgorithm::CalibrationType::EYE_ON_BASE);

	// These values carry their own docstrings, each run through doc(); the double-backtick
	// references stay as literal reStructuredText.
	py::enum_<PoissonReconstruction::DensityThresholdMode>(m, "PoissonReconstructionDensityThresholdMode")
		.value("NONE", PoissonReconstruction::NONE,
			   doc("No thresholding is applied on the vertices, all contribute to the final mesh.").c_str())
		.value("QUANTILE_DENSITY", PoissonReconstruction::QUANTILE_DENSITY,
			   doc("Applies alpha trimming on the vertices that are below a certain quantile in the density histogram. "
				   "The quantile value is controlled by ``PoissonParams.densityThreshold``.")
				   .c_str())
		.value("MEDIAN_DENSITY", PoissonReconstruction::MEDIAN_DENSITY,
			   doc("Applies binary thresholding on the vertices that have a lower density than a certain percentage of "
				   "the median value of the density histogram. The percentage value is controlled by "
				   "``PoissonParams.medianDensityPercentageThreshold``.")
				   .c_str())
		.value("ABSOLUTE_DENSITY", PoissonReconstruction::ABSOLUTE_DENSITY,
			   doc("Uses absolute density threshold. The value is controlled by `PoissonParams.absoluteDensityThreshold`.").c_str());

	py::enum_<PoissonSurfaceReconstructionAlgorithm::ColorSource>(m, "PoissonReconstructionColorSource")
		.value("COLOR", PoissonSurfaceReconstructionAlgorithm::COLOR, doc("Take the color information from point-cloud.").c_str())
		.value("NO_COLOR", PoissonSurfaceReconstructionAlgorithm::NO_COLOR, doc("Do not use any color information.").c_str())
		.value("DENSITY", PoissonSurfaceReconstructionAlgorithm::DENSITY, doc("Colormap the density information.").c_str());

	// Calling the two helpers here places the lens model and MLModelType between the Poisson
	// enumerations and AlignmentIcpAlgorithm in registration order.
	bindCameraCalibrationLensModel(m);
	bindMLModelType(m);

	using ICP = MeshAlignmentAlgorithm::ICPAlgorithm;
	// The Python names match the C++ enumerators one to one; the module docstring's align example
	// passes one of them as icp_algorithm.
	py::enum_<ICP>(m, "AlignmentIcpAlgorithm")
		.value("PROJECTIVE_POINT_TO_PLANE_ICP", ICP::PROJECTIVE_POINT_TO_PLANE_ICP)
		.value("POINT_TO_POINT_ICP", ICP::POINT_TO_POINT_ICP)
		.value("POINT_TO_PLANE_ICP", ICP::POINT_TO_PLANE_ICP)
		.value("GENERALIZED_ICP", ICP::GENERALIZED_ICP)
		.value("RANSAC_GLOBAL_REGISTRATION", ICP::RANSAC_GLOBAL_REGISTRATION)
		.value("FAST_GLOBAL_REGISTRATION", ICP::FAST_GLOBAL_REGISTRATION)
		.value("MANUAL_CORRESPONDENCES", ICP::MANUAL_CORRESPONDENCES);

	// This enumeration goes on the module itself, not into the PoseGraphOptimization class created
	// by the constructor.
	py::enum_<PoseGraphOptimizationAlgorithm::Mode>(m, "PoseGraphOptimizationMode")
		.value("MOTION_AVERAGING", PoseGraphOptimizationAlgorithm::MOTION_AVERAGING)
		.value("LEAST_SQUARES", PoseGraphOptimizationAlgorithm::LEAST_SQUARES);
}

}    // namespace VisionPython
}    // namespace Kestrava
