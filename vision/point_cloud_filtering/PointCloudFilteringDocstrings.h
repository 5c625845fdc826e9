#pragma once
// Docstrings of the point_cloud_filtering submodule. Each template takes the
// shared Parameters block as {0} and the Returns block as {1}; its own
// parameter lines continue the list the Parameters block begins.

namespace Kestrava {
namespace VisionPython {
namespace FilteringDocs {

inline constexpr const char* kSubmoduleDoc = "Performs various operations on point clouds.";

inline constexpr const char* kParametersBlock =
	"\n"
	"\t\tParameters:\n"
	"\t\t\tpoint_clouds: input point cloud.\n"
	"\t\t\tuse_gpu: attempts to improve performance by moving some of the computation onto the GPU.\n"
	"\t\t\tin_place: if set to True, input point clouds are overriden, instead of generating output.";

inline constexpr const char* kReturnsBlock =
	"\n"
	"\t\tReturns:\n"
	"\t\t\tlist [ pointCloud ]: list of filtered point clouds, return Empty list if ``in_place`` is True.";

inline constexpr const char* kComputeNormals =
	"\n"
	"\t\tComputes a normal for each point from the relative positions of itself and other nearby points.\n"
	"\t\tIf the point cloud is dense and has non-zero camera intrinsics and a non-identity transform matrix, the normals are chosen to point towards the camera.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\twindow_size: Range around each point used for the normal of a dense point cloud if ``use_nn`` is disabled.\n"
	"\t\t\tradius: Neighborhood radius used for a sparse point cloud, or if ``use_nn`` is enabled.\n"
	"\t\t\tdistance_threshold: For a dense point cloud with ``use_nn`` disabled: decides whether a pair of points is too far apart to be used.\n"
	"\t\t\tremove_points: Remove the points whose normal computation fails; otherwise their normal is set to NaN.\n"
	"\t\t\tuse_nn: Dense point clouds use the approach of sparse ones. Has no effect on sparse point clouds.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kDenoise =
	"\n"
	"\t\tFits a plane at the position of each point, using randomly chosen points from the vicinity of that target point.\n"
	"\t\tThe target point is then displaced onto that plane. Points with only 5 or fewer neighbors in range are not processed.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\twindow_size: Search range for neighbor voxels, used if ``use_gpu`` is enabled and the point cloud is dense.\n"
	"\t\t\tradius: Search range in Millimeters for the nearest neighbor voxels when estimating the local plane, used if ``use_gpu`` is disabled or the point cloud is not dense.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kSorFilter =
	"\n"
	"\t\tRemoves all points whose average distance to their ``neighbors`` nearest neighbors exceeds a threshold:\n"
	"\t\tthreshold = mean + M * std, where mean and std are the mean and the standard deviation of that average distance over all points of the point cloud, and M is ``std_dev_multiplier``.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tneighbors: k+1 in the threshold equation: the number of neighbor points used for the average distance of each point.\n"
	"\t\t\tstd_dev_multiplier: M in the threshold equation; lower values filter more strictly.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kDistanceSubsampling =
	"\n"
	"\t\tRemoves all points where one of their nearest neighbors is closer than a specified distance.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tradius_mm: The minimum distance in Millimeters, all points with neighbors below this distance are removed.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kRemoveBorders =
	"\n"
	"\t\tIf the point cloud is dense, this removes the boundary by an erosion operation.\n"
	"\t\tOtherwise it does nothing.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tborder_pixels: Size of the erosion, in pixels of the dense point cloud.\n"
	"\t\t\tborder_crop: Four indices of additional cropping after the erosion: the thickness of the boundary area to remove, in indices of the dense point cloud, in the order low x, high x, low y, high y.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kViewingAngleFilter =
	"\n"
	"\t\tRemoves all points where the dot product between the point normal and the normalized vector from the point to the origin (the camera) falls below a threshold, the cosine of the maximum angle.\n"
	"\t\tDoes nothing on point clouds without point normals.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tmax_viewing_angle: The maximum allowed angle between the point position and point normal, in degrees.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kAdditiveNoiseFilter =
	"\n"
	"\t\tAdds Gaussian noise to the position of all points.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tnoise_standard_deviation_mm: Standard deviation of the Gaussian distribution, in Millimeters.\n"
	"\t\t\tadd_noise_in_normal_direction: If set and the point cloud has point normals, each point is displaced along its normal by a length drawn from the distribution.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kRandomSubsampling =
	"\n"
	"\t\tDiscards points from the point cloud at random.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tdiscard_probability: Probability between 0 and 1 with which each point is discarded, independently of the others.\n"
	"\t\t\tfinal_points_num: The number of points to reach: a larger point cloud loses randomly chosen surplus points, a smaller one gains duplicates of random existing points; when the shortfall exceeds the size of the point cloud, the whole point cloud is duplicated, possibly several times. 0 keeps the points left after discarding.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kInvertNormals =
	"\n"
	"\t\tFlips all normals.\n"
	"\n"
	"\t\t{0}\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kVoxelGridSubsampling =
	"\n"
	"\t\tConverts the point cloud to a voxel grid, then creates a new point cloud by averaging the points inside each voxel.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tleaf_size: The size of a voxel in Millimeters.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kUniformSubsampling =
	"\n"
	"\t\tConverts the point cloud to a voxel grid, then creates a new point cloud by keeping the points closest to each voxel center and discarding the rest.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tleaf_size: The size of a voxel in Millimeters.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kRadiusOutlierRemoval =
	"\n"
	"\t\tRemoves all points that have less than the required number of neighbors inside the given radius.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tradius: Search radius around each point, in Millimeters.\n"
	"\t\t\tmin_num_neighbors: Amount of other points required inside the search volume to keep the target point.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kClusteredIterativeSubsampling =
	"\n"
	"\t\tDownsamples the point cloud by grouping nearby points into clusters, then replacing them with the average over each cluster.\n"
	"\t\tClusters grow by iteratively adding nearby points that meet the conditions of the three parameters below.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tmax_points_per_cluster: A cluster that already holds this many points gets no more points; a new cluster is started instead.\n"
	"\t\t\tmax_variation: A point is not added if it would raise the variation of the cluster above this value. The variation is the variance along the least significant principal component divided by the sum of the variances along all three principal components.\n"
	"\t\t\tcluster_radius: The largest distance in Millimeters between points of one cluster.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kClusteredHierarchicalSubsampling =
	"\n"
	"\t\tDownsamples the point cloud by grouping nearby points into clusters, then replacing them with the average over each cluster.\n"
	"\t\tThe whole point cloud starts as one cluster, and every cluster that violates the settings below is split along the axis of its most significant principal component.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tmax_points_per_cluster: A cluster with more points is split.\n"
	"\t\t\tmax_variation: A cluster whose variation (the variance along the least significant principal component divided by the sum of the variances along all three principal components) exceeds this value is split.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kConnectedComponentRemoval =
	"\n"
	"\t\tIf the point cloud is dense, groups its index map into connected components and discards all points whose component does not reach the minimum size.\n"
	"\t\tOtherwise it does nothing.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tmin_size: Minimum size of a component, in pixels of the dense point cloud.\n"
	"\t\t\tmax_number: Largest number of components that remain.\n"
	"\t\t\tdilation_radius: If greater than 0, the index map is dilated with this radius before the component analysis.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kFlyingPixelFilter =
	"\n"
	"\t\tIf the point cloud is dense, converts it to a depth image and computes for each pixel the mean absolute difference to the other pixels of a search window centered on it; where that mean exceeds a threshold, the associated point is discarded.\n"
	"\t\tPoint clouds that are not dense are left alone.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\twindow_size: Diameter of the search window on the depth image. It must be odd: the algorithm reduces an even value by 1.\n"
	"\t\t\tmax_allowed_depth_var: Threshold for the mean absolute difference.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kNormalize =
	"\n"
	"\t\tMoves the point clouds such that the center is at the coordinate origin.\n"
	"\t\tThen the point positions are multiplied by a factor chosen by the active mode:\n"
	"\t\t* sphere mode: the point farthest from the center ends at half the scale from it.\n"
	"\t\t* bounding box mode: the largest side of the axis-aligned bounding box ends with the length of the scale.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tscale: Target size in Millimeters.\n"
	"\t\t\tsame_scale: Apply one factor to all point clouds of the list (typically only the largest then meets the condition); otherwise each point cloud is normalized by itself.\n"
	"\t\t\tuse_sphere: use shpere mode instead of bounding box mode.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kEstimateCurvature =
	"\n"
	"\t\tComputes the direction of maximum curvature at each point and creates three output point clouds that encode the three components of this direction vector as heat map (red > blue) stored in the point colors.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tnum_neighbors: Number of nearby points considered for the curvature at each point.\n"
	"\n"
	"\t\t{1}";

inline constexpr const char* kQuadricBasedSubsampling =
	"\n"
	"\t\tBuilds a probabilistic plane quadric at each point, converts the point cloud into a sparse voxel grid, averages the quadrics and normals of the voxels within a radius, and builds a point cloud again from the averaged quadrics and normals of the voxels.\n"
	"\t\tThe point clouds need normals.\n"
	"\n"
	"\t\t{0}\n"
	"\t\t\tvoxel_grid_size: Cell size of the voxel grid, in Millimeters.\n"
	"\t\t\tconsolidating_radius: Averaging radius, in Millimeters.\n"
	"\t\t\tstd: Variance for constructing the quadric.\n"
	"\t\t\tmax_angle: Neighboring voxels only count if the angle between their normal and the normal of the target voxel does not exceed this value, in degrees.\n"
	"\t\t\tmin_color_dot: If color weighting is enabled, neighboring voxels only count if the dot product of their normalized RGB color and that of the target voxel exceeds this value.\n"
	"\t\t\tuse_colors: See above.\n"
	"\n"
	"\t\t{1}";

}    // namespace FilteringDocs
}    // namespace VisionPython
}    // namespace Kestrava
