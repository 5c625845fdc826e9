/*
 * Filters a list of point clouds in one of several modes. The setters check each parameter and
 * throw std::invalid_argument with the Python parameter name. compute() first computes every
 * result into scratch FilteredCloud values, either per cloud through filter() or for all clouds at
 * once when normalizing, and only then calls commit(). commit() writes each result into the input
 * cloud itself or into a new cloud made by newCloudLike(). Curvature estimation always yields
 * three new clouds per input, one for each axis.
 */
#include <kestrava/algorithms/filtering/PointCloudFilteringAlgorithm.h>
#include <kestrava/algorithms/LogCategories.h>

#include "FilterModes.h"

#include <kestrava/core/Log.h>

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace Kestrava {

namespace {

const char* const kLogCategory = LogCategory::PointCloudFiltering;

// Parameter checks: each returns the value it accepts. The names are those
// the Python functions give the parameters, so that the message points at
// the argument to change.

double positive(const char* name, double value)
{
	// Written as !(value > 0.0) so that NaN fails too, since every comparison with NaN is false;
	// the isfinite check then rejects +infinity.
	if (!(value > 0.0) || !std::isfinite(value))
		throw std::invalid_argument(fmt::format("{} must be a positive finite number, got {}", name, value));
	return value;
}

double nonNegative(const char* name, double value)
{
	// Zero passes, and so does -0.0, because -0.0 >= 0.0 holds; NaN fails the comparison and
	// infinities fail isfinite.
	if (!(value >= 0.0) || !std::isfinite(value))
		throw std::invalid_argument(fmt::format("{} must be a finite number of at least 0, got {}", name, value));
	return value;
}

double between(const char* name, double value, double low, double high)
{
	// Both bounds are inclusive, and NaN fails because both comparisons are false. For example, a
	// maximum viewing angle of 180 is accepted and 180.5 is refused.
	if (!(value >= low && value <= high))
		throw std::invalid_argument(fmt::format("{} must be between {} and {}, got {}", name, low, high, value));
	return value;
}

double finite(const char* name, double value)
{
	// Any sign and zero are accepted; only NaN and the infinities are refused.
	if (!std::isfinite(value))
		throw std::invalid_argument(fmt::format("{} must be a finite number, got {}", name, value));
	return value;
}

int atLeast(const char* name, int value, int least)
{
	// An integer check with an inclusive lower bound and no upper bound.
	if (value < least)
		throw std::invalid_argument(fmt::format("{} must be at least {}, got {}", name, least, value));
	return value;
}

/// A new cloud with the source's name, world matrix, components and camera
/// data, and the filtered contents.
std::unique_ptr<PointCloud> newCloudLike(const PointCloud& source)
{
	auto cloud = std::make_unique<PointCloud>();
	// Assigning through the Data base copies only that base's members. The points, normals and
	// colours are not touched here; store() fills them afterwards.
	static_cast<Data&>(*cloud) = static_cast<const Data&>(source);
	cloud->setInvalidPointMarker(source.invalidPointMarker());
	cloud->setCameraIntrinsics(source.cameraIntrinsics());
	cloud->setCameraTransform(source.cameraTransform());
	return cloud;
}

/// Stores a result into `target`: the filtered cloud itself (in place) or
/// a new one.
void store(PointCloud& target, const PointCloud& source, Filtering::FilteredCloud&& result)
{
	// Read before anything else, because the branches below move the result away or hand it to
	// helpers.
	const int width = result.width, height = result.height;
	// The in-place shortcuts apply only when writing back into the source itself. A new target
	// cloud is empty, so it always takes the full-contents branch.
	if (result.hasOnlyNewNormals && &target == &source)
		Filtering::replaceNormals(target, result);
	else if (result.isSelection && &target == &source)
		Filtering::applyInPlace(target, result);
	else
	{
		// Builds the whole contents from the source and the result, then moves the three buffers
		// into the target.
		Filtering::FilteredCloud contents = Filtering::contentsOf(source, std::move(result));
		target.points() = std::move(contents.points);
		target.normals() = std::move(contents.normals);
		target.colors() = std::move(contents.colors);
	}
	// A positive width means the result keeps an image layout. computeNormals sets a width only
	// for dense input, so other results end up unorganized.
	if (width > 0)
		target.setDenseLayout(width, height);
	else
		target.setUnorganized();
}

/// One result in a list of its own (an initialiser list would copy it).
std::vector<Filtering::FilteredCloud> single(Filtering::FilteredCloud&& result)
{
	// Built with push_back of a moved value, so the result is moved into the vector and never
	// copied.
	std::vector<Filtering::FilteredCloud> results;
	results.push_back(std::move(result));
	return results;
}

}    // namespace

PointCloudFilteringAlgorithm::PointCloudFilteringAlgorithm(const std::vector<PointCloud*>& clouds)
	: m_clouds(clouds)
{
}

PointCloudFilteringAlgorithm::~PointCloudFilteringAlgorithm() = default;

bool PointCloudFilteringAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	// every element a point cloud: getAll skips nulls and other data
	const std::vector<PointCloud*> clouds = data.getAll<PointCloud>();
	// An empty list is refused. So is any list where some element is null or not a point cloud,
	// because the filtered count then falls short of the list size.
	if (data.empty() || static_cast<int>(clouds.size()) != data.size())
		return false;
	// A null out-pointer only asks whether the data is compatible, without creating an algorithm.
	if (algorithm)
		*algorithm = new PointCloudFilteringAlgorithm(clouds);
	return true;
}

