// detect_markers and generate_markers: finding a calibration target in an
// image set, and drawing one as images and an SVG sheet; one overload per
// target description each.

#include "classes/ResultRecords.h"
#include "functions/FunctionSteps.h"
#include "marker_configuration/GenerateMarkerConfiguration.h"
#include "module/InputRefusal.h"
#include "module/RunTemplates.h"

#include <kestrava/algorithms/markers/MarkerDetectionAlgorithm.h>
#include <kestrava/algorithms/markers/MarkerGenerationAlgorithm.h>
#include <kestrava/bindings/Dedent.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using MC = MarkerConfiguration;

/// The overloads of detect_markers in the order they are tried.
using DetectionTargets = TypeList<MC::ChessboardInfo, std::vector<MC::ArucoMarkerInfo>, MC::CharucoBoardInfo,
								  MC::ArucoBoardInfo, MC::CircleBoardInfo, std::vector<MC::AprilTagInfo>,
								  MC::AprilTagBoardInfo, std::vector<MC::STagInfo>, std::string>;
/// The overloads of generate_markers in the order they are tried.
using GenerationTargets = TypeList<MC::ChessboardInfo, std::vector<MC::ArucoMarkerInfo>, MC::CharucoBoardInfo,
								   MC::ArucoBoardInfo, std::vector<MC::AprilTagInfo>, MC::AprilTagBoardInfo,
								   std::vector<MC::STagInfo>, MC::CircleBoardInfo, std::string>;

// Docstring for detect_markers; it is attached only to the overload that takes a path, so the text
// appears once among the overloads.
const char* const kDetectMarkersDoc =
	R"doc(
			The algorithm performs detection of calibration markers.
			Takes a single 2D image set showing a camera calibration target as input. Only 8-bit grayscale and RGB images are supported.
			To compute the camera poses, the algorithm requires camera intrinsics of the SharedImageSet, in the form of ``CameraCalibrationDataComponent``.

			Parameters:
				images: input image set.
				marker_configuration: specifies parameters for different types of single markers or marker boards. Or a path to a valid xml configuration file.

			Returns:
				marker detection result class)doc";

// The generation docstring: the SVG texts, and for circle boards the line on
// the circle diameter; the two forms indent their result line apart.
const char* const kGenerateMarkersDoc = R"doc(
			The algorithm generates images{svg} of calibration markers/boards.

			Parameters:
				config: configuration of the marker used
				padding: allows to add a white border around the marker/board from each side (in millimeters).
				dpi: specifies dots per inch for the generated marker/board image.{svg_dpi}
{circle_diameter}				{svg_path}

			Returns:
{result_indent}output image board)doc";

// Builds the generate_markers docstring, or an empty one for overloads that carry none. The SVG
// phrases are always filled in, while withCircleDiameter adds a circle_diameter line before
// output_svg_path and puts four tabs instead of six before the result line.
std::string generationDoc(bool withDocstring, bool withCircleDiameter)
{
	if (!withDocstring)
		return PySDKDevTools::dedent("", true);
	// fmt::runtime is needed because the template is a runtime pointer that fmt cannot check at
	// compile time. Each {name} in it must have a matching fmt::arg, or formatting throws.
	const std::string text = fmt::format(
		fmt::runtime(kGenerateMarkersDoc), fmt::arg("svg", " and SVGs"),
		fmt::arg("svg_dpi", " Not taken into consideration when generating an SVG file."),
		fmt::arg("circle_diameter", withCircleDiameter ? "\t\t\t\tcircle_diameter: circle diameter in centimeters "
														 "(only relevant for circle boards).\n"
													   : ""),
		fmt::arg("svg_path", "output_svg_path: if specified, save the generated marker/board as an SVG."),
		fmt::arg("result_indent", withCircleDiameter ? "\t\t\t\t" : "\t\t\t\t\t\t"));
	return PySDKDevTools::dedent(text, true);
}

// Runs the detection, then copies its outputs into the Python result record. The accessors are
// read only after runAlgorithm, so they reflect this run. Poses are pushed one by one from
// cameraPoses(nullptr).
PyMarkerDetectionResult runDetection(MarkerDetectionAlgorithm& algorithm)
{
	runAlgorithm(algorithm);
	PyMarkerDetectionResult result;
	for (const Eigen::Matrix4d& pose : algorithm.cameraPoses(nullptr))
		result.poses.push_back(pose);
	result.image_points = algorithm.imagePoints();
	result.reprojected_image_points = algorithm.reprojectedImagePoints();
	result.object_points = algorithm.objectPoints();
	return result;
}

