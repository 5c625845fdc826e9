// The marker_configuration submodule: the marker and board descriptions, their
// detector parameters and enumerations, then the file functions.
//
// Every class and enumeration object is created before any member is defined,
// so that signatures name the Python classes rather than C++ types.

#include "marker_configuration/ArucoDictionary.h"
#include "marker_configuration/MarkerFileBindings.h"
#include "module/CheckedIntegers.h"
#include "module/Steps.h"

#include <kestrava/algorithms/markers/MarkerConfiguration.h>
#include <kestrava/bindings/Dedent.h>

#include <kestrava/bindings/EigenArguments.h>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using MC = MarkerConfiguration;

/// The `dictionary` property: an ArucoDictionary member over a plain int.
template <typename Class>
void defDictionaryProperty(py::class_<Class>& cls)
{
	// Reading casts the stored int to the enumeration, and writing stores the member's number. For
	// example, a stored 10 reads as ArucoDictionary.DICT_6X6_250, and assigning
	// DICT_ARUCO_ORIGINAL stores 16. The numbers in PyArucoDictionary must therefore match the
	// ones the descriptions store for each dictionary.
	cls.def_property(
		"dictionary", [](const Class& self) { return static_cast<PyArucoDictionary>(self.dictionary); },
		[](Class& self, PyArucoDictionary value) { self.dictionary = static_cast<int>(value); });
}

void defineDetectorParameters(py::class_<MC::DetectorParameters>& cls)
{
	using P = MC::DetectorParameters;
	// Only the default constructor is exposed, so Python code builds an instance and then sets the
	// fields below one at a time.
	cls.def(py::init<>());
	defField(cls, "adaptive_thresh_win_size_min", &P::adaptiveThreshWinSizeMin);
	defField(cls, "adaptive_thresh_win_size_max", &P::adaptiveThreshWinSizeMax);
	defField(cls, "adaptive_thresh_win_size_step", &P::adaptiveThreshWinSizeStep);
	defField(cls, "adaptive_thresh_constant", &P::adaptiveThreshConstant);
	defField(cls, "min_marker_perimeter_rate", &P::minMarkerPerimeterRate);
	defField(cls, "max_marker_perimeter_rate", &P::maxMarkerPerimeterRate);
	defField(cls, "polygonal_approx_accuracy_rate", &P::polygonalApproxAccuracyRate);
	defField(cls, "min_corner_distance_rate", &P::minCornerDistanceRate);
	defField(cls, "min_distance_to_border", &P::minDistanceToBorder);
	defField(cls, "min_marker_distance_rate", &P::minMarkerDistanceRate);
	defField(cls, "corner_refinement_method", &P::cornerRefinementMethod);
	defField(cls, "corner_refinement_win_size", &P::cornerRefinementWinSize);
	defField(cls, "corner_refinement_max_iterations", &P::cornerRefinementMaxIterations);
	defField(cls, "corner_refinement_min_accuracy", &P::cornerRefinementMinAccuracy);
	defField(cls, "marker_border_bits", &P::markerBorderBits);
	defField(cls, "perspective_remove_pixel_per_cell", &P::perspectiveRemovePixelPerCell);
	defField(cls, "perspective_remove_ignored_margin_per_cell", &P::perspectiveRemoveIgnoredMarginPerCell);
	defField(cls, "max_erroneous_bits_in_border_rate", &P::maxErroneousBitsInBorderRate);
	defField(cls, "min_otsu_std_dev", &P::minOtsuStdDev);
	defField(cls, "error_correction_rate", &P::errorCorrectionRate);
}