void PointCloudFilteringAlgorithm::compute()
{
	// Clears the output and status of any earlier run, so a failure cannot leave stale clouds
	// behind.
	m_output = OwningDataList();
	setStatus(NotComputed);
	try
	{
		if (m_clouds.empty())
			throw Filtering::Refusal("No point clouds to filter");
		for (const PointCloud* cloud : m_clouds)
			if (!cloud)
				throw Filtering::Refusal("A point cloud to filter is missing");

		// every cloud into scratch space first: a refusal or failure on a
		// later cloud leaves the earlier ones untouched
		std::vector<std::vector<Filtering::FilteredCloud>> results;
		results.reserve(m_clouds.size());
		// Normalizing needs all clouds together. Each of its results is wrapped in a one-element
		// list so that commit() can read results[c].front() in every mode. This relies on
		// normalize() returning one result per cloud, in the order of m_clouds.
		if (m_settings.mode == NORMALIZE)
		{
			for (Filtering::FilteredCloud& result : Filtering::normalize(m_clouds, m_settings))
				results.emplace_back(1).front() = std::move(result);
		}
		else
		{
			for (const PointCloud* cloud : m_clouds)
				results.push_back(filter(*cloud));
		}
		// Reached only after every cloud has a result, so a throw from any filter leaves all
		// inputs as they were.
		commit(results);
		setStatus(Success);
	}
	catch (...)
	{
		// commit() may already have added some new clouds before throwing; those are dropped here.
		m_output = OwningDataList();
		failOnException("Point cloud filtering");
	}
}

std::vector<Filtering::FilteredCloud> PointCloudFilteringAlgorithm::filter(const PointCloud& cloud) const
{
	using namespace Filtering;
	const Settings& s = m_settings;
	// Every mode except NORMALIZE returns from inside the switch. NORMALIZE, which compute()
	// handles itself, and any value outside the enum fall through to the logic_error below.
	switch (s.mode)
	{
	case COMPUTE_NORMALS: return single(computeNormals(cloud, s));
	case DENOISE: return single(denoise(cloud, s));
	case STATISTICAL_OUTLIER_REMOVAL: return single(removeStatisticalOutliers(cloud, s));
	case DISTANCE_SUBSAMPLING: return single(distanceSubsampling(cloud, s));
	case REMOVE_BORDERS: return single(removeBorders(cloud, s));
	case VIEWING_ANGLE_FILTER: return single(viewingAngleFilter(cloud, s));
	case ADDITIVE_NOISE: return single(addNoise(cloud, s));
	case RANDOM_SUBSAMPLING: return single(randomSubsampling(cloud, s));
	case INVERT_NORMALS: return single(invertNormals(cloud));
	case VOXEL_GRID_SUBSAMPLING: return single(voxelGridSubsampling(cloud, s));
	case UNIFORM_SUBSAMPLING: return single(uniformSubsampling(cloud, s));
	case RADIUS_OUTLIER_REMOVAL: return single(removeRadiusOutliers(cloud, s));
	case CLUSTERED_ITERATIVE_SUBSAMPLING: return single(clusteredIterativeSubsampling(cloud, s));
	case CLUSTERED_HIERARCHICAL_SUBSAMPLING: return single(clusteredHierarchicalSubsampling(cloud, s));
	case CONNECTED_COMPONENT_REMOVAL: return single(removeSmallComponents(cloud, s));
	case FLYING_PIXEL_FILTER: return single(flyingPixelFilter(cloud, s));
	case NORMALIZE: break;    // all clouds at once, in compute()
	// The only mode that returns more than one result: three colour maps, one for each axis.
	case ESTIMATE_CURVATURE: return estimateCurvature(cloud, s);
	case QUADRIC_BASED_SUBSAMPLING: return single(quadricSubsampling(cloud, s));
	}
	throw std::logic_error("Unknown filtering mode");
}

