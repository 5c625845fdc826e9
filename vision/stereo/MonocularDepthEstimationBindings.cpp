// The monocular_depth submodule: depth estimation methods, the result record
// and estimate_depth.

#include "module/Docstrings.h"
#include "module/InputRefusal.h"
#include "module/ModuleLog.h"
#include "module/RunTemplates.h"
#include "module/Steps.h"

#include <kestrava/algorithms/stereo/MonocularDepthEstimation.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/data/PointCloud.h>
#include <kestrava/data/SharedImageSet.h>

#include <fmt/format.h>

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

/// What estimate_depth hands back.
struct PyMonocularDepthEstimationResult
{
	// Filled from the first unique_ptr image set of the outputs; a shared_ptr lets the Python
	// property hand the same set out on each access.
	std::shared_ptr<SharedImageSet> depth_images;
	// Empty when no clouds were produced. A count that differs from the number of input images
	// only triggers a warning.
	std::vector<std::shared_ptr<PointCloud>> point_clouds;
};

namespace {

// The subtree that configure looks up; if the algorithm's tree has no subtree by this name,
// estimation fails before running.
const char* const kMethodSettings = "Depth Estimation Parameters";
const char* const kNameDoc = "Name of the depth estimation method.";

const char* const kEstimateDepthDoc = R"doc(
	Monocular depth estimation algorithm for producing depth maps from single images.
	The input image set must contain RGB images. When the images carry a camera calibration and export_point_clouds is True, point clouds are generated as well.

	Parameters:
		images: input image set containing RGB images.
		depth_estimation_parameters: parameters of the method to perform depth estimation.
		export_point_clouds: If True and camera calibration is available, generates point clouds from depth maps.

	Returns:
		A class to encapsulate monocular depth estimation result data, including depth images and optionally point clouds.
)doc";

// Only DepthAnything maps to a real name; any other subclass becomes "Unknown", which still
// reaches p_methodName.
std::string methodName(const MonocularDepthEstimation& parameters)
{
	if (dynamic_cast<const MonocularDepthEstimationDepthAnything*>(&parameters))
		return "Depth Anything V2 Small";
	return "Unknown";
}

// The algorithm's current configuration is read into `tree`, the parameter object overwrites the
// method subtree, and the whole tree is written back, so values outside the subtree keep their
// settings.
void configure(MonocularDepthEstimationAlgorithm& algorithm, const MonocularDepthEstimation& parameters)
{
	Properties tree;
	algorithm.configuration(&tree);
	Properties* settings = tree.subProperties(kMethodSettings, false);
	if (!settings)
		throw PySDKDevTools::AlgorithmExecutionError("Depth estimation configuration has no method settings");
	parameters.configuration(settings);
	algorithm.configure(&tree);
}

/// The first image set and every point cloud of the outputs.
PyMonocularDepthEstimationResult takeResults(MonocularDepthEstimationAlgorithm& algorithm)
{
	OwningDataList outputs = algorithm.takeOutput();
	std::vector<std::unique_ptr<SharedImageSet>> sets = outputs.extractAllImages(Data::Any, Data::Undefined);
	if (sets.empty())
	{
		logAccepted(Log::Error, "Monocular depth estimation algorithm did not return any images.");
		throw PySDKDevTools::AlgorithmExecutionError("Algorithm failed to generate depth images");
	}
	// The extra sets are destroyed when `sets` goes out of scope at return.
	if (sets.size() > 1)
		logAccepted(Log::Warning,
					"Monocular depth estimation algorithm returned multiple images, only the first one will be used.");
	PyMonocularDepthEstimationResult result;
	result.depth_images = std::move(sets.front());
	for (auto& cloud : outputs.extractAll<PointCloud>(Data::Any))
		result.point_clouds.emplace_back(std::move(cloud));
	// Guards a null first entry, which the empty check above does not catch.
	if (!result.depth_images)
		throw PySDKDevTools::AlgorithmExecutionError("algorithm failed to generate depth images");
	return result;
}