void defineCircleBoardDetectorParameters(py::class_<MC::CircleBoardDetectorParameters>& cls)
{
	using P = MC::CircleBoardDetectorParameters;
	cls.def(py::init<>());
	defField(cls, "threshold_step", &P::thresholdStep);
	defField(cls, "min_threshold", &P::minThreshold);
	defField(cls, "max_threshold", &P::maxThreshold);
	defField(cls, "min_repeatability", &P::minRepeatability);
	defField(cls, "min_dist_between_blobs", &P::minDistBetweenBlobs);
	defField(cls, "filter_by_color", &P::filterByColor);
	defField(cls, "blob_color", &P::blobColor);
	defField(cls, "filterByArea", &P::filterByArea);
	defField(cls, "min_area", &P::minArea);
	defField(cls, "max_area", &P::maxArea);
	defField(cls, "filter_by_circularity", &P::filterByCircularity);
	defField(cls, "min_circularity", &P::minCircularity);
	defField(cls, "max_circularity", &P::maxCircularity);
	defField(cls, "filter_by_inertia", &P::filterByInertia);
	defField(cls, "min_inertia_ratio", &P::minInertiaRatio);
	defField(cls, "max_inertia_ratio", &P::maxInertiaRatio);
	defField(cls, "filter_by_convexity", &P::filterByConvexity);
	defField(cls, "min_convexity", &P::minConvexity);
	defField(cls, "max_convexity", &P::maxConvexity);
}

void defineArucoMarkerInfo(py::class_<MC::ArucoMarkerInfo>& cls)
{
	using I = MC::ArucoMarkerInfo;
	cls.def(py::init<>());
	defField(cls, "id", &I::id);
	// The dictionary goes through defDictionaryProperty, so Python sees an ArucoDictionary member
	// rather than the plain int held in the struct.
	defDictionaryProperty(cls);
	cls.def_readwrite("size", &I::size)
		.def_readwrite("transform", &I::transform)
		.def_readwrite("detectorParams", &I::detectorParameters);
}

void defineArucoBoardInfo(py::class_<MC::ArucoBoardInfo>& cls)
{
	using I = MC::ArucoBoardInfo;
	cls.def(py::init<>());
	defField(cls, "grid_size", &I::gridSize);
	cls.def_readwrite("cell_size", &I::cellSize).def_readwrite("marker_separation", &I::markerSeparation);
	defDictionaryProperty(cls);
	defField(cls, "starting_marker", &I::startingMarker);
	// requested_markers is bound as a method, not as a property, so Python must call it;
	// CharucoBoardInfo binds it the same way.
	cls.def_readwrite("detector_params", &I::detectorParameters).def("requested_markers", &I::requestedMarkers);
}

void defineCharucoBoardInfo(py::class_<MC::CharucoBoardInfo>& cls)
{
	using I = MC::CharucoBoardInfo;
	cls.def(py::init<>());
	defField(cls, "grid_size", &I::gridSize);
	cls.def_readwrite("cell_size", &I::cellSize).def_readwrite("marker_size", &I::markerSize);
	defDictionaryProperty(cls);
	defField(cls, "starting_marker", &I::startingMarker);
	defField(cls, "min_adjacent_markers", &I::minAdjacentMarkers);
	cls.def_readwrite("detector_params", &I::detectorParameters).def("requested_markers", &I::requestedMarkers);
}

void defineChessboardInfo(py::class_<MC::ChessboardInfo>& cls)
{
	using I = MC::ChessboardInfo;
	// ChessboardInfo exposes no detector parameters, only the grid, the cell size and the
	// refinement window.
	cls.def(py::init<>());
	defField(cls, "grid_size", &I::gridSize);
	defField(cls, "cell_size", &I::cellSize);
	defField(cls, "corner_refinement_win_size", &I::cornerRefinementWinSize);
}

void defineCircleBoardInfo(py::class_<MC::CircleBoardInfo>& cls)
{
	using I = MC::CircleBoardInfo;
	cls.def(py::init<>());
	defField(cls, "grid_size", &I::gridSize);
	cls.def_readwrite("circle_spacing", &I::circleSpacing)
		.def_readwrite("diameter", &I::symmetricGrid)
		.def_readwrite("detector_params", &I::detectorParameters);
}

