// Distance subsampling against the greedy pass it stands for: in point order,
// a valid point stays unless a point that stayed before it lies closer than
// the radius. The clouds are large enough for many batches of decisions, in
// orders that put a point's earlier neighbours in earlier batches (shuffled),
// in its own batch (sorted either way) or crowd thousands of them together.

#include <kestrava/algorithms/filtering/NeighbourGrid.h>
#include <kestrava/algorithms/filtering/PointCloudFilteringAlgorithm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace Kestrava;

namespace {

using Points = std::vector<Eigen::Vector3d>;

/// The kept points of the greedy pass in point order. The neighbours come
/// from the grid's radius search, which its own tests hold to brute force.
Points greedyReference(const Points& points, double radius)
{
	std::vector<int> valid;
	for (size_t i = 0; i < points.size(); ++i)
		if (points[i].allFinite())
			valid.push_back(static_cast<int>(i));
	std::vector<std::vector<int>> earlier(points.size());
	const NeighbourGrid grid = NeighbourGrid::forRadius(points, &valid, radius);
	grid.forEachWithinRadius(radius, [&](int point, const Neighbours& nb) {
		for (int k = 0; k < nb.count; ++k)
			if (nb.indices[k] < point && nb.squaredDistances[k] < radius * radius)
				earlier[static_cast<size_t>(point)].push_back(nb.indices[k]);
	});
	std::vector<char> kept(points.size(), 0);
	Points out;
	for (int i : valid)
	{
		const std::vector<int>& before = earlier[static_cast<size_t>(i)];
		kept[static_cast<size_t>(i)] = std::none_of(before.begin(), before.end(), [&](int j) { return kept[static_cast<size_t>(j)] != 0; });
		if (kept[static_cast<size_t>(i)])
			out.push_back(points[static_cast<size_t>(i)]);
	}
	return out;
}

Points subsampled(const Points& points, double radius)
{
	PointCloud cloud(points, {}, {}, 0, 0);
	PointCloudFilteringAlgorithm filter({&cloud});
	filter.setMode(PointCloudFilteringAlgorithm::DISTANCE_SUBSAMPLING);
	filter.setSubsampleRadius(radius);
	filter.compute();
	EXPECT_EQ(filter.status(), Algorithm::Success);
	return cloud.points();
}

/// z = 40 sin(x / 90) cos(y / 70) over side x side mm, a point per mm^2
/// (jittered), in row order.
Points scanSurface(int side, std::mt19937& rng)
{
	std::normal_distribution<double> jitter(0.0, 0.05);
	Points points;
	for (int v = 0; v < side; ++v)
		for (int u = 0; u < side; ++u)
			points.emplace_back(u + jitter(rng), v + jitter(rng), 40.0 * std::sin(u / 90.0) * std::cos(v / 70.0) + jitter(rng));
	return points;
}

/// n points spread evenly over the cube [low, high)^3.
Points uniformCube(int n, double low, double high, std::mt19937& rng)
{
	std::uniform_real_distribution<double> u(low, high);
	Points points(static_cast<size_t>(n));
	for (Eigen::Vector3d& p : points)
		p = Eigen::Vector3d(u(rng), u(rng), u(rng));
	return points;
}

Points shuffled(Points points, std::mt19937& rng)
{
	std::shuffle(points.begin(), points.end(), rng);
	return points;
}

struct SubsamplingCase
{
	std::string name;
	double radius;
	std::function<Points(std::mt19937&)> make;
};

void PrintTo(const SubsamplingCase& c, std::ostream* out)
{
	*out << c.name;
}

std::vector<SubsamplingCase> subsamplingCases()
{
	return {
		// a million points: the batches are a share of the cloud, larger
		// than the smallest batch
		{"shuffled_scan_of_a_million_points", 2.0, [](std::mt19937& rng) { return shuffled(scanSurface(1060, rng), rng); }},
		{"scan_in_row_order", 2.5, [](std::mt19937& rng) { return scanSurface(600, rng); }},
		{"scan_in_reverse_row_order",
		 2.5,
		 [](std::mt19937& rng) {
			 Points points = scanSurface(600, rng);
			 std::reverse(points.begin(), points.end());
			 return points;
		 }},
		// ties: nodes at exactly the radius from each other, and a copy half
		// a step off, the two mixed
		{"lattice_and_its_half_step_copy",
		 1.0,
		 [](std::mt19937& rng) {
			 Points points;
			 for (int x = -30; x < 30; ++x)
				 for (int y = -30; y < 30; ++y)
					 for (int z = 0; z < 40; ++z)
					 {
						 points.emplace_back(x, y, z);
						 points.emplace_back(x + 0.5, y, z);
					 }
			 return shuffled(points, rng);
		 }},
		// a volume in steps of 0.1 with exact copies of points and invalid
		// points between them
		{"duplicates_and_invalid_points",
		 1.0,
		 [](std::mt19937& rng) {
			 Points points = uniformCube(300000, 0.0, 40.0, rng);
			 for (Eigen::Vector3d& p : points)
				 p = p.unaryExpr([](double v) { return std::round(v * 10.0) / 10.0; });
			 for (size_t i = 0; i + 1 < points.size(); i += 37)
				 points[i + 1] = points[i];
			 for (size_t i = 5; i < points.size(); i += 1000)
				 points[i] = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
			 return shuffled(points, rng);
		 }},
		// thousands of points within the radius of each other: more earlier
		// neighbours than a search notes, decided one by one in their turn
		{"crowded_ball_in_a_sparse_volume",
		 3.0,
		 [](std::mt19937& rng) {
			 Points points = uniformCube(8000, -0.5, 0.5, rng);
			 const Points room = uniformCube(100000, -50.0, 50.0, rng);
			 points.insert(points.end(), room.begin(), room.end());
			 return shuffled(points, rng);
		 }},
		// a far point makes cells far wider than the radius, and the
		// coordinates span the widest grid there is
		{"far_point_widens_the_cells",
		 0.5,
		 [](std::mt19937& rng) {
			 Points points = uniformCube(200000, 0.0, 60.0, rng);
			 points.emplace_back(-3.0e6, 2.0e6, 1.0e6);
			 return shuffled(points, rng);
		 }},
		{"no_valid_point", 1.0, [](std::mt19937&) { return Points(5, Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN())); }},
		{"empty_cloud", 1.0, [](std::mt19937&) { return Points(); }},
	};
}