PyMonocularDepthEstimationResult estimateDepth(SharedImageSet* images,
											   std::shared_ptr<MonocularDepthEstimation> parameters,
											   bool exportPointClouds)
{
	// The read lock is taken before the compatibility check and held through the run and
	// extraction.
	const DataUseLock inUse(images, DataAccess::Read);
	requireCompatible<MonocularDepthEstimationAlgorithm>(DataList{images}, LogCategory::MonocularDepth,
														 "estimate_depth");
	MonocularDepthEstimationAlgorithm algorithm(images);
	// A None argument arrives as a null shared_ptr and is refused here, after the algorithm is
	// built but before it is configured or run.
	if (!parameters)
		throw py::value_error("Invalid parameters for monocular depth estimation");
	algorithm.p_exportPointClouds = exportPointClouds;
	algorithm.p_methodName = methodName(*parameters);
	configure(algorithm, *parameters);
	logConfiguration(algorithm, "Depth estimation configuration:");

	runAlgorithm(algorithm);
	PyMonocularDepthEstimationResult result = takeResults(algorithm);
	// Size mismatches only warn. Example: five inputs and four depth images log "[4] vs [5]" and
	// still return the result.
	if (result.depth_images->size() != images->size())
		logAccepted(Log::Warning, fmt::format("Mismatch: result depth images [{}] vs input images [{}]",
											  result.depth_images->size(), images->size()));
	if (!result.point_clouds.empty() && static_cast<int>(result.point_clouds.size()) != images->size())
		logAccepted(Log::Warning, fmt::format("Mismatch: result point cloud [{}] vs input images [{}]",
											  result.point_clouds.size(), images->size()));
	return result;
}

}    // namespace

void bindMonocularDepthEstimationMethods(py::module_& m)
{
	py::module_ depth = m.def_submodule("monocular_depth");
	depth.attr("__doc__") = doc("Provides tools for monocular depth estimation from single images, producing depth "
								"maps and optionally point clouds.");

	// The shared_ptr holder lets parameter objects pass as shared_ptr into estimateDepth and lets
	// a default instance be cast for the argument default.
	py::class_<MonocularDepthEstimation, std::shared_ptr<MonocularDepthEstimation>> base(depth,
																						 "MonocularDepthEstimation");
	base.attr("__doc__") = doc("Base class for monocular depth estimation algorithms.");
	base.def_property_readonly(
		"name", [](const MonocularDepthEstimation& self) { return self.name(); }, doc(kNameDoc).c_str());

	using DepthAnything = MonocularDepthEstimationDepthAnything;
	py::class_<DepthAnything, MonocularDepthEstimation, std::shared_ptr<DepthAnything>> depthAnything(
		depth, "DepthAnythingParameters");
	depthAnything.def(py::init([] { return std::make_shared<DepthAnything>(); }),
					  doc("Depth Anything V2 Small is a state-of-the-art monocular depth estimation model that "
						  "provides high-quality depth maps from single images.")
						  .c_str());
	depthAnything.def_property_readonly(
		"name", [](const DepthAnything& self) { return self.name(); }, doc(kNameDoc).c_str());
	depthAnything.def("__repr__", [](const DepthAnything&) {
		return std::string("kestrava.vision.monocular_depth.DepthAnythingParameters()");
	});

	using R = PyMonocularDepthEstimationResult;
	// No constructor is bound, so Python only gets this class from estimate_depth.
	py::class_<R> result(depth, "MonocularDepthEstimationResult");
	result.def_property_readonly(
		"depth_images", [](const R& r) { return r.depth_images; }, doc("Estimated depth images.").c_str());
	result.def_property_readonly(
		"point_clouds", [](const R& r) { return r.point_clouds; },
		doc("Generated point clouds, if export_point_clouds is True and camera calibration is available.").c_str());

	// The default parameters object is created once at binding and shared by every call that omits
	// it. images and the parameters may be positional; export_point_clouds is keyword-only.
	depth.def("estimate_depth", &estimateDepth, py::arg("images"),
			  py::arg("depth_estimation_parameters") = py::cast(std::make_shared<DepthAnything>()), py::kw_only(),
			  py::arg("export_point_clouds") = true, doc(kEstimateDepthDoc).c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
