/*
 * Registers CameraCalibrationResult and MarkerDetectionResult as Python classes that can only be
 * read. Each field is exposed through readOnlyCopy, which defines a getter and no setter. No
 * constructor is bound, so Python cannot create these records itself; it only receives them from
 * C++ functions that return them.
 */
#include "classes/ResultRecords.h"
#include "module/Docstrings.h"
#include "classes/VisionClassRegistration.h"

#include <kestrava/bindings/Dedent.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

/// A read-only property whose getter returns a new copy of the field on
/// every access, so that changing what Python got never changes the record.
template <typename Record, typename Field>
void readOnlyCopy(py::class_<Record>& cls, const char* name, Field Record::*field, const char* text)
{
	// The lambda captures the member pointer by value and returns Field by value, so pybind11
	// converts a fresh copy on each access. For the nested vectors this means a new list of lists
	// each time, so appending to result.image_points[0] changes only that list.
	cls.def_property_readonly(
		name, [field](const Record& record) -> Field { return record.*field; }, doc(text).c_str());
}

// Eleven fields, each with its own docstring; the two intrinsics docstrings refer the reader to
// CameraCalibrationDataComponent.
void bindCameraCalibrationResult(py::module_& m)
{
	using R = PyCameraCalibrationResult;
	py::class_<R> cls(m, "CameraCalibrationResult");
	cls.attr("__doc__") = doc("Holds camera calibration results. Cannot be modified.");
	readOnlyCopy(cls, "intrinsic_matrix", &R::intrinsic_matrix,
				 "The camera intrinsic matrix. Can also be accessed via "
				 ":class:`~kestrava.vision.CameraCalibrationDataComponent`.");
	readOnlyCopy(cls, "distortion_vector", &R::distortion_vector,
				 "The camera distortion parameters [k1, k2, p1, p2, k3]. Can also be accessed via "
				 ":class:`~kestrava.vision.CameraCalibrationDataComponent`.");
	readOnlyCopy(cls, "camera_poses", &R::camera_poses,
				 "Camera poses (from world to camera) for each frame used in the calibration.");
	readOnlyCopy(cls, "image_points", &R::image_points, "Markers detected corner points on the image.");
	readOnlyCopy(cls, "reprojected_image_points", &R::reprojected_image_points,
				 "Marker reprojected corners points on the image.");
	readOnlyCopy(cls, "marker_points", &R::marker_points, "List of the board corner points in 3D.");
	readOnlyCopy(cls, "reprojection_errors", &R::reprojection_errors, "Reprojection errors for all given images.");
	readOnlyCopy(cls, "selected_boards", &R::selected_boards,
				 "Contains the indices of the selected images if ``use_auto_selection`` is ``True``. Otherwise, it "
				 "contains all indices.");
	readOnlyCopy(cls, "mre", &R::mre, "Mean projection errors for calibration.");
	readOnlyCopy(cls, "std_intrinsic", &R::std_intrinsic, "Standard deviation for camera intrinsics parameters.");
	readOnlyCopy(cls, "std_distortion", &R::std_distortion, "Standard deviation for camera distortion.");
}

// Four fields: the per-camera pose and, per image, the object, detected and reprojected points.
void bindMarkerDetectionResult(py::module_& m)
{
	using R = PyMarkerDetectionResult;
	py::class_<R> cls(m, "MarkerDetectionResult");
	cls.attr("__doc__") = doc("Holds results of marker detection. Cannot be modified.");
	readOnlyCopy(cls, "poses", &R::poses, "World to camera transformations for each camera.");
	readOnlyCopy(cls, "object_points", &R::object_points, "object points for each image.");
	readOnlyCopy(cls, "image_points", &R::image_points, "Detected corner points on each image.");
	readOnlyCopy(cls, "reprojected_image_points", &R::reprojected_image_points, "Reprojected detected points.");
}

}    // namespace

// The calibration record is registered first, then the marker-detection record; neither refers to
// the other.
void bindResultRecords(py::module_& m)
{
	bindCameraCalibrationResult(m);
	bindMarkerDetectionResult(m);
}

}    // namespace VisionPython
}    // namespace Kestrava
