/*
 * Exposes the camera calibration data component and the calibration settings to Python through
 * pybind11. The data component gets a default constructor and one parameter property per stored
 * field, and is registered under the data-component name "camera_calibration". The settings class
 * gets a keyword-only constructor whose defaults mostly come from a default-constructed settings
 * object. It also gets read/write properties that reuse the same twelve docstrings as the
 * constructor's parameter list. The fix-radial flags travel as a RadialFlags value, whose custom
 * caster refuses text and byte sequences and then hands over to the standard three-element array
 * conversion.
 */
#include "classes/VisionClassRegistration.h"
#include "module/CheckedIntegers.h"
#include "module/ParameterProperty.h"
#include "module/Docstrings.h"

#include <kestrava/algorithms/calibration/CameraCalibrationSettings.h>
#include <kestrava/bindings/Dedent.h>
#include <kestrava/bindings/RegisterDataComponent.h>
#include <kestrava/algorithms/camera/CameraCalibrationDataComponent.h>

#include <fmt/format.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <array>
#include <string>
#include <tuple>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {
namespace {
/// The three fix-radial flags as Python passes them: a sequence of exactly
/// three booleans, never a str or bytes (whose items would otherwise pass as
/// characters or as integers).
struct RadialFlags
{
	// Copied index for index into the settings' fixRadialDistortion, so element 0 pairs with k1 in
	// the documented [k1, k2, k3] order.
	std::array<bool, 3> k;
};
}    // namespace
}    // namespace VisionPython
}    // namespace Kestrava

namespace pybind11 {
namespace detail {
// This specialisation lets RadialFlags appear directly as a bound argument without registering it
// as a Python class.
template <>
struct type_caster<Kestrava::VisionPython::RadialFlags>
{
	using Flags = std::array<bool, 3>;
	// Reuses the array caster's name, so signatures and docstrings describe the parameter exactly
	// as a three-element bool array.
	PYBIND11_TYPE_CASTER(Kestrava::VisionPython::RadialFlags, make_caster<Flags>::name);

	// Returning false rather than throwing lets pybind11 try other overloads or raise its usual
	// TypeError for the call.
	bool load(handle src, bool convert)
	{
		// The refusal comes before any element is examined, so "yes" or bytearray(3) fails even
		// though each has exactly three items.
		if (isinstance<str>(src) || isinstance<bytes>(src) || PyByteArray_Check(src.ptr()))
			return false;
		// The array caster checks the length and each element: a sequence not of length 3, or with
		// an item that does not load as bool under the current convert flag, fails here.
		make_caster<Flags> flags;
		if (!flags.load(src, convert))
			return false;
		// Moves the loaded array into the caster's value, which pybind11 then passes to the bound
		// function.
		value.k = cast_op<Flags&&>(std::move(flags));
		return true;
	}
	// This is needed at binding time as well, because the constructor's default
	// RadialFlags{{false, false, false}} is converted to a Python object when that argument is
	// declared.
	static handle cast(const Kestrava::VisionPython::RadialFlags& src, return_value_policy policy, handle parent)
	{
		return make_caster<Flags>::cast(src.k, policy, parent);
	}
};

}    // namespace detail
}    // namespace pybind11

