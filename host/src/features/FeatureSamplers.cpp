#include <kestrava/algorithms/features/FeatureSampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <unordered_map>

namespace Kestrava {

namespace {

/// Cell coordinate of `v` in a grid of cells `cell` wide. Clamped so that the
/// conversion is defined for any finite value; points within one cell of
/// each other still land in neighbouring (or the same) cells.
int64_t cellOf(double v, double cell)
{
	constexpr double kLimit = 4.0e15;
	const double c = std::floor(v / cell);
	if (!(c > -kLimit))    // also NaN
		return static_cast<int64_t>(-kLimit);
	if (c > kLimit)
		return static_cast<int64_t>(kLimit);
	return static_cast<int64_t>(c);
}

struct CellKeyHash
{
	size_t operator()(const std::pair<int64_t, int64_t>& k) const
	{
		return static_cast<size_t>(static_cast<uint64_t>(k.first) * 73856093u ^ static_cast<uint64_t>(k.second) * 19349663u);
	}
};

}    // namespace

std::vector<Keypoint> NMSSampler::sample(const std::vector<Keypoint>& keypoints) const
{
	std::vector<size_t> order(keypoints.size());
	std::iota(order.begin(), order.end(), size_t(0));
	std::stable_sort(order.begin(), order.end(),
					 [&](size_t a, size_t b) { return keypoints[a].response > keypoints[b].response; });

	const double radius = p_radius;
	std::vector<Keypoint> kept;
	if (!(radius > 0))    // also NaN: nothing to suppress
	{
		kept.reserve(keypoints.size());
		for (size_t i : order)
			kept.push_back(keypoints[i]);
		return kept;
	}

	// Kept keypoints are filed in square cells of the radius, so every kept
	// keypoint within the radius of a candidate is in one of the 3x3 cells
	// around it.
	std::unordered_map<std::pair<int64_t, int64_t>, std::vector<size_t>, CellKeyHash> cells;
	const double radius2 = radius * radius;
	for (size_t i : order)
	{
		const Eigen::Vector2d& p = keypoints[i].location;
		const int64_t cx = cellOf(p.x(), radius), cy = cellOf(p.y(), radius);
		bool suppressed = false;
		for (int64_t dy = -1; dy <= 1 && !suppressed; ++dy)
		{
			for (int64_t dx = -1; dx <= 1 && !suppressed; ++dx)
			{
				auto it = cells.find({cx + dx, cy + dy});
				if (it == cells.end())
					continue;
				for (size_t k : it->second)
				{
					if ((kept[k].location - p).squaredNorm() < radius2)
					{
						suppressed = true;
						break;
					}
				}
			}
		}
		if (!suppressed)
		{
			cells[{cx, cy}].push_back(kept.size());
			kept.push_back(keypoints[i]);
		}
	}
	return kept;
}

}    // namespace Kestrava
