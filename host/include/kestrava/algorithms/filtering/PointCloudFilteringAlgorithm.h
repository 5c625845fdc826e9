#pragma once
// PointCloudFilteringAlgorithm: nineteen filters over a list of point clouds,
// one per mode, run in place or into new clouds.
//
// Parameters: every setter refuses a value outside its range with
// std::invalid_argument naming the parameter (by its Python name) and the
// value, and keeps the old value. compute() checks what depends on the
// clouds (work and memory limits, coordinates too far apart for the voxel
// size, missing normals): a refused run ends with status InvalidInput and
// changes nothing. Other failures end with status Error; no exception
// leaves compute().
//
// Results: every cloud is filtered into scratch space first. In place, the
// results replace the contents of the given clouds only once all of them
// succeeded. Otherwise new clouds go to the outputs, one per input in input
// order (estimate curvature: three per input), with the input's name, world
// matrix, components and camera data.
//
// Dense clouds: filters that remove points keep the image layout and write
// the cloud's invalid point (PointCloud::invalidPoint) in place of each
// removed point. Subsampling modes (distance, random, voxel grid, uniform,
// both clustered modes, quadric) build new, sparse clouds. Invalid points
// take part in nothing; subsampling modes drop them.
//
// GPU: this host has no GPU code. setUseGPU stores the flag; every mode runs
// on the CPU, on all cores. The one behaviour the flag selects is the dense
// branch of denoising (neighbours from the image window instead of a radius).
//
// Units are those of the clouds (millimetres by convention).

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/data/PointCloud.h>

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Kestrava {

namespace Filtering {
struct FilteredCloud;
}

class PointCloudFilteringAlgorithm : public Algorithm
{
public:
	enum FilteringMode : int
	{
		/// Normals from the neighbours within a radius (sparse clouds, or
		/// normalUseNN) or from an image window of normalWindowSize pixels a
		/// side, without neighbours farther than the distance threshold (dense
		/// clouds). Oriented towards
		/// the camera of a dense cloud with intrinsics and a camera transform
		/// other than identity, else towards the origin, except that a point
		/// that already has a normal keeps its side. Points whose normal cannot
		/// be computed (fewer than 3 neighbours, or all on a line) are removed
		/// or get a NaN normal.
		COMPUTE_NORMALS = 0,
		/// Each point is moved onto the plane fitted to up to 32 of its
		/// neighbours, chosen at random; points with 5 or fewer neighbours stay.
		DENOISE = 1,
		/// Removes points whose mean distance to their k nearest (k = sorNeighbors,
		/// the point itself included) exceeds mean + multiplier * standard
		/// deviation of that distance over the cloud. A point at the threshold
		/// stays, so a cloud whose points are all alike keeps them all.
		STATISTICAL_OUTLIER_REMOVAL = 2,
		/// Greedy, in point order: keeps a point unless a kept point lies closer
		/// than the radius.
		DISTANCE_SUBSAMPLING = 3,
		/// Dense clouds: erodes the valid pixels by borderPixels (the outside of
		/// the image counts as invalid), then removes borderCrop (low x, high x,
		/// low y, high y) pixels from the sides.
		REMOVE_BORDERS = 4,
		/// Removes points whose normal makes more than the angle with the
		/// direction from the point to the origin (the camera). Points without
		/// a usable normal stay.
		VIEWING_ANGLE_FILTER = 5,
		/// Gaussian noise on every valid point, along its normal when asked
		/// (points without a usable normal then stay).
		ADDITIVE_NOISE = 6,
		/// Drops each point with the discard probability, then, when the final
		/// count is not 0, removes random surplus points or adds copies of
		/// random points (the whole cloud over as often as it fits, then a
		/// random part) until the cloud has that many.
		RANDOM_SUBSAMPLING = 7,
		INVERT_NORMALS = 8,
		/// One point per occupied voxel: the mean of its points (normals
		/// averaged and normalised, colours averaged). Voxels start half a leaf
		/// below the smallest coordinates.
		VOXEL_GRID_SUBSAMPLING = 9,
		/// One point per occupied voxel: the point nearest the voxel's centre.
		UNIFORM_SUBSAMPLING = 10,
		/// Removes points with fewer than the required number of other points
		/// within the radius.
		RADIUS_OUTLIER_REMOVAL = 11,
		/// Clusters grown from seeds in point order by the nearest free points
		/// within the cluster radius of the seed, while no two points of the
		/// cluster are farther apart than that radius, it holds at most the
		/// maximum count and its variation stays at most the maximum; one point
		/// (the mean) per cluster.
		CLUSTERED_ITERATIVE_SUBSAMPLING = 12,
		/// The cloud is split along the principal axis at the mean until no
		/// cluster is larger than the maximum count or varies more than the
		/// maximum (at the median where the mean cannot part a cluster that is
		/// too large); one point per cluster. A cloud whose extent squared
		/// overflows a double is refused, as in the neighbour modes.
		CLUSTERED_HIERARCHICAL_SUBSAMPLING = 13,
		/// Dense clouds: 8-connected components of the valid pixels (after
		/// dilation); components with fewer valid points than the minimum are
		/// removed, then all but the largest maximum number.
		CONNECTED_COMPONENT_REMOVAL = 14,
		/// Dense clouds: removes points whose depth (along the camera's axis)
		/// differs from the valid depths in the window around it by more than
		/// the threshold on average. An even window loses one pixel.
		FLYING_PIXEL_FILTER = 15,
		/// Moves each cloud so that its centre (sphere: mean point; box: centre
		/// of the bounding box) is at the origin, then scales it. A cloud whose
		/// extent squared overflows a double is refused, as in the neighbour
		/// modes.
		NORMALIZE = 16,
		/// Outputs three clouds per input whose colours show the x, y and z
		/// component of the direction of maximum curvature as a heat map (blue
		/// -1 to red +1; the direction's sign chosen so that its largest
		/// component is positive, the first of x, y, z among components equal
		/// within rounding, so a smooth surface gets smooth maps). Black: no
		/// direction (too few neighbours, a degenerate fit). The inputs stay as
		/// they are.
		ESTIMATE_CURVATURE = 17,
		/// Plane quadrics at each point (needs normals), summed per voxel and
		/// over the voxels within the consolidating radius whose normals and
		/// colours agree; one point per voxel at the minimum of its quadric.
		QUADRIC_BASED_SUBSAMPLING = 18,
	};

	struct Settings
	{
		FilteringMode mode = COMPUTE_NORMALS;
		bool useGPU = false;
		bool createNewPointCloud = false;

		int normalWindowSize = 5;
		double normalRadius = 5.0;
		double normalDistanceThreshold = 30.0;
		bool normalRemovePoints = true;
		bool normalUseNN = false;
		int denoiseWindowSize = 9;
		double denoiseRadius = 5.0;
		int sorNeighbors = 7;
		double sorStdDevMultiplier = 2.5;
		double subsampleRadius = 1.0;
		int borderPixels = 2;
		Eigen::Vector4i borderCrop = Eigen::Vector4i::Zero();
		double maxViewingAngle = 70.0;
		double noiseStandardDeviation = 2.0;
		bool addNoiseInNormalDirection = true;
		double discardProbability = 0.5;
		unsigned int finalPointsNum = 65536;
		double leafSizeVoxelGrid = 2.0;
		double leafSizeUniform = 2.0;
		double outlierRadius = 5.0;
		int minNeighborsWithinRadius = 3;
		int maxPointsPerClusterIterative = 30;
		double maxVariationIterative = 0.1;
		double clusterRadiusIterative = 5.0;
		int maxPointsPerClusterHierarchical = 30;
		double maxVariationHierarchical = 0.1;
		int connectedComponentMinSize = 10;
		int connectedComponentMaxNumber = 2147483647;
		int connectedComponentDilationRadius = 0;
		int flyingPixelWindowSize = 3;
		double flyingPixelMaxAllowedDepthVar = 5.0;
		double normalizationScale = 1.0;
		bool normalizationSameScale = false;
		bool useSphereForNormalization = true;
		int numNeighborsCurvature = 100;
		double quadricVoxelGridSize = 5.0;
		double quadricConsolidatingRadius = 30.0;
		double quadricStd = 0.1;
		double quadricMaxAngle = 90.0;
		double quadricMinColorDot = 0.99;
		bool quadricUseColors = true;
	};

	/// The clouds to filter, in order; they must outlive the algorithm. Null
	/// entries make compute() fail.
	explicit PointCloudFilteringAlgorithm(const std::vector<PointCloud*>& clouds);
	~PointCloudFilteringAlgorithm() override;

	/// True when `data` holds at least one element and every element is a
	/// (non-null) point cloud. When `algorithm` is not null and the data is
	/// compatible, a new algorithm on those clouds is stored there (owned by
	/// the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	void compute() override;
	std::string name() const override { return "Point Cloud Filtering"; }
	const char* logCategory() const override { return LogCategory::PointCloudFiltering; }

	const Settings& settings() const { return m_settings; }

	void setMode(FilteringMode mode);
	void setUseGPU(bool enabled) { m_settings.useGPU = enabled; }
	void setCreateNewPointCloud(bool enabled) { m_settings.createNewPointCloud = enabled; }

	void setNormalWindowSize(int size);
	void setNormalRadius(double radius);
	void setNormalDistanceThreshold(double distance);
	void setNormalRemovePoints(bool enabled) { m_settings.normalRemovePoints = enabled; }
	void setNormalUseNN(bool enabled) { m_settings.normalUseNN = enabled; }
	void setDenoiseWindowSize(int size);
	void setDenoiseRadius(double radius);
	void setSorNeighbors(int neighbors);
	void setSorStdDevMultiplier(double multiplier);
	void setSubsampleRadius(double radius);
	void setBorderPixels(int pixels);
	void setBorderCrop(const Eigen::Matrix<int, 4, 1, 0, 4, 1>& crop);
	void setMaxViewingAngle(double degrees);
	void setNoiseStandardDeviation(double deviation);
	void setAddNoiseInNormalDirection(bool enabled) { m_settings.addNoiseInNormalDirection = enabled; }
	void setDiscardProbability(double probability);
	void setFinalPointsNum(unsigned int count) { m_settings.finalPointsNum = count; }
	void setLeafSizeVoxelGrid(double size);
	void setLeafSizeUniform(double size);
	void setOutlierRadius(double radius);
	void setMinNeighborsWithinRadius(int count);
	void setMaxPointsPerClusterIterative(int count);
	void setMaxVariationIterative(double variation);
	void setClusterRadiusIterative(double radius);
	void setMaxPointsPerClusterHierarchical(int count);
	void setMaxVariationHierarchical(double variation);
	void setConnectedComponentMinSize(int size);
	void setConnectedComponentMaxNumber(int count);
	void setConnectedComponentDilationRadius(int radius);
	void setFlyingPixelWindowSize(int size);
	void setFlyingPixelMaxAllowedDepthVar(double variation);
	void setNormalizationScale(double scale);
	void setNormalizationSameScale(bool enabled) { m_settings.normalizationSameScale = enabled; }
	void setUseSphereForNormalization(bool enabled) { m_settings.useSphereForNormalization = enabled; }
	void setNumNeighborsCurvature(int count);
	/// Voxel size, consolidating radius, std, max angle (degrees), min colour
	/// dot, use colours. All six are checked before any is stored.
	void setQuadricBasedSubsamplingParameter(double voxelGridSize, double consolidatingRadius, double std, double maxAngle,
											 double minColorDot, bool useColors);

private:
	/// The result of one cloud (three for curvature).
	std::vector<Filtering::FilteredCloud> filter(const PointCloud& cloud) const;
	/// Writes the results into the clouds or the outputs.
	void commit(std::vector<std::vector<Filtering::FilteredCloud>>& results);

	std::vector<PointCloud*> m_clouds;
	Settings m_settings;
};

}    // namespace Kestrava
