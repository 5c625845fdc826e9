// The point_cloud_filtering submodule: nineteen filters, one per mode of the
// host PointCloudFilteringAlgorithm, all run by one driver. A filter's own
// parameters go to its setters unchecked; the host setters refuse values
// outside their range (std::invalid_argument, a ValueError in Python) before
// any cloud is touched.

#include "module/RunTemplates.h"
#include "module/Steps.h"
#include "point_cloud_filtering/PointCloudFilteringDocstrings.h"

#include <kestrava/algorithms/filtering/PointCloudFilteringAlgorithm.h>
#include <kestrava/bindings/Dedent.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/data/PointCloud.h>

#include <fmt/format.h>
#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using Filter = PointCloudFilteringAlgorithm;
using Clouds = std::vector<PointCloud*>;

/// Runs one filter over `clouds`: the checks, the host run with the status
/// rule, and in copy mode the new clouds, released to the caller in host
/// order. `setParameters` hands the mode's parameters to the algorithm.
template <typename SetParameters>
std::vector<PointCloud*> runFilter(const Clouds& clouds, bool useGpu, bool inPlace, Filter::FilteringMode mode,
								   const SetParameters& setParameters)
{
	// An empty list is refused before any lock is taken or any algorithm is built, so the host
	// never runs on zero clouds.
	if (clouds.empty())
		throw py::value_error("Empty list is not supported");
	// In-place runs overwrite the inputs and ask for write access; copy runs only read them. The
	// lock is held until the function returns, covering the run and the output extraction.
	const DataUseLock inUse(inPlace ? DataRequests().write(clouds) : DataRequests().read(clouds));
	{
		// createCompatible gets a throwaway DataList of the same clouds, in the same order. A
		// false answer becomes a ValueError while nothing has been changed yet.
		DataList inputs;
		for (PointCloud* cloud : clouds)
			inputs.add(cloud);
		if (!Filter::createCompatible(inputs, nullptr))
			throw py::value_error("Algorithm does not support input data");
	}
	// The mode, GPU flag and copy flag are set before `setParameters`, so every mode setter runs
	// on an algorithm whose mode is already chosen, and all of it happens before runAlgorithm.
	Filter algorithm(clouds);
	algorithm.setMode(mode);
	algorithm.setUseGPU(useGpu);
	// This is the inverse of `in_place`: True makes the host write into the given clouds, False
	// makes it build new ones.
	algorithm.setCreateNewPointCloud(!inPlace);
	setParameters(algorithm);
	runAlgorithm(algorithm);
	// In-place results live in the caller's clouds, so Python receives an empty list, as the
	// Returns block states.
	if (inPlace)
		return {};

	// takeOutput moves the outputs into this function; extractAll then hands each point cloud out
	// as its own unique_ptr.
	OwningDataList outputs = algorithm.takeOutput();
	std::vector<std::unique_ptr<PointCloud>> filtered = outputs.extractAll<PointCloud>(Data::Any);
	// In copy mode, an output without clouds is an execution error rather than an empty list. So
	// an empty result from runFilter only ever means in-place.
	if (filtered.empty())
		throw PySDKDevTools::AlgorithmExecutionError("Algorithm output could not be extracted");
	std::vector<PointCloud*> result;
	result.reserve(filtered.size());
	// release() drops the unique_ptr ownership so the clouds outlive this function; they leave as
	// raw pointers in the order extractAll yielded them.
	for (std::unique_ptr<PointCloud>& cloud : filtered)
		result.push_back(cloud.release());
	return result;
}

/// Registers one filter: `point_clouds`, then keyword-only `use_gpu`,
/// `in_place` and the mode's parameters (`modeArgs`, in the order `set`
/// takes them after the algorithm).
template <typename... Params, typename Set, typename... ModeArgs>
void defFilter(py::module_& sub, const char* name, Filter::FilteringMode mode, const char* docTemplate, Set set,
			   ModeArgs... modeArgs)
{
	// The template's {0} and {1} receive the shared Parameters and Returns blocks. fmt::runtime is
	// needed because docTemplate is a runtime pointer, so a malformed template throws while the
	// module binds, not at compile time.
	const std::string doc = PySDKDevTools::dedent(
		fmt::format(fmt::runtime(docTemplate), FilteringDocs::kParametersBlock, FilteringDocs::kReturnsBlock), true);
	// The Python signature is `point_clouds`, then keyword-only `use_gpu` and `in_place`, then
	// `modeArgs`. `modeArgs` must match `Params` in count and order, and `Params` must match the
	// parameters of `set` after the algorithm.
	sub.def(
		name,
		[mode, set](const Clouds& clouds, bool useGpu, bool inPlace, Params... params) {
			// `mode` and `set` are copied into the bound lambda because it outlives defFilter. The
			// inner closure captures `params` by reference, which works because runFilter calls it
			// only while they are alive.
			return runFilter(clouds, useGpu, inPlace, mode, [&](Filter& algorithm) { set(algorithm, params...); });
		},
		py::arg("point_clouds"), py::kw_only(), py::arg("use_gpu") = true, py::arg("in_place") = true, modeArgs..., doc.c_str());
}

