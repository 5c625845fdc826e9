// Registration of one camera against another: register_camera, one overload
// per target description and input form, and
// compute_camera_registration_transform.

#include "marker_configuration/GenerateMarkerConfiguration.h"
#include "module/Docstrings.h"
#include "module/InputRefusal.h"
#include "module/RunTemplates.h"
#include "stereo/StereoSteps.h"

#include <kestrava/algorithms/calibration/CameraCalibrationSettings.h>
#include <kestrava/algorithms/stereo/CameraRegistrationAlgorithm.h>
#include <kestrava/data/SharedImageSet.h>

#include <fmt/format.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <array>
#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using MC = MarkerConfiguration;

/// The overloads of register_camera in the order they are tried.
using RegistrationTargets = TypeList<MC::ChessboardInfo, MC::CharucoBoardInfo, MC::ArucoBoardInfo, MC::CircleBoardInfo,
									 std::vector<MC::AprilTagInfo>, MC::AprilTagBoardInfo, std::vector<MC::STagInfo>,
									 std::string>;

// The docstring of both file-path forms: where the result goes fills the
// first slot, the images the second, the example the third.
const char* const kRegisterCameraDoc = R"doc(
	The algorithm performs registration between two cameras based on two sets of 2D images of marker boards taken by these cameras.
	Both image sets must have a valid camera calibration and show the calibration target. {}

	Parameters:
		{}
		marker_config: specifies parameters for different types of single markers or marker boards. Or a path to a valid xml configuration file.
		calibration_config: parameters used to configure the settings required for calibrating a camera.

	Returns:
		float : the root mean square error of the registration.

	Example:
		.. code-block:: python

			{}
)doc";

// Fills kRegisterCameraDoc's slots in order: result text, image parameter lines, example. Only the
// template passes through doc() and formatting, so braces inside the arguments print unchanged.
std::string registerCameraDoc(const char* result, const char* images, const char* example)
{
	return fmt::format(fmt::runtime(doc(kRegisterCameraDoc)), result, images, example);
}

// Not a format template; it is only passed through doc().
const char* const kComputeTransformDoc = R"doc(
	Runs registration on given points with given calibration.
	The passed arrays need to contain the same number of points for each image.

	Parameters:
		object_points: per view, the points of the target that both cameras saw, in target coordinates.
		image_points1: per view, where the first camera saw those points.
		image_points2: per view, where the second camera saw those points.
		camera_matrix: tuple of the two camera matrices, one per camera, for the respective image points.
		distortion_coeffs: tuple of the two distortion coefficient vectors, one per camera, for the respective image points.
		image_size: tuple of the two image sizes [width, height], one per camera.
		optimize_intrinsics: if True, the camera matrices and distortion coefficients are refined along with the registration (the refined values are not returned).
		calibration_settings: Calibration settings used when ``optimize_intrinsics`` is set to True.

	Returns:
		numpy.ndarray(4, 4) : the transformation from the first camera coordinate system to the second camera coordinate system.
)doc";

/// Checks the inputs, then builds the target's configuration and runs the
/// algorithm made by `make` with it; returns the registration's error.
template <typename T, typename Make>
double registerCameras(const DataList& inputs, const T& target, const CameraCalibrationSettings* settings, Make make)
{
	// Compatibility is checked before the marker configuration is built or the sets are locked, so
	// unsupported inputs fail before either step.
	requireCompatible<CameraRegistrationAlgorithm>(inputs, LogCategory::Stereo, "register_camera");
	MarkerConfiguration configuration = generateMarkerConfiguration(target);
	// the registration is written into the sets' calibration components
	const DataUseLock inUse(DataRequests().write(inputs.items()));
	// `make` runs only once the write lock is held; it is the only step where the two-set and
	// stereo overloads differ.
	CameraRegistrationAlgorithm algorithm = make();
	// When calibration_config is None, the algorithm keeps its own calibrationSettings.
	if (settings)
		algorithm.calibrationSettings = *settings;
	algorithm.markerConfiguration.setValue(configuration);
	runAlgorithm(algorithm);
	// The value is read after the run and returned to Python as the float rmse.
	return algorithm.rmse();
}