void defineAprilTagInfo(py::class_<MC::AprilTagInfo>& cls)
{
	using I = MC::AprilTagInfo;
	cls.def(py::init<>());
	defField(cls, "transformation", &I::transformation);
	defField(cls, "id", &I::id);
	cls.def_readwrite("family", &I::family).def_readwrite("marker_size", &I::markerSize);
}

void defineAprilTagBoardInfo(py::class_<MC::AprilTagBoardInfo>& cls)
{
	using I = MC::AprilTagBoardInfo;
	cls.def(py::init<>());
	defField(cls, "grid_size", &I::gridSize);
	cls.def_readwrite("marker_size", &I::markerSize)
		.def_readwrite("marker_separation", &I::markerSeparation)
		.def_readwrite("family", &I::family);
}

void defineSTagInfo(py::class_<MC::STagInfo>& cls)
{
	using I = MC::STagInfo;
	cls.def(py::init<>());
	defField(cls, "transformation", &I::transformation);
	defField(cls, "id", &I::id);
	cls.def_readwrite("diameter", &I::diameter).def_readwrite("library_hd", &I::libraryHD);
}

void addCornerRefineMethods(py::enum_<MC::DetectorParameters::CornerRefineMethod>& e)
{
	using M = MC::DetectorParameters::CornerRefineMethod;
	// The Python names are the C++ enumerator names. Because the enumeration was created with
	// DetectorParameters as its scope, Python reaches them as
	// DetectorParameters.CornerRefineMethod.SUBPIXEL and so on.
	e.value("APRIL_TAG", M::APRIL_TAG).value("CONTOUR", M::CONTOUR).value("NONE", M::NONE).value("SUBPIXEL",
																								   M::SUBPIXEL);
}

void addArucoDictionaries(py::enum_<PyArucoDictionary>& e)
{
	using D = PyArucoDictionary;
	// Seventeen members are added, in the numeric order of PyArucoDictionary. A dictionary number
	// outside 0 to 16 stored in a description has no named member on the Python side.
	e.value("DICT_4X4_50", D::DICT_4X4_50)
		.value("DICT_4X4_100", D::DICT_4X4_100)
		.value("DICT_4X4_250", D::DICT_4X4_250)
		.value("DICT_4X4_1000", D::DICT_4X4_1000)
		.value("DICT_5X5_50", D::DICT_5X5_50)
		.value("DICT_5X5_100", D::DICT_5X5_100)
		.value("DICT_5X5_250", D::DICT_5X5_250)
		.value("DICT_5X5_1000", D::DICT_5X5_1000)
		.value("DICT_6X6_50", D::DICT_6X6_50)
		.value("DICT_6X6_100", D::DICT_6X6_100)
		.value("DICT_6X6_250", D::DICT_6X6_250)
		.value("DICT_6X6_1000", D::DICT_6X6_1000)
		.value("DICT_7X7_50", D::DICT_7X7_50)
		.value("DICT_7X7_100", D::DICT_7X7_100)
		.value("DICT_7X7_250", D::DICT_7X7_250)
		.value("DICT_7X7_1000", D::DICT_7X7_1000)
		.value("DICT_ARUCO_ORIGINAL", D::DICT_ARUCO_ORIGINAL);
}

void addAprilTagFamilies(py::enum_<MC::AprilTagFamily>& e)
{
	using F = MC::AprilTagFamily;
	// The Python names come from aprilTagFamilyName, so changing that function renames these
	// members. Only the nine families listed here are exposed.
	for (F f : {F::Tag16h5, F::Tag25h9, F::Tag36h10, F::Tag36h11, F::TagCircle21h7, F::TagCircle49h12,
				F::TagCustom48h12, F::TagStandard41h12, F::TagStandard52h13})
		e.value(aprilTagFamilyName(f), f);
}