void PointCloudFilteringAlgorithm::commit(std::vector<std::vector<Filtering::FilteredCloud>>& results)
{
	// Indexed by result position. This matches the three maps estimateCurvature builds, in x, y, z
	// order.
	static const char* const kAxes[] = {"x", "y", "z"};
	for (size_t c = 0; c < m_clouds.size(); ++c)
	{
		const PointCloud& source = *m_clouds[c];
		// Curvature ignores createNewPointCloud, so the input keeps its own colours.
		if (m_settings.mode == ESTIMATE_CURVATURE)
		{
			// new clouds in any case; the input keeps its colours
			for (size_t axis = 0; axis < results[c].size(); ++axis)
			{
				std::unique_ptr<PointCloud> map = newCloudLike(source);
				// For example, a source named "scan" gives the maps "scan curvature x", "scan
				// curvature y" and "scan curvature z".
				map->setName(source.name() + " curvature " + kAxes[axis]);
				store(*map, source, std::move(results[c][axis]));
				addOutput(std::move(map));
			}
		}
		else if (m_settings.createNewPointCloud)
		{
			std::unique_ptr<PointCloud> cloud = newCloudLike(source);
			store(*cloud, source, std::move(results[c].front()));
			addOutput(std::move(cloud));
		}
		else
		{
			// Target and source are the same cloud here, which lets store() use replaceNormals or
			// applyInPlace.
			store(*m_clouds[c], source, std::move(results[c].front()));
		}
	}
}

// ------------------------------------------------------------------ setters

void PointCloudFilteringAlgorithm::setMode(FilteringMode mode)
{
	// The enum is checked as an integer range. This accepts exactly the values from
	// COMPUTE_NORMALS to QUADRIC_BASED_SUBSAMPLING, taken as the first and last modes.
	m_settings.mode = static_cast<FilteringMode>(between("mode", static_cast<int>(mode), COMPUTE_NORMALS, QUADRIC_BASED_SUBSAMPLING));
}