// pybind11 tries overloads in registration order, so for each T the two-set form is tried before
// the stereo form. The `withDocstring` flag decides whether this pair carries prose.
template <typename T>
void bindCameraRegistration(py::module_* m, bool withDocstring)
{
	m->def(
		"register_camera",
		[](SharedImageSet* left, SharedImageSet* right, const T& target, const CameraCalibrationSettings* settings) {
			DataList inputs;
			inputs.add(left);
			inputs.add(right);
			// The factory captures `left` and `right` by reference; registerCameras calls it while
			// both are alive.
			return registerCameras(inputs, target, settings, [&] { return CameraRegistrationAlgorithm(left, right); });
		},
		py::arg("img_left"), py::arg("img_right"), py::arg("marker_config"), py::arg("calibration_config") = py::none(),
		withDocstring ? registerCameraDoc(
							"On success, the registration matrix in the ``CameraCalibrationDataComponent`` of each set "
							"is set to the transformation from the first to the second camera coordinate system: "
							"camera 1 gets the identity matrix and camera 2 the inverse matrix of ``registration()``.",
							"img_left: image set of the first camera. Only 8-bit grayscale and RGB images are "
							"supported.\n\timg_right: image set of the second camera, one image per image of the "
							"first camera. Only 8-bit grayscale and RGB images are supported.",
							R"doc(images_sets = [kestrava.io.load(path) for path in (path_to_left_images, path_to_right_images)]
		rmse = kestrava.vision.stereo.register_camera(images_sets[0], images_sets[1], marker_config=path_to_config_file)
		registration = images_sets[1].components.camera_calibration.registration)doc")
								.c_str()
					  : "");
	m->def(
		"register_camera",
		[](StereoSharedImageSet* stereo, const T& target, const CameraCalibrationSettings* settings) {
			// The stereo set is the only item in the DataList, so the lock and the compatibility
			// check cover just that set.
			return registerCameras(DataList{stereo}, target, settings,
								   [&] { return CameraRegistrationAlgorithm(stereo); });
		},
		py::arg("stereo_img_set"), py::arg("marker_config"), py::arg("calibration_config") = py::none(),
		withDocstring ? registerCameraDoc(
							"On success, the registration matrix in the ``StereoCalibrationDataComponent`` is set so "
							"that both map to the system of left camera.",
							"stereo_img_set: stereo image set of the two cameras. Only 8-bit grayscale and RGB images "
							"are supported.",
							R"doc(stereo_img_set = kestrava.io.load(path_to_ksv_file)
		rmse = kestrava.vision.stereo.register_camera(stereo_img_set, marker_config=path_to_config_file)
		registration = stereo_img_set.components.stereo_calibration.left_to_right_registration)doc")
								.c_str()
					  : "");
}

Eigen::Matrix4d computeRegistrationTransform(const std::vector<std::vector<Eigen::Vector3d>>& objectPoints,
											 const std::vector<std::vector<Eigen::Vector2d>>& imagePoints1,
											 const std::vector<std::vector<Eigen::Vector2d>>& imagePoints2,
											 std::array<Eigen::Matrix3d, 2> cameraMatrices,
											 std::array<CameraRegistrationAlgorithm::Matrix5x1, 2> distortions,
											 const std::array<Eigen::Vector2i, 2>& imageSizes, bool optimizeIntrinsics,
											 const CameraCalibrationSettings* settings)
{
	// With settings of None, default-constructed settings are used, so computeTransform always
	// receives a settings object.
	CameraCalibrationSettings used;
	if (settings)
		used = *settings;
	// the copies above take whatever refinement the solve makes
	return withoutInterpreterLock([&] {
		// The solve runs with the interpreter lock released. The lambda touches only C++ values
		// already converted from Python, never Python objects.
		return CameraRegistrationAlgorithm::computeTransform(objectPoints, imagePoints1, imagePoints2, cameraMatrices,
															 distortions, imageSizes, optimizeIntrinsics, used);
	});
}

}    // namespace

// Walks RegistrationTargets in list order. Only std::string, the last type, gets docstrings, so
// the documented pair is registered last and tried last.
void bindCameraRegistration(py::module_& stereo)
{
	forEach(RegistrationTargets{}, [&stereo](auto tag) {
		using T = typename decltype(tag)::type;
		bindCameraRegistration<T>(&stereo, std::is_same_v<T, std::string>);
	});
	// The returned Eigen 4×4 matrix reaches Python as the numpy array the docstring describes.
	// optimize_intrinsics and calibration_settings are optional.
	stereo.def("compute_camera_registration_transform", &computeRegistrationTransform, py::arg("object_points"),
			   py::arg("image_points1"), py::arg("image_points2"), py::arg("camera_matrix"),
			   py::arg("distortion_coeffs"), py::arg("image_size"), py::arg("optimize_intrinsics") = false,
			   py::arg("calibration_settings") = py::none(), doc(kComputeTransformDoc).c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