void addHDs(py::enum_<MC::STagInfo::HD>& e)
{
	using H = MC::STagInfo::HD;
	// HD was created inside STagInfo, so Python names these STagInfo.HD.HD11 through
	// STagInfo.HD.HD23.
	e.value("HD11", H::HD11)
		.value("HD13", H::HD13)
		.value("HD15", H::HD15)
		.value("HD17", H::HD17)
		.value("HD19", H::HD19)
		.value("HD21", H::HD21)
		.value("HD23", H::HD23);
}

}    // namespace

// The submodule is built in four fixed steps. bindMarkerFiles runs last because the save_marker
// overloads take, and load_marker returns, the description classes, and those must already be
// registered when the functions are defined.
void bindMarkerConfiguration(py::module_& m)
{
	// Every class, enumeration and file function lives in this submodule, not in m itself.
	py::module_ sub = m.def_submodule("marker_configuration");
	sub.attr("__doc__") =
		PySDKDevTools::dedent("Specifies parameters for different types of single markers or marker boards.", true);

	// 1. the class and enumeration objects
	py::class_<MC::DetectorParameters> detectorParameters(sub, "DetectorParameters");
	py::class_<MC::ArucoMarkerInfo> arucoMarkerInfo(sub, "ArucoMarkerInfo");
	py::class_<MC::ArucoBoardInfo> arucoBoardInfo(sub, "ArucoBoardInfo");
	py::class_<MC::CharucoBoardInfo> charucoBoardInfo(sub, "CharucoBoardInfo");
	py::class_<MC::ChessboardInfo> chessboardInfo(sub, "ChessboardInfo");
	py::class_<MC::CircleBoardInfo> circleBoardInfo(sub, "CircleBoardInfo");
	py::class_<MC::AprilTagInfo> aprilTagInfo(sub, "AprilTagInfo");
	py::class_<MC::AprilTagBoardInfo> aprilTagBoardInfo(sub, "AprilTagBoardInfo");
	py::class_<MC::STagInfo> sTagInfo(sub, "STagInfo");
	// HD and CornerRefineMethod are given a class object as their scope, so they become nested
	// attributes rather than module-level names. Their parent classes must therefore be created
	// first.
	py::enum_<MC::STagInfo::HD> hd(sTagInfo, "HD");
	py::class_<MC::CircleBoardDetectorParameters> circleBoardDetectorParameters(sub,
																				"CircleBoardDetectorParameters");
	py::enum_<MC::DetectorParameters::CornerRefineMethod> cornerRefineMethod(detectorParameters,
																			 "CornerRefineMethod");
	// ArucoDictionary wraps PyArucoDictionary rather than a host type, because the descriptions
	// hold the dictionary as an int that defDictionaryProperty converts.
	py::enum_<PyArucoDictionary> arucoDictionary(sub, "ArucoDictionary");
	py::enum_<MC::AprilTagFamily> aprilTagFamily(sub, "AprilTagFamily");

	// 2. the members, class by class
	defineDetectorParameters(detectorParameters);
	defineArucoMarkerInfo(arucoMarkerInfo);
	defineArucoBoardInfo(arucoBoardInfo);
	defineCharucoBoardInfo(charucoBoardInfo);
	defineChessboardInfo(chessboardInfo);
	defineCircleBoardInfo(circleBoardInfo);
	defineAprilTagInfo(aprilTagInfo);
	defineAprilTagBoardInfo(aprilTagBoardInfo);
	defineSTagInfo(sTagInfo);
	// CircleBoardDetectorParameters gets its fields only after CircleBoardInfo. The
	// detector_params signature of CircleBoardInfo can still name it, because its class object
	// already exists from step 1.
	defineCircleBoardDetectorParameters(circleBoardDetectorParameters);

	// 3. the enumeration members
	addCornerRefineMethods(cornerRefineMethod);
	addArucoDictionaries(arucoDictionary);
	addAprilTagFamilies(aprilTagFamily);
	// Enumeration members can come after the fields that use these enumerations, because those
	// bindings need only the registered type, not its values.
	addHDs(hd);

	// 4. the file functions
	bindMarkerFiles(sub);
}

}    // namespace VisionPython
}    // namespace Kestrava
