// Subsampling by clusters: grown from seeds (iterative) or split from the
// whole cloud (hierarchical); one mean point per cluster.

#include "FilterModes.h"

#include <kestrava/algorithms/filtering/NeighbourGrid.h>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>

namespace Kestrava {
namespace Filtering {

namespace {

/// The sparse result of clusters given as ranges of `members`.
FilteredCloud clusterMeans(const PointCloud& cloud, const std::vector<int>& members, const std::vector<int>& starts)
{
	const size_t count = starts.empty() ? 0 : starts.size() - 1;
	FilteredCloud out = sized(cloud, count);
	for (size_t c = 0; c < count; ++c)
		storeMean(cloud, members.data() + starts[c], members.data() + starts[c + 1], out, c);
	return out;
}

}    // namespace

FilteredCloud clusteredIterativeSubsampling(const PointCloud& cloud, const Settings& s)
{
	const ValidPoints valid(cloud);
	if (valid.count() == 0)
		return {};
	const int maxPoints = s.maxPointsPerClusterIterative;
	const double radius = s.clusterRadiusIterative;
	// each candidate is checked against every member (the largest distance
	// in a cluster), and a seed looks at about five clusters' worth of points
	checkNeighbourWork(valid.count(), 5.0 * maxPoints, "Clustered iterative subsampling");

	// cells of about half a cluster: the 3x3x3 block around a seed holds the
	// points a cluster can take
	const std::vector<Eigen::Vector3d>& points = cloud.points();
	const NeighbourGrid grid = NeighbourGrid::forNearest(points, valid.subset(), maxPoints);
	const CellIndex& cells = grid.cells();
	const int64_t reach = std::min<int64_t>(2, std::max<int64_t>(1, static_cast<int64_t>(std::ceil(radius / cells.cellSize()))));

	std::vector<uint8_t> taken(points.size(), 0);
	std::vector<int> members, starts{0}, cluster;
	std::vector<std::pair<double, int>> candidates;
	for (int seed = 0; seed < cloud.size(); ++seed)
	{
		if (taken[static_cast<size_t>(seed)] || !cloud.isValidPoint(seed))
			continue;
		const Eigen::Vector3d& origin = points[static_cast<size_t>(seed)];
		const CellCoord centre = cells.coordOf(origin);
		candidates.clear();
		const CellCoord low = (centre.array() - reach).matrix().cwiseMax(cells.lowCorner());
		const CellCoord high = (centre.array() + reach).matrix().cwiseMin(cells.highCorner());
		cells.forEachCellIn(low, high, [&](int cell) {
			for (const int* p = cells.begin(cell); p != cells.end(cell); ++p)
			{
				const double d2 = (points[static_cast<size_t>(*p)] - origin).squaredNorm();
				if (*p != seed && !taken[static_cast<size_t>(*p)] && d2 <= radius * radius)
					candidates.emplace_back(d2, *p);
			}
		});
		std::sort(candidates.begin(), candidates.end());

		// the nearest free points join while the cluster stays small, narrow
		// and flat enough
		cluster.assign(1, seed);
		CovarianceSum shape;
		shape.add(origin);
		for (const auto& [d2, candidate] : candidates)
		{
			if (static_cast<int>(cluster.size()) >= maxPoints)
				break;
			const Eigen::Vector3d& p = points[static_cast<size_t>(candidate)];
			const bool close = std::all_of(cluster.begin(), cluster.end(), [&](int m) {
				return (points[static_cast<size_t>(m)] - p).squaredNorm() <= radius * radius;
			});
			if (!close)
				continue;
			CovarianceSum grown = shape;
			grown.add(p);
			if (grown.fit().variation > s.maxVariationIterative)
				continue;
			shape = grown;
			cluster.push_back(candidate);
		}
		for (int m : cluster)
			taken[static_cast<size_t>(m)] = 1;
		std::sort(cluster.begin(), cluster.end());
		members.insert(members.end(), cluster.begin(), cluster.end());
		starts.push_back(static_cast<int>(members.size()));
	}
	return clusterMeans(cloud, members, starts);
}

FilteredCloud clusteredHierarchicalSubsampling(const PointCloud& cloud, const Settings& s)
{
	std::vector<int> order;
	for (int i = 0; i < cloud.size(); ++i)
		if (cloud.isValidPoint(i))
			order.push_back(i);
	if (order.empty())
		return {};
	const std::vector<Eigen::Vector3d>& points = cloud.points();
	// the spread that decides the splits is a sum of squared distances
	measurableBounds(points, &order);

	// ranges of `order` still to look at (and their depth), depth first, the
	// lower half first. Splits at the mean can be lopsided; past a depth that
	// balanced splits never reach, a range is split at its median instead,
	// so the work stays near n log n.
	struct Range
	{
		int begin, end, depth;
	};
	const int deepest = 64 + 2 * static_cast<int>(std::log2(static_cast<double>(order.size()) + 1.0));
	std::vector<Range> pending{{0, static_cast<int>(order.size()), 0}};
	std::vector<int> members, starts{0};
	while (!pending.empty())
	{
		const auto [begin, end, depth] = pending.back();
		pending.pop_back();
		CovarianceSum shape;
		for (int i = begin; i < end; ++i)
			shape.add(points[static_cast<size_t>(order[static_cast<size_t>(i)])]);
		const PlaneFit fit = shape.fit();
		int middle = begin;
		if (end - begin > s.maxPointsPerClusterHierarchical || fit.variation > s.maxVariationHierarchical)
		{
			// split at the mean, across the axis of largest spread
			Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(shape.covariance());
			const Eigen::Vector3d axis = solver.eigenvectors().col(2);
			const Eigen::Vector3d mean = shape.mean();
			auto along = [&](int p) { return (points[static_cast<size_t>(p)] - mean).dot(axis); };
			const auto first = order.begin() + begin, last = order.begin() + end;
			if (depth < deepest)
				middle = static_cast<int>(std::stable_partition(first, last, [&](int p) { return along(p) < 0.0; }) - order.begin());
			// too deep, or points the mean cannot part (all on one spot): halves
			// at the median keep the count in bounds
			if ((middle == begin || middle == end) && end - begin > s.maxPointsPerClusterHierarchical)
			{
				middle = begin + (end - begin) / 2;
				std::nth_element(first, order.begin() + middle, last, [&](int a, int b) { return along(a) < along(b); });
			}
		}
		if (middle == begin || middle == end)
		{
			// small and flat enough, or flat points that cannot be told apart
			std::vector<int> cluster(order.begin() + begin, order.begin() + end);
			std::sort(cluster.begin(), cluster.end());
			members.insert(members.end(), cluster.begin(), cluster.end());
			starts.push_back(static_cast<int>(members.size()));
			continue;
		}
		pending.push_back({middle, end, depth + 1});
		pending.push_back({begin, middle, depth + 1});
	}
	return clusterMeans(cloud, members, starts);
}

}    // namespace Filtering
}    // namespace Kestrava