using Crop = Eigen::Matrix<int, 4, 1, 0, 4, 1>;

}    // namespace

void bindPointCloudFiltering(py::module_& m)
{
	py::module_ sub = m.def_submodule("point_cloud_filtering");
	sub.doc() = PySDKDevTools::dedent(FilteringDocs::kSubmoduleDoc, true);
	namespace Docs = FilteringDocs;

	defFilter<int, double, double, bool, bool>(
		sub, "compute_normals", Filter::COMPUTE_NORMALS, Docs::kComputeNormals,
		[](Filter& a, int windowSize, double radius, double distanceThreshold, bool removePoints, bool useNN) {
			a.setNormalWindowSize(windowSize);
			a.setNormalRadius(radius);
			a.setNormalDistanceThreshold(distanceThreshold);
			a.setNormalRemovePoints(removePoints);
			a.setNormalUseNN(useNN);
		},
		py::arg("window_size") = 5, py::arg("radius") = 5.0, py::arg("distance_threshold") = 30.0, py::arg("remove_points") = true,
		py::arg("use_nn") = false);

	defFilter<int, double>(
		sub, "denoise", Filter::DENOISE, Docs::kDenoise,
		[](Filter& a, int windowSize, double radius) {
			a.setDenoiseWindowSize(windowSize);
			a.setDenoiseRadius(radius);
		},
		py::arg("window_size") = 9, py::arg("radius") = 5.0);

	defFilter<int, double>(
		sub, "sor_filter", Filter::STATISTICAL_OUTLIER_REMOVAL, Docs::kSorFilter,
		[](Filter& a, int neighbors, double multiplier) {
			a.setSorNeighbors(neighbors);
			a.setSorStdDevMultiplier(multiplier);
		},
		py::arg("neighbors") = 7, py::arg("std_dev_multiplier") = 2.5);

	defFilter<double>(
		sub, "distance_subsampling", Filter::DISTANCE_SUBSAMPLING, Docs::kDistanceSubsampling,
		[](Filter& a, double radius) { a.setSubsampleRadius(radius); }, py::arg("radius_mm") = 1.0);

	// Crop is a fixed four-element int vector. The default is an int32 numpy array of four zeros,
	// so by default nothing is cropped beyond the erosion.
	defFilter<int, const Crop&>(
		sub, "remove_borders", Filter::REMOVE_BORDERS, Docs::kRemoveBorders,
		[](Filter& a, int borderPixels, const Crop& crop) {
			a.setBorderPixels(borderPixels);
			a.setBorderCrop(crop);
		},
		py::arg("border_pixels") = 2, py::arg("border_crop") = py::array_t<int32_t>(std::vector<py::ssize_t>{4}, std::vector<int32_t>(4, 0).data()));

	defFilter<double>(
		sub, "viewing_angle_filter", Filter::VIEWING_ANGLE_FILTER, Docs::kViewingAngleFilter,
		[](Filter& a, double degrees) { a.setMaxViewingAngle(degrees); }, py::arg("max_viewing_angle") = 70);

	defFilter<double, bool>(
		sub, "additive_noise_filter", Filter::ADDITIVE_NOISE, Docs::kAdditiveNoiseFilter,
		[](Filter& a, double deviation, bool alongNormals) {
			a.setNoiseStandardDeviation(deviation);
			a.setAddNoiseInNormalDirection(alongNormals);
		},
		py::arg("noise_standard_deviation_mm") = 2.0, py::arg("add_noise_in_normal_direction") = true);

	// final_points_num is unsigned, so a negative Python value cannot be converted. The default,
	// 65536, applies unless the caller passes 0 to keep what discarding leaves.
	defFilter<double, unsigned int>(
		sub, "random_subsampling", Filter::RANDOM_SUBSAMPLING, Docs::kRandomSubsampling,
		[](Filter& a, double probability, unsigned int count) {
			a.setDiscardProbability(probability);
			a.setFinalPointsNum(count);
		},
		py::arg("discard_probability") = 0.5, py::arg("final_points_num") = 65536);

	// Params is empty and the setter does nothing, so only the mode, the GPU flag and the copy
	// flag reach the host.
	defFilter<>(sub, "invert_normals", Filter::INVERT_NORMALS, Docs::kInvertNormals, [](Filter&) {});

	defFilter<double>(
		sub, "voxel_grid_subsampling", Filter::VOXEL_GRID_SUBSAMPLING, Docs::kVoxelGridSubsampling,
		[](Filter& a, double leaf) { a.setLeafSizeVoxelGrid(leaf); }, py::arg("leaf_size") = 2.0);

	defFilter<double>(
		sub, "uniform_subsampling", Filter::UNIFORM_SUBSAMPLING, Docs::kUniformSubsampling,
		[](Filter& a, double leaf) { a.setLeafSizeUniform(leaf); }, py::arg("leaf_size") = 2.0);

	defFilter<double, int>(
		sub, "radius_outlier_removal", Filter::RADIUS_OUTLIER_REMOVAL, Docs::kRadiusOutlierRemoval,
		[](Filter& a, double radius, int minNeighbors) {
			a.setOutlierRadius(radius);
			a.setMinNeighborsWithinRadius(minNeighbors);
		},
		py::arg("radius") = 5.0, py::arg("min_num_neighbors") = 3);

	defFilter<int, double, double>(
		sub, "clustered_iterative_subsampling", Filter::CLUSTERED_ITERATIVE_SUBSAMPLING, Docs::kClusteredIterativeSubsampling,
		[](Filter& a, int maxPoints, double maxVariation, double radius) {
			a.setMaxPointsPerClusterIterative(maxPoints);
			a.setMaxVariationIterative(maxVariation);
			a.setClusterRadiusIterative(radius);
		},
		py::arg("max_points_per_cluster") = 30, py::arg("max_variation") = 0.1, py::arg("cluster_radius") = 5.0);

	defFilter<int, double>(
		sub, "clustered_hierarchical_subsampling", Filter::CLUSTERED_HIERARCHICAL_SUBSAMPLING,
		Docs::kClusteredHierarchicalSubsampling,
		[](Filter& a, int maxPoints, double maxVariation) {
			a.setMaxPointsPerClusterHierarchical(maxPoints);
			a.setMaxVariationHierarchical(maxVariation);
		},
		py::arg("max_points_per_cluster") = 30, py::arg("max_variation") = 0.1);

	// The max_number default is the largest value an int holds, so the component count is
	// effectively unlimited unless the caller lowers it.
	defFilter<int, int, int>(
		sub, "connected_component_removal", Filter::CONNECTED_COMPONENT_REMOVAL, Docs::kConnectedComponentRemoval,
		[](Filter& a, int minSize, int maxNumber, int dilationRadius) {
			a.setConnectedComponentMinSize(minSize);
			a.setConnectedComponentMaxNumber(maxNumber);
			a.setConnectedComponentDilationRadius(dilationRadius);
		},
		py::arg("min_size") = 10, py::arg("max_number") = 2147483647, py::arg("dilation_radius") = 0);

	defFilter<int, double>(
		sub, "flying_pixel_filter", Filter::FLYING_PIXEL_FILTER, Docs::kFlyingPixelFilter,
		[](Filter& a, int windowSize, double maxVariation) {
			a.setFlyingPixelWindowSize(windowSize);
			a.setFlyingPixelMaxAllowedDepthVar(maxVariation);
		},
		py::arg("window_size") = 3, py::arg("max_allowed_depth_var") = 5.0);

	// The lambda receives scale, same_scale, use_sphere in Python order, although it calls the two
	// flag setters the other way round.
	defFilter<double, bool, bool>(
		sub, "normalize", Filter::NORMALIZE, Docs::kNormalize,
		[](Filter& a, double scale, bool sameScale, bool useSphere) {
			a.setNormalizationScale(scale);
			a.setUseSphereForNormalization(useSphere);
			a.setNormalizationSameScale(sameScale);
		},
		py::arg("scale") = 1.0, py::arg("same_scale") = false, py::arg("use_sphere") = true);

	defFilter<int>(
		sub, "estimate_curvature", Filter::ESTIMATE_CURVATURE, Docs::kEstimateCurvature,
		[](Filter& a, int neighbors) { a.setNumNeighborsCurvature(neighbors); }, py::arg("num_neighbors") = 100);

	// All six quadric values reach the host through one setter, in Python argument order.
	defFilter<double, double, double, double, double, bool>(
		sub, "quadric_based_subsampling", Filter::QUADRIC_BASED_SUBSAMPLING, Docs::kQuadricBasedSubsampling,
		[](Filter& a, double voxelGridSize, double consolidatingRadius, double std, double maxAngle, double minColorDot,
		   bool useColors) {
			a.setQuadricBasedSubsamplingParameter(voxelGridSize, consolidatingRadius, std, maxAngle, minColorDot, useColors);
		},
		py::arg("voxel_grid_size") = 5.0, py::arg("consolidating_radius") = 30.0, py::arg("std") = 0.1, py::arg("max_angle") = 90.0,
		py::arg("min_color_dot") = 0.99, py::arg("use_colors") = true);
}

}    // namespace VisionPython
}    // namespace Kestrava
