// Outlier removal: statistical (mean distance to the k nearest) and by the
// number of neighbours within a radius.

#include "FilterModes.h"

#include <kestrava/algorithms/filtering/NeighbourGrid.h>

#include <algorithm>
#include <cmath>

namespace Kestrava {
namespace Filtering {

FilteredCloud removeStatisticalOutliers(const PointCloud& cloud, const Settings& s)
{
	const std::vector<Eigen::Vector3d>& points = cloud.points();
	const ValidPoints valid(cloud);
	const int indexed = valid.count();
	const int k = std::min(s.sorNeighbors, indexed);
	checkNeighbourWork(indexed, k, "Statistical outlier removal");

	// mean distance of each point to its k nearest (itself among them)
	std::vector<double> meanDistance(points.size(), -1.0);
	if (k > 0)
	{
		const NeighbourGrid grid = NeighbourGrid::forNearest(points, valid.subset(), k);
		grid.forEachNearest(k, [&](int i, const Neighbours& nb) {
			double sum = 0.0;
			for (int j = 0; j < nb.count; ++j)
				sum += std::sqrt(nb.squaredDistances[j]);
			meanDistance[static_cast<size_t>(i)] = sum / nb.count;
		});
	}

	double sum = 0.0;
	for (double d : meanDistance)
		if (d >= 0.0)
			sum += d;
	const double mean = indexed ? sum / indexed : 0.0;
	double squares = 0.0;
	for (double d : meanDistance)
		if (d >= 0.0)
			squares += (d - mean) * (d - mean);
	const double deviation = indexed > 1 ? std::sqrt(squares / (indexed - 1)) : 0.0;
	// at most the threshold stays: a cloud whose points all have the same
	// mean distance (a perfect grid) keeps every point
	const double threshold = mean + s.sorStdDevMultiplier * deviation;

	std::vector<uint8_t> keep(points.size(), 0);
	for (size_t i = 0; i < points.size(); ++i)
		keep[i] = meanDistance[i] >= 0.0 && meanDistance[i] <= threshold;
	return removeUnflagged(cloud, keep);
}

FilteredCloud removeRadiusOutliers(const PointCloud& cloud, const Settings& s)
{
	const std::vector<Eigen::Vector3d>& points = cloud.points();
	const ValidPoints valid(cloud);
	std::vector<uint8_t> keep(points.size(), 0);
	const NeighbourGrid grid = radiusGrid(cloud, valid, s.outlierRadius, "Radius outlier removal");
	// the point itself is among its neighbours and does not count
	grid.forEachWithinRadius(s.outlierRadius, [&](int i, const Neighbours& nb) {
		keep[static_cast<size_t>(i)] = nb.count - 1 >= s.minNeighborsWithinRadius;
	});
	return removeUnflagged(cloud, keep);
}

}    // namespace Filtering
}    // namespace Kestrava
