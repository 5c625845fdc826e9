/*
 * Holds the user-facing text of the point_cloud_filtering submodule as inline constexpr raw
 * strings, one definition shared by every translation unit that includes it. The bindings pass
 * each filter template through fmt::format and then dedent it before pybind11 stores it. Because
 * of that formatting, any literal brace other than the two slots must be doubled, or binding
 * throws fmt::format_error. The parameter names written here must match the py::arg names bound
 * for the same filter.
 */
#pragma once
// Docstrings of the point_cloud_filtering submodule. Each template takes the
// shared Parameters block as {0} and the Returns block as {1}; its own
// parameter lines continue the list the Parameters block begins.

namespace Kestrava {
namespace VisionPython {
namespace FilteringDocs {

// This string is only dedented, never formatted, so braces in it would appear as written.
inline constexpr const char* kSubmoduleDoc = "Performs various operations on point clouds.";

// The block starts with a newline, so the indentation before {0} stays on a blank line and
// "Parameters:" starts the next line. Entries use three tabs, which each template's own entries
// copy.
inline constexpr const char* kParametersBlock =
	R"doc(
		Parameters:
			point_clouds: input point cloud.
			use_gpu: attempts to improve performance by moving some of the computation onto the GPU.
			in_place: if set to True, input point clouds are overriden, instead of generating output.)doc";

// There is no trailing newline; every template puts {1} last, right before its closing delimiter.
// The empty in-place list matches runFilter's early return.
inline constexpr const char* kReturnsBlock =
	R"doc(
		Returns:
			list [ pointCloud ]: list of filtered point clouds, return Empty list if ``in_place`` is True.)doc";

// Bound as compute_normals with defaults window_size 5, radius 5.0, distance_threshold 30.0,
// remove_points True and use_nn False.
inline constexpr const char* kComputeNormals =
	R"doc(
		Computes a normal for each point from the relative positions of itself and other nearby points.
		If the point cloud is dense and has non-zero camera intrinsics and a non-identity transform matrix, the normals are chosen to point towards the camera.

		{0}
			window_size: Range around each point used for the normal of a dense point cloud if ``use_nn`` is disabled.
			radius: Neighborhood radius used for a sparse point cloud, or if ``use_nn`` is enabled.
			distance_threshold: For a dense point cloud with ``use_nn`` disabled: decides whether a pair of points is too far apart to be used.
			remove_points: Remove the points whose normal computation fails; otherwise their normal is set to NaN.
			use_nn: Dense point clouds use the approach of sparse ones. Has no effect on sparse point clouds.

		{1})doc";

// Bound defaults are window_size 9 and radius 5.0. Which of the two applies depends on use_gpu and
// density, as the text says.
inline constexpr const char* kDenoise =
	R"doc(
		Fits a plane at the position of each point, using randomly chosen points from the vicinity of that target point.
		The target point is then displaced onto that plane. Points with only 5 or fewer neighbors in range are not processed.

		{0}
			window_size: Search range for neighbor voxels, used if ``use_gpu`` is enabled and the point cloud is dense.
			radius: Search range in Millimeters for the nearest neighbor voxels when estimating the local plane, used if ``use_gpu`` is disabled or the point cloud is not dense.

		{1})doc";

// Worked example: a mean of 2.0, a std of 0.4 and the default M of 2.5 give a threshold of 3.0, so
// a point averaging 3.2 is removed.
inline constexpr const char* kSorFilter =
	R"doc(
		Removes all points whose average distance to their ``neighbors`` nearest neighbors exceeds a threshold:
		threshold = mean + M * std, where mean and std are the mean and the standard deviation of that average distance over all points of the point cloud, and M is ``std_dev_multiplier``.

		{0}
			neighbors: k+1 in the threshold equation: the number of neighbor points used for the average distance of each point.
			std_dev_multiplier: M in the threshold equation; lower values filter more strictly.

		{1})doc";

inline constexpr const char* kDistanceSubsampling =
	R"doc(
		Removes all points where one of their nearest neighbors is closer than a specified distance.

		{0}
			radius_mm: The minimum distance in Millimeters, all points with neighbors below this distance are removed.

		{1})doc";

