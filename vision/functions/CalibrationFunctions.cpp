// calibrate_camera: intrinsic calibration of a camera from an image set that
// shows a calibration target, one overload per target description.

#include "classes/ResultRecords.h"
#include "functions/FunctionSteps.h"
#include "marker_configuration/GenerateMarkerConfiguration.h"
#include "module/RunTemplates.h"

#include <kestrava/algorithms/calibration/CameraCalibrationSettings.h>
#include <kestrava/algorithms/calibration/CameraCalibrationAlgorithm.h>
#include <kestrava/bindings/Dedent.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/algorithms/camera/CameraCalibrationDataComponent.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using MC = MarkerConfiguration;

/// The overloads of calibrate_camera in the order they are tried.
using CalibrationTargets = TypeList<MC::ChessboardInfo, MC::CharucoBoardInfo, MC::ArucoBoardInfo, MC::CircleBoardInfo,
									std::vector<MC::AprilTagInfo>, MC::AprilTagBoardInfo, std::vector<MC::STagInfo>,
									std::string>;

const char* const kCalibrateCameraDoc =
	R"doc(
			Performs camera calibration and generates intrinsic matrix, distortion coefficient and other useful information.
			Supports multiple types of board. For an overview, please refer to the documentation of the :mod:`~kestrava.vision.marker_configuration` module.
			This function assigns ``camera_calibration`` data component to the input ``shared_image_set``, upon successful calibration.

			Parameters:
				images: Image set showing a camera calibration target as input. Only 8-bit grayscale and RGB images are supported. A flat target must be seen in at least two images at different tilts (one is enough with ``fix_principal_point``; three with the fisheye model): fewer views cannot determine the camera, and the calibration fails saying so.
				marker_configuration: specifies parameters for different types of single markers or marker boards. Or a path to a valid xml configuration file.
				calibration_settings: parameters used to configure the settings required for calibrating a camera.

			Returns:
				camera calibration result)doc";

/// Runs the configured calibration and copies its results: the calibration
/// from the component it left on `images`, the rest from the algorithm.
PyCameraCalibrationResult runCalibration(CameraCalibrationAlgorithm& algorithm, SharedImageSet& images)
{
	// The algorithm runs first, since the component it attaches to the set can only be looked up
	// afterwards.
	runAlgorithm(algorithm);
	PyCameraCalibrationResult result;
	const auto* component = images.components().get<CameraCalibrationDataComponent>();
	// A run that returns normally but leaves no component raises AlgorithmExecutionError, and no
	// partial result is returned.
	if (!component)
		throw PySDKDevTools::AlgorithmExecutionError(
			"Could not extract camera calibration component after successful calibration");
	// Each component field is read through value(), so the result holds plain values, not
	// parameter objects.
	result.intrinsic_matrix = component->K.value();
	result.distortion_vector = component->distortion.value();
	result.mre = component->mre.value();
	result.std_intrinsic = component->stdK.value();
	result.std_distortion = component->stdDistortion.value();
	result.image_points = algorithm.imagePoints();
	result.reprojected_image_points = algorithm.reprojectedImagePoints();
	result.marker_points = algorithm.markerConfiguration.markerPoints();
	// cameraPoses returns the poses and also fills reprojection_errors through the pointer as a
	// second output.
	result.camera_poses = algorithm.cameraPoses(&result.reprojection_errors);
	result.selected_boards = algorithm.selectedIndices();
	return result;
}

// Registers one overload of calibrate_camera whose marker_configuration argument is a T. pybind
// joins the docstrings of all overloads, so withDocstring lets a single overload carry the text.
template <typename T>
void bindCameraCalibration(py::module_* m, bool withDocstring)
{
	m->def(
		"calibrate_camera",
		[](SharedImageSet* images, const T& target, const CameraCalibrationSettings* settings) {
			// the algorithm works on the set and the result is read from it
			if (!images)
				throw py::value_error("Algorithm does not support input data");
			// The target is turned into a configuration before the set is locked, then moved into
			// the algorithm.
			auto markerConfiguration = generateMarkerConfiguration(target);
			// the calibration is left on the set as a data component
			const DataUseLock inUse(images, DataAccess::Write);
			CameraCalibrationAlgorithm algorithm(images);
			algorithm.markerConfiguration = std::move(markerConfiguration);
			// When calibration_settings is None, the algorithm keeps its own calibration settings.
			if (settings)
				algorithm.calibrationSettings = *settings;
			return runCalibration(algorithm, *images);
		},
		py::arg("images"), py::arg("marker_configuration"), py::arg("calibration_settings") = py::none(),
		PySDKDevTools::dedent(withDocstring ? kCalibrateCameraDoc : "", true).c_str());
}

}    // namespace

void bindCameraCalibrationFunctions(py::module_& m)
{
	// Registers one overload per type, in CalibrationTargets order, which is the order pybind
	// tries them. Only the std::string overload, the last one, gets the docstring.
	forEach(CalibrationTargets{}, [&m](auto tag) {
		using T = typename decltype(tag)::type;
		bindCameraCalibration<T>(&m, std::is_same_v<T, std::string>);
	});
}

}    // namespace VisionPython
}    // namespace Kestrava