class DistanceSubsampling : public ::testing::TestWithParam<SubsamplingCase>
{
};

TEST_P(DistanceSubsampling, KeepsWhatTheGreedyPassInPointOrderKeeps)
{
	std::mt19937 rng(7);
	const Points points = GetParam().make(rng);
	const Points expected = greedyReference(points, GetParam().radius);
	const Points kept = subsampled(points, GetParam().radius);
	ASSERT_EQ(kept.size(), expected.size());
	for (size_t i = 0; i < kept.size(); ++i)
		ASSERT_EQ(kept[i], expected[i]) << "kept point " << i;
}

INSTANTIATE_TEST_SUITE_P(Clouds, DistanceSubsampling, ::testing::ValuesIn(subsamplingCases()),
						 [](const ::testing::TestParamInfo<SubsamplingCase>& info) { return info.param.name; });

TEST(DistanceSubsampling, KeepsALatticeSpacedAtTheRadiusAndDropsTheCopyBetween)
{
	std::mt19937 rng(3);
	Points points;
	for (int x = 0; x < 200; ++x)
		for (int y = 0; y < 200; ++y)
			for (int z = 0; z < 3; ++z)
				points.emplace_back(x, y, z);
	const size_t nodes = points.size();
	for (size_t i = 0; i < nodes; ++i)
		points.push_back(points[i] + Eigen::Vector3d(0.0, 0.0, 0.5));
	// the nodes first, in any order: each half-way point follows two of them
	std::shuffle(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(nodes), rng);
	std::shuffle(points.begin() + static_cast<std::ptrdiff_t>(nodes), points.end(), rng);
	const Points kept = subsampled(points, 1.0);
	EXPECT_EQ(kept, Points(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(nodes)));
}

}    // namespace