// Example: border_crop [1, 2, 0, 0] trims one more index at low x and two at high x after the
// erosion.
inline constexpr const char* kRemoveBorders =
	R"doc(
		If the point cloud is dense, this removes the boundary by an erosion operation.
		Otherwise it does nothing.

		{0}
			border_pixels: Size of the erosion, in pixels of the dense point cloud.
			border_crop: Four indices of additional cropping after the erosion: the thickness of the boundary area to remove, in indices of the dense point cloud, in the order low x, high x, low y, high y.

		{1})doc";

// With the default of 70 degrees the threshold is cos 70° ≈ 0.342. A point whose normal is 80° off
// has a dot of about 0.174 and is removed.
inline constexpr const char* kViewingAngleFilter =
	R"doc(
		Removes all points where the dot product between the point normal and the normalized vector from the point to the origin (the camera) falls below a threshold, the cosine of the maximum angle.
		Does nothing on point clouds without point normals.

		{0}
			max_viewing_angle: The maximum allowed angle between the point position and point normal, in degrees.

		{1})doc";

inline constexpr const char* kAdditiveNoiseFilter =
	R"doc(
		Adds Gaussian noise to the position of all points.

		{0}
			noise_standard_deviation_mm: Standard deviation of the Gaussian distribution, in Millimeters.
			add_noise_in_normal_direction: If set and the point cloud has point normals, each point is displaced along its normal by a length drawn from the distribution.

		{1})doc";

// Example with the default 65536: discarding half of 100000 points leaves about 50000, and the
// shortfall of about 15536 is below the cloud size, so that many duplicates are added.
inline constexpr const char* kRandomSubsampling =
	R"doc(
		Discards points from the point cloud at random.

		{0}
			discard_probability: Probability between 0 and 1 with which each point is discarded, independently of the others.
			final_points_num: The number of points to reach: a larger point cloud loses randomly chosen surplus points, a smaller one gains duplicates of random existing points; when the shortfall exceeds the size of the point cloud, the whole point cloud is duplicated, possibly several times. 0 keeps the points left after discarding.

		{1})doc";

// Only the shared blocks appear, because invert_normals binds no parameters of its own.
inline constexpr const char* kInvertNormals =
	R"doc(
		Flips all normals.

		{0}

		{1})doc";

// Shares the name leaf_size and its default of 2.0 with uniform subsampling; only the reduction
// per voxel differs.
inline constexpr const char* kVoxelGridSubsampling =
	R"doc(
		Converts the point cloud to a voxel grid, then creates a new point cloud by averaging the points inside each voxel.

		{0}
			leaf_size: The size of a voxel in Millimeters.

		{1})doc";

inline constexpr const char* kUniformSubsampling =
	R"doc(
		Converts the point cloud to a voxel grid, then creates a new point cloud by keeping the points closest to each voxel center and discarding the rest.

		{0}
			leaf_size: The size of a voxel in Millimeters.

		{1})doc";

// Example with the defaults radius 5.0 and min_num_neighbors 3: a point with two other points
// within that radius is removed.
inline constexpr const char* kRadiusOutlierRemoval =
	R"doc(
		Removes all points that have less than the required number of neighbors inside the given radius.

		{0}
			radius: Search radius around each point, in Millimeters.
			min_num_neighbors: Amount of other points required inside the search volume to keep the target point.

		{1})doc";

// Worked variation: principal variances 4, 3 and 0.1 give 0.1 / 7.1 ≈ 0.014, below the default
// max_variation of 0.1, so the point may join.
inline constexpr const char* kClusteredIterativeSubsampling =
	R"doc(
		Downsamples the point cloud by grouping nearby points into clusters, then replacing them with the average over each cluster.
		Clusters grow by iteratively adding nearby points that meet the conditions of the three parameters below.

		{0}
			max_points_per_cluster: A cluster that already holds this many points gets no more points; a new cluster is started instead.
			max_variation: A point is not added if it would raise the variation of the cluster above this value. The variation is the variance along the least significant principal component divided by the sum of the variances along all three principal components.
			cluster_radius: The largest distance in Millimeters between points of one cluster.

		{1})doc";