namespace Kestrava {
namespace VisionPython {

// The Python class derives from DataComponentBase, which pybind11 requires to be bound before this
// call.
void bindCameraCalibrationDataComponent(py::module_& m)
{
	using C = CameraCalibrationDataComponent;
	py::class_<C, DataComponentBase> cls(m, "CameraCalibrationDataComponent");
	cls.attr("__doc__") = doc("A data component storing the intrinsic calibration of a pinhole camera.");
	cls.def(py::init<>());
	defParameter(cls, "image_size", &C::imageSize, doc("Image size [Width, Height]."));
	defParameter(cls, "intrinsic_matrix", &C::K, doc("Camera intrinsic calibration matrix."));
	defParameter(cls, "distortion", &C::distortion,
					  doc("Distortion coefficients for the distortion model in OpenCV "
						  "``<https://docs.opencv.org/4.x/dc/dbb/tutorial_py_calibration.html>``  [k1, k2, p1, p2, k3]."));
	defParameter(cls, "registration", &C::registration,
					  doc("Transformation matrix from the camera to the world coordinate system."));
	defParameter(cls, "mre", &C::mre, doc("mean reprojection errors."));
	defParameter(cls, "stdK", &C::stdK,
					  doc("Standard deviations estimated for intrinsic parameters fx, fy, cx and cy."));
	defParameter(cls, "stdDistortion", &C::stdDistortion,
					  doc("standard deviations estimated for camera distortion k1, k2, p1, p2, k3."));
	// Registration happens after every property is defined, under the name "camera_calibration".
	PySDKDevTools::registerDataComponent<C>("camera_calibration");
}

// The Python class derives from Configurable, which must already be bound.
void bindCameraCalibrationSettings(py::module_& m)
{
	using S = CameraCalibrationSettings;
	py::class_<S, Configurable> cls(m, "CameraCalibrationSettings");

	// property docstrings, in the order of the constructor's arguments
	const std::array<std::string, 12> docs = {
		doc("The lens model to use for calibration."),
		doc("Specifies whether the principal point should remain unchanged during the calibration (stays in the image "
			"center if no initial intrinsics provided)."),
		doc("The ratio fx/fy stays the same as in the initial intrinsics."),
		doc("Radial distortion coefficients [k1, k2, k3] are set to zero and stay zero if this is enabled."),
		doc("Specifies which radial distortion coefficients [k1, k2, k3] should remain unchanged during calibration."),
		doc("If True, tangential distortion coefficients [p1, p2] are set to zero and remain unchanged."),
		doc("If True, recalibration is performed using images with a mean reprojection error below the threshold "
			"specified by reprojection_error_threshold."),
		doc("Enforces that both cameras have the same focal length in x and y directions during stereo calibration."),
		doc("If True, a subset of images will be automatically selected, instead of using all images."),
		doc("Maximum reprojection error for inliers used in recalibration when ``recalibrate_with_inliers`` is "
			"enabled."),
		doc("The minimum number of detected points required per image for calibration."),
		doc("Maximum number of images to select when automatic selection (``use_auto_selection``) is enabled."),
	};
	// Placeholders {0} to {11} are filled from docs by position. Adding a setting therefore means
	// extending the array, this parameter list and the argument pack together.
	const std::string initDoc = fmt::format(doc(R"doc(
		Specifies parameters for camera calibration.

		Parameters:
			lens_model: {0}
			fix_principal_point: {1}
			fix_aspect_ratio: {2}
			zero_radial_distortion: {3}
			fix_radial_distortion: {4}
			zero_tangential_distortion: {5}
			recalibrate_with_inliers: {6}
			stereo_same_focal_length: {7}
			use_auto_selection: {8}
			reprojection_error_threshold: {9}
			min_detections: {10}
			max_selection: {11}
	)doc"),
											docs[0], docs[1], docs[2], docs[3], docs[4], docs[5], docs[6], docs[7],
											docs[8], docs[9], docs[10], docs[11]);

	// Reading the keyword defaults from a default-constructed S keeps the Python defaults equal to
	// S's own initial values.
	const S defaults;
	// All arguments are keyword-only. Two defaults are fixed here rather than read from defaults:
	// the lens model is S::STANDARD and the radial flags are all false. lensModel and
	// fixRadialDistortion are assigned directly, while every other value goes through S's setters.
	cls.def(py::init([](S::LensModel lensModel, bool fixPrincipalPoint, bool fixAspectRatio, bool zeroRadialDistortion,
						const RadialFlags& fixRadialDistortion, bool zeroTangentialDistortion,
						bool recalibrateWithInliers, bool stereoSameFocalLength, bool useAutoSelection,
						double reprojectionErrorThreshold, Checked<int> minDetections, Checked<int> maxSelection) {
				S settings;
				settings.lensModel = lensModel;
				settings.setFixPrincipalPoint(fixPrincipalPoint);
				settings.setFixAspectRatio(fixAspectRatio);
				settings.setZeroRadialDistortion(zeroRadialDistortion);
				for (size_t k = 0; k < 3; ++k)
					settings.fixRadialDistortion[k] = fixRadialDistortion.k[k];
				settings.setZeroTangentialDistortion(zeroTangentialDistortion);
				settings.setRecalibrateWithInliers(recalibrateWithInliers);
				settings.setStereoSameFocalLength(stereoSameFocalLength);
				settings.setUseAutoSelection(useAutoSelection);
				settings.setReprojectionErrorThreshold(reprojectionErrorThreshold);
				settings.setMinDetections(minDetections);
				settings.setMaxSelection(maxSelection);
				// pybind11 takes ownership of the raw pointer returned from the factory and stores
				// it in the instance's holder.
				return new S(std::move(settings));
			}),
			py::kw_only(), py::arg("lens_model") = S::STANDARD,
			py::arg("fix_principal_point") = defaults.fixPrincipalPoint(),
			py::arg("fix_aspect_ratio") = defaults.fixAspectRatio(),
			py::arg("zero_radial_distortion") = defaults.zeroRadialDistortion(),
			py::arg("fix_radial_distortion") = RadialFlags{{false, false, false}},
			py::arg("zero_tangential_distortion") = defaults.zeroTangentialDistortion(),
			py::arg("recalibrate_with_inliers") = defaults.recalibrateWithInliers(),
			py::arg("stereo_same_focal_length") = defaults.stereoSameFocalLength(),
			py::arg("use_auto_selection") = defaults.useAutoSelection(),
			py::arg("reprojection_error_threshold") = defaults.reprojectionErrorThreshold(),
			py::arg("min_detections") = defaults.minDetections(), py::arg("max_selection") = defaults.maxSelection(),
			initDoc.c_str());

	// lensModel is a plain field, so lambdas provide the getter and setter. S::LensModel needs its
	// own pybind11 enum binding for this conversion to work.
	cls.def_property(
		"lens_model", [](const S& s) { return s.lensModel; }, [](S& s, S::LensModel model) { s.lensModel = model; },
		docs[0].c_str());
	cls.def_property("fix_principal_point", &S::fixPrincipalPoint, &S::setFixPrincipalPoint, docs[1].c_str());
	cls.def_property("fix_aspect_ratio", &S::fixAspectRatio, &S::setFixAspectRatio, docs[2].c_str());
	cls.def_property("zero_radial_distortion", &S::zeroRadialDistortion, &S::setZeroRadialDistortion,
					 docs[3].c_str());
	// The getter returns a 3-tuple, while the setter takes RadialFlags. Assignment therefore
	// accepts any three-boolean sequence except str, bytes or bytearray.
	cls.def_property(
		"fix_radial_distortion",
		[](const S& s) {
			return std::make_tuple(s.fixRadialDistortion[0], s.fixRadialDistortion[1], s.fixRadialDistortion[2]);
		},
		[](S& s, const RadialFlags& flags) {
			for (size_t k = 0; k < 3; ++k)
				s.fixRadialDistortion[k] = flags.k[k];
		},
		docs[4].c_str());
	cls.def_property("zero_tangential_distortion", &S::zeroTangentialDistortion, &S::setZeroTangentialDistortion,
					 docs[5].c_str());
	cls.def_property("recalibrate_with_inliers", &S::recalibrateWithInliers, &S::setRecalibrateWithInliers,
					 docs[6].c_str());
	cls.def_property("stereo_same_focal_length", &S::stereoSameFocalLength, &S::setStereoSameFocalLength,
					 docs[7].c_str());
	cls.def_property("use_auto_selection", &S::useAutoSelection, &S::setUseAutoSelection, docs[8].c_str());
	cls.def_property("reprojection_error_threshold", &S::reprojectionErrorThreshold,
					 &S::setReprojectionErrorThreshold, docs[9].c_str());
	// Only the setter is wrapped: the lambda makes incoming Python values go through the
	// Checked<int> conversion, as in the constructor, before setMinDetections sees them.
	cls.def_property(
		"min_detections", &S::minDetections, [](S& s, Checked<int> count) { s.setMinDetections(count); },
		docs[10].c_str());
	// Same wrapping as min_detections, so max_selection is checked the same way on assignment and
	// in the constructor.
	cls.def_property(
		"max_selection", &S::maxSelection, [](S& s, Checked<int> count) { s.setMaxSelection(count); },
		docs[11].c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