template <typename T>
void bindMarkerDetection(py::module_* m, bool withDocstring)
{
	m->def(
		"detect_markers",
		[](SharedImageSet* images, const T& target) {
			// Holds the image set for reading until the lambda returns, which covers both the
			// compatibility check and the run.
			const DataUseLock inUse(images, DataAccess::Read);
			DataList inputs;
			inputs.add(images);
			// Refuses unsupported images before the marker configuration is built, so a wrong
			// image type fails without converting the target.
			requireCompatible<MarkerDetectionAlgorithm>(inputs, LogCategory::Calibration, "detect_markers");
			// Each overload converts its own target type here; for T = std::string this is the
			// path overload.
			const MarkerConfiguration configuration = generateMarkerConfiguration(target);
			MarkerDetectionAlgorithm algorithm(images);
			algorithm.markerConfiguration = configuration;
			return runDetection(algorithm);
		},
		py::arg("images"), py::arg("marker_configuration"),
		PySDKDevTools::dedent(withDocstring ? kDetectMarkersDoc : "", true).c_str());
}

/// Checks the resolution and padding, configures `algorithm` with them and
/// runs it; the drawn images pass to the caller.
SharedImageSet* generateMarkers(MarkerGenerationAlgorithm& algorithm, MarkerConfiguration& configuration, int padding,
								double dpi, const double* circleDiameter, const std::string& svgPath)
{
	// written so that NaN fails it too
	if (!(dpi >= 25.4 && dpi <= 10000))
		throw py::value_error("DPI value must be between 25.4 and 10000.");
	// The cast maps every negative padding to a large unsigned value, so one comparison covers
	// both bounds. With a 32-bit unsigned, -1 becomes 4294967295 and is refused, while 0 and 1000
	// pass.
	if (static_cast<unsigned>(padding) > 1000)
		throw py::value_error("padding value must be between 0 and 1000.");
	algorithm.p_markerConfiguration.setValue(configuration);
	algorithm.p_padding = padding;
	algorithm.p_dpi = dpi;
	// A null pointer leaves the algorithm's own circle diameter in place; only the circle-board
	// and path overloads pass one.
	if (circleDiameter)
		algorithm.p_circleDiameter = *circleDiameter;
	algorithm.p_svgPath = svgPath;
	// release() empties the unique pointer so the set is not destroyed here, and the raw pointer
	// returned carries it to Python.
	return extractReleaseFirstFromAlg<MarkerGenerationAlgorithm, SharedImageSet>(algorithm).release();
}

template <typename T>
void bindMarkerGeneration(py::module_* m, bool withDocstring, bool withCircleDiameter)
{
	// the defaults are those of a fresh algorithm, which lives for this overload only
	const MarkerGenerationAlgorithm fresh;
	const std::string text = generationDoc(withDocstring, withCircleDiameter);
	// The circle_diameter keyword exists only in this branch, so overloads registered through the
	// other branch reject that keyword.
	if (withCircleDiameter)
		m->def(
			"generate_markers",
			[](const T& config, int padding, double dpi, double circleDiameter, const std::string& svgPath) {
				// A new algorithm is built for each call, so no settings carry over between calls.
				MarkerGenerationAlgorithm algorithm;
				MarkerConfiguration configuration = generateMarkerConfiguration(config);
				return generateMarkers(algorithm, configuration, padding, dpi, &circleDiameter, svgPath);
			},
			py::arg("config"), py::kw_only(), py::arg("padding") = fresh.p_padding.value(),
			py::arg("dpi") = fresh.p_dpi.value(), py::arg("circle_diameter") = fresh.p_circleDiameter.value(),
			py::arg("output_svg_path") = "", text.c_str());
	else
		m->def(
			"generate_markers",
			[](const T& config, int padding, double dpi, const std::string& svgPath) {
				MarkerGenerationAlgorithm algorithm;
				MarkerConfiguration configuration = generateMarkerConfiguration(config);
				return generateMarkers(algorithm, configuration, padding, dpi, nullptr, svgPath);
			},
			py::arg("config"), py::kw_only(), py::arg("padding") = fresh.p_padding.value(),
			py::arg("dpi") = fresh.p_dpi.value(), py::arg("output_svg_path") = "", text.c_str());
}

}    // namespace

void bindMarkerDetectionFunctions(py::module_& m)
{
	// Registers one overload per listed type, in list order. pybind11 tries overloads in
	// registration order and uses the first whose arguments convert.
	forEach(DetectionTargets{}, [&m](auto tag) {
		using T = typename decltype(tag)::type;
		bindMarkerDetection<T>(&m, std::is_same_v<T, std::string>);
	});
}

void bindMarkerGenerationFunctions(py::module_& m)
{
	forEach(GenerationTargets{}, [&m](auto tag) {
		using T = typename decltype(tag)::type;
		constexpr bool isPath = std::is_same_v<T, std::string>;
		constexpr bool isSTagList = std::is_same_v<T, std::vector<MC::STagInfo>>;
		// The path overload gets both the docstring and the circle diameter. The STag list gets
		// only the docstring, and the circle board only the diameter.
		bindMarkerGeneration<T>(&m, isPath || isSTagList, isPath || std::is_same_v<T, MC::CircleBoardInfo>);
	});
}

}    // namespace VisionPython
}    // namespace Kestrava