// With the default max_points_per_cluster of 30, a 40-point cluster is split even when its
// variation is below 0.1.
inline constexpr const char* kClusteredHierarchicalSubsampling =
	R"doc(
		Downsamples the point cloud by grouping nearby points into clusters, then replacing them with the average over each cluster.
		The whole point cloud starts as one cluster, and every cluster that violates the settings below is split along the axis of its most significant principal component.

		{0}
			max_points_per_cluster: A cluster with more points is split.
			max_variation: A cluster whose variation (the variance along the least significant principal component divided by the sum of the variances along all three principal components) exceeds this value is split.

		{1})doc";

// The default dilation_radius of 0 skips the dilation, and the max_number default leaves the
// component count unlimited in practice.
inline constexpr const char* kConnectedComponentRemoval =
	R"doc(
		If the point cloud is dense, groups its index map into connected components and discards all points whose component does not reach the minimum size.
		Otherwise it does nothing.

		{0}
			min_size: Minimum size of a component, in pixels of the dense point cloud.
			max_number: Largest number of components that remain.
			dilation_radius: If greater than 0, the index map is dilated with this radius before the component analysis.

		{1})doc";

// Example: a window_size of 4 runs as 3. The bound defaults are 3 and 5.0.
inline constexpr const char* kFlyingPixelFilter =
	R"doc(
		If the point cloud is dense, converts it to a depth image and computes for each pixel the mean absolute difference to the other pixels of a search window centered on it; where that mean exceeds a threshold, the associated point is discarded.
		Point clouds that are not dense are left alone.

		{0}
			window_size: Diameter of the search window on the depth image. It must be odd: the algorithm reduces an even value by 1.
			max_allowed_depth_var: Threshold for the mean absolute difference.

		{1})doc";

// Example with scale 1.0: in sphere mode the farthest point ends 0.5 from the center; in box mode
// a 200×100×50 box is scaled by 1/200.
inline constexpr const char* kNormalize =
	R"doc(
		Moves the point clouds such that the center is at the coordinate origin.
		Then the point positions are multiplied by a factor chosen by the active mode:
		* sphere mode: the point farthest from the center ends at half the scale from it.
		* bounding box mode: the largest side of the axis-aligned bounding box ends with the length of the scale.

		{0}
			scale: Target size in Millimeters.
			same_scale: Apply one factor to all point clouds of the list (typically only the largest then meets the condition); otherwise each point cloud is normalized by itself.
			use_sphere: use shpere mode instead of bounding box mode.

		{1})doc";

// Each input yields three output clouds, so in copy mode the returned list is three times as long
// as the input list.
inline constexpr const char* kEstimateCurvature =
	R"doc(
		Computes the direction of maximum curvature at each point and creates three output point clouds that encode the three components of this direction vector as heat map (red > blue) stored in the point colors.

		{0}
			num_neighbors: Number of nearby points considered for the curvature at each point.

		{1})doc";

// Bound defaults are 5.0, 30.0, 0.1, 90.0, 0.99 and True, all set on the host through one setter.
inline constexpr const char* kQuadricBasedSubsampling =
	R"doc(
		Builds a probabilistic plane quadric at each point, converts the point cloud into a sparse voxel grid, averages the quadrics and normals of the voxels within a radius, and builds a point cloud again from the averaged quadrics and normals of the voxels.
		The point clouds need normals.

		{0}
			voxel_grid_size: Cell size of the voxel grid, in Millimeters.
			consolidating_radius: Averaging radius, in Millimeters.
			std: Variance for constructing the quadric.
			max_angle: Neighboring voxels only count if the angle between their normal and the normal of the target voxel does not exceed this value, in degrees.
			min_color_dot: If color weighting is enabled, neighboring voxels only count if the dot product of their normalized RGB color and that of the target voxel exceeds this value.
			use_colors: See above.

		{1})doc";

}    // namespace FilteringDocs
}    // namespace VisionPython
}    // namespace Kestrava