// Each setter stores only the value the check returns, so a refused value leaves the previous
// setting in place.
void PointCloudFilteringAlgorithm::setNormalWindowSize(int size) { m_settings.normalWindowSize = atLeast("window_size", size, 1); }
void PointCloudFilteringAlgorithm::setNormalRadius(double radius) { m_settings.normalRadius = positive("radius", radius); }
void PointCloudFilteringAlgorithm::setNormalDistanceThreshold(double distance) { m_settings.normalDistanceThreshold = positive("distance_threshold", distance); }
void PointCloudFilteringAlgorithm::setDenoiseWindowSize(int size) { m_settings.denoiseWindowSize = atLeast("window_size", size, 1); }
void PointCloudFilteringAlgorithm::setDenoiseRadius(double radius) { m_settings.denoiseRadius = positive("radius", radius); }
void PointCloudFilteringAlgorithm::setSorNeighbors(int neighbors) { m_settings.sorNeighbors = atLeast("neighbors", neighbors, 1); }
void PointCloudFilteringAlgorithm::setSorStdDevMultiplier(double multiplier) { m_settings.sorStdDevMultiplier = nonNegative("std_dev_multiplier", multiplier); }
void PointCloudFilteringAlgorithm::setSubsampleRadius(double radius) { m_settings.subsampleRadius = positive("radius_mm", radius); }
// Zero is allowed here, unlike the window sizes, which need at least 1.
void PointCloudFilteringAlgorithm::setBorderPixels(int pixels) { m_settings.borderPixels = atLeast("border_pixels", pixels, 0); }
void PointCloudFilteringAlgorithm::setMaxViewingAngle(double degrees) { m_settings.maxViewingAngle = between("max_viewing_angle", degrees, 0.0, 180.0); }
void PointCloudFilteringAlgorithm::setNoiseStandardDeviation(double deviation) { m_settings.noiseStandardDeviation = nonNegative("noise_standard_deviation_mm", deviation); }
void PointCloudFilteringAlgorithm::setDiscardProbability(double probability) { m_settings.discardProbability = between("discard_probability", probability, 0.0, 1.0); }
void PointCloudFilteringAlgorithm::setLeafSizeVoxelGrid(double size) { m_settings.leafSizeVoxelGrid = positive("leaf_size", size); }
void PointCloudFilteringAlgorithm::setLeafSizeUniform(double size) { m_settings.leafSizeUniform = positive("leaf_size", size); }
void PointCloudFilteringAlgorithm::setOutlierRadius(double radius) { m_settings.outlierRadius = positive("radius", radius); }
// Zero keeps every point that is found within the radius, because removeRadiusOutliers compares
// against the neighbour count minus the point itself.
void PointCloudFilteringAlgorithm::setMinNeighborsWithinRadius(int count) { m_settings.minNeighborsWithinRadius = atLeast("min_num_neighbors", count, 0); }
void PointCloudFilteringAlgorithm::setMaxPointsPerClusterIterative(int count) { m_settings.maxPointsPerClusterIterative = atLeast("max_points_per_cluster", count, 1); }
void PointCloudFilteringAlgorithm::setMaxVariationIterative(double variation) { m_settings.maxVariationIterative = nonNegative("max_variation", variation); }
void PointCloudFilteringAlgorithm::setClusterRadiusIterative(double radius) { m_settings.clusterRadiusIterative = positive("cluster_radius", radius); }
void PointCloudFilteringAlgorithm::setMaxPointsPerClusterHierarchical(int count) { m_settings.maxPointsPerClusterHierarchical = atLeast("max_points_per_cluster", count, 1); }
void PointCloudFilteringAlgorithm::setMaxVariationHierarchical(double variation) { m_settings.maxVariationHierarchical = nonNegative("max_variation", variation); }
void PointCloudFilteringAlgorithm::setConnectedComponentMinSize(int size) { m_settings.connectedComponentMinSize = atLeast("min_size", size, 0); }
void PointCloudFilteringAlgorithm::setConnectedComponentMaxNumber(int count) { m_settings.connectedComponentMaxNumber = atLeast("max_number", count, 0); }
void PointCloudFilteringAlgorithm::setConnectedComponentDilationRadius(int radius) { m_settings.connectedComponentDilationRadius = atLeast("dilation_radius", radius, 0); }
void PointCloudFilteringAlgorithm::setFlyingPixelWindowSize(int size) { m_settings.flyingPixelWindowSize = atLeast("window_size", size, 1); }
void PointCloudFilteringAlgorithm::setFlyingPixelMaxAllowedDepthVar(double variation) { m_settings.flyingPixelMaxAllowedDepthVar = nonNegative("max_allowed_depth_var", variation); }
void PointCloudFilteringAlgorithm::setNormalizationScale(double scale) { m_settings.normalizationScale = positive("scale", scale); }

void PointCloudFilteringAlgorithm::setBorderCrop(const Eigen::Matrix<int, 4, 1, 0, 4, 1>& crop)
{
	// Checks all four crop values at once, and the message lists all four whichever one is
	// negative.
	if (crop.minCoeff() < 0)
		throw std::invalid_argument(fmt::format("border_crop must hold no negative value, got [{}, {}, {}, {}]", crop[0], crop[1],
												crop[2], crop[3]));
	m_settings.borderCrop = crop;
}

void PointCloudFilteringAlgorithm::setNumNeighborsCurvature(int count)
{
	// the quadric through the neighbourhood has six coefficients
	m_settings.numNeighborsCurvature = atLeast("num_neighbors", count, 6);
}

void PointCloudFilteringAlgorithm::setQuadricBasedSubsamplingParameter(double voxelGridSize, double consolidatingRadius, double std,
																	   double maxAngle, double minColorDot, bool useColors)
{
	// all six are checked before any is stored
	Settings next = m_settings;
	next.quadricVoxelGridSize = positive("voxel_grid_size", voxelGridSize);
	next.quadricConsolidatingRadius = nonNegative("consolidating_radius", consolidatingRadius);
	next.quadricStd = nonNegative("std", std);
	next.quadricMaxAngle = between("max_angle", maxAngle, 0.0, 180.0);
	// Accepts any finite number, with no range, unlike the angle above it.
	next.quadricMinColorDot = finite("min_color_dot", minColorDot);
	next.quadricUseColors = useColors;
	m_settings = next;
}

}    // namespace Kestrava
