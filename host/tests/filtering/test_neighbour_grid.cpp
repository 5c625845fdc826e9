// The grid's radius and k-nearest answers against brute force, on clouds
// that stress it: a surface, a volume, isolated far points, duplicates, and
// extents far beyond what one 64-bit cell key can hold.

#include <kestrava/algorithms/filtering/NeighbourGrid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Kestrava;

namespace {

// One named cloud per parameter; PrintTo and the suite's naming lambda show only the name.
struct CloudCase
{
	std::string name;
	std::vector<Eigen::Vector3d> points;
};

// n points drawn evenly over a 60 x 60 square and lifted onto a height field that rises and falls
// by at most 5.
std::vector<Eigen::Vector3d> wavySurface(int n, std::mt19937& rng)
{
	std::uniform_real_distribution<double> u(0.0, 60.0);
	std::vector<Eigen::Vector3d> points;
	for (int i = 0; i < n; ++i)
	{
		const double x = u(rng), y = u(rng);
		points.emplace_back(x, y, 5.0 * std::sin(x / 9.0) * std::cos(y / 7.0));
	}
	return points;
}

std::vector<CloudCase> clouds()
{
	// A single generator feeds every case in turn, so each cloud depends on the draws made for the
	// cases built before it.
	std::mt19937 rng(3);
	std::vector<CloudCase> out;
	out.push_back({"surface", wavySurface(6000, rng)});

	std::uniform_real_distribution<double> u(-10.0, 10.0);
	std::vector<Eigen::Vector3d> volume;
	for (int i = 0; i < 5000; ++i)
		volume.emplace_back(u(rng), u(rng), u(rng));
	out.push_back({"volume", volume});

	// a dense patch plus far, lonely points (the tree fallback)
	std::vector<Eigen::Vector3d> outliers = wavySurface(4000, rng);
	for (int i = 0; i < 40; ++i)
		outliers.emplace_back(1e4 * u(rng), 1e4 * u(rng), 1e3 * u(rng));
	out.push_back({"outliers", outliers});

	// many points on the same spot
	std::vector<Eigen::Vector3d> duplicates(300, Eigen::Vector3d(1, 2, 3));
	for (int i = 0; i < 300; ++i)
		duplicates.emplace_back(u(rng), u(rng), 0.0);
	out.push_back({"duplicates", duplicates});

	// far from the origin: the cells start at the cloud, not at 0
	std::vector<Eigen::Vector3d> far = wavySurface(2000, rng);
	for (Eigen::Vector3d& p : far)
		p += Eigen::Vector3d(1e9, -1e9, 1e8);
	out.push_back({"far_from_origin", far});
	return out;
}

// The list includes point i itself at distance 0, so the grid must report each point among its own
// neighbours; only distances are compared, so it does not matter which of several tied points is
// reported.
std::vector<double> bruteNearest(const std::vector<Eigen::Vector3d>& points, int i, int k)
{
	std::vector<double> d;
	for (const Eigen::Vector3d& p : points)
		d.push_back((p - points[static_cast<size_t>(i)]).squaredNorm());
	const size_t kept = static_cast<size_t>(std::min<int>(k, static_cast<int>(d.size())));
	std::partial_sort(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(kept), d.end());
	d.resize(kept);
	return d;
}

void PrintTo(const CloudCase& c, std::ostream* out)
{
	*out << c.name;
}

class GridSearch : public ::testing::TestWithParam<CloudCase>
{
};

}    // namespace

// k nearest, small k (an insertion list) and large (kept within a bound), in
// either order: the same distances as brute force, each with the position
// of its point
TEST_P(GridSearch, NearestMatchesBruteForce)
{
	const std::vector<Eigen::Vector3d>& points = GetParam().points;
	for (NeighbourOrder order : {NeighbourOrder::NearestFirst, NeighbourOrder::Any})
		for (int k : {1, 7, 30, 100})
		{
			const NeighbourGrid grid = NeighbourGrid::forNearest(points, nullptr, k);
			std::vector<std::vector<double>> found(points.size());
			// visits is atomic, so the count stays right even if callbacks run at the same time;
			// found is safe because each callback writes only its own point's slot.
			std::atomic<int> visits{0};
			grid.forEachNearest(
				k,
				[&](int p, const Neighbours& nb) {
					++visits;
					found[static_cast<size_t>(p)].assign(nb.squaredDistances, nb.squaredDistances + nb.count);
					for (int i = 0; i < nb.count; ++i)
					{
						const Eigen::Vector3d& q = points[static_cast<size_t>(nb.indices[i])];
						// The reported distance must equal the one recomputed from the reported
						// index, and the reported position must be that point.
						EXPECT_DOUBLE_EQ(nb.squaredDistances[i], (q - points[static_cast<size_t>(p)]).squaredNorm());
						EXPECT_EQ(nb.positions[i], q);
					}
				},
				order);
			ASSERT_EQ(visits.load(), static_cast<int>(points.size())) << "k " << k;
			// Checking every 11th point keeps the brute-force check to about n / 11 full scans.
			for (size_t i = 0; i < points.size(); i += 11)
			{
				std::vector<double> distances = found[i];
				// With Any the distances may arrive in any order, so they are sorted before being
				// compared.
				if (order == NeighbourOrder::Any)
					std::sort(distances.begin(), distances.end());
				ASSERT_EQ(distances, bruteNearest(points, static_cast<int>(i), k)) << "point " << i << ", k " << k;
			}
		}
}

TEST_P(GridSearch, RadiusMatchesBruteForce)
{
	const std::vector<Eigen::Vector3d>& points = GetParam().points;
	for (double radius : {0.5, 2.0, 7.5})
	{
		const NeighbourGrid grid = NeighbourGrid::forRadius(points, nullptr, radius);
		std::vector<int> counts(points.size(), -1);
		grid.forEachWithinRadius(radius, [&](int p, const Neighbours& nb) { counts[static_cast<size_t>(p)] = nb.count; });
		for (size_t i = 0; i < points.size(); i += 5)
		{
			int expected = 0;
			for (const Eigen::Vector3d& q : points)
				expected += (q - points[i]).squaredNorm() <= radius * radius;
			ASSERT_EQ(counts[i], expected) << "point " << i << ", radius " << radius;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Clouds, GridSearch, ::testing::ValuesIn(clouds()),
						 [](const ::testing::TestParamInfo<CloudCase>& info) { return info.param.name; });

TEST(GridSearch, IndexesOnlyTheGivenSubset)
{
	// Point 2 is nearest to point 0 but lies outside the subset, so it is never found and never
	// visited, and its slot stays -1.
	std::vector<Eigen::Vector3d> points{{0, 0, 0}, {1, 0, 0}, {0.1, 0, 0}, {5, 0, 0}};
	const std::vector<int> subset{0, 1, 3};
	const NeighbourGrid grid = NeighbourGrid::forNearest(points, &subset, 2);
	std::vector<int> nearestOther(points.size(), -1);
	// Slot 0 of each answer is the point itself, so slot 1 holds the nearest other point; point 3
	// at x = 5 therefore gets point 1, which lies 4 away.
	grid.forEachNearest(2, [&](int p, const Neighbours& nb) { nearestOther[static_cast<size_t>(p)] = nb.indices[1]; });
	EXPECT_EQ(nearestOther, (std::vector<int>{1, 0, -1, 1}));
}

TEST(GridSearch, RefusesPointsTooFarApartToMeasure)
{
	// The x gap of 1e300 squared is 1e600, beyond the largest double, so both builders throw
	// range_error.
	const std::vector<Eigen::Vector3d> points{{0, 0, 0}, {1, 0, 0}, {1e300, -1e300, 5}};
	EXPECT_THROW(NeighbourGrid::forNearest(points, nullptr, 2), std::range_error);
	EXPECT_THROW(NeighbourGrid::forRadius(points, nullptr, 1.0), std::range_error);
}

TEST(CellIndex, GroupsCellsBeyondOneSixtyFourBitKey)
{
	// a picometre cell over a kilometre: 60 bits per axis, so the cells are
	// compared by their coordinates
	const std::vector<Eigen::Vector3d> points{{0, 0, 0}, {1e6, 0, 0}, {0, 1e6, 0}, {0, 0, 0}, {1e6, 1e6, 1e6}, {0, 0, 1e6}};
	// 1e6 / 1e-9 gives 1e15 cells along each axis, more than one 64-bit key can hold for all three
	// axes.
	const CellIndex cells(points, nullptr, Eigen::Vector3d::Zero(), 1e-9);
	// Points 0 and 3 share the origin's cell, so six points fill five cells.
	ASSERT_EQ(cells.cellCount(), 5);
	EXPECT_EQ(std::vector<int>(cells.begin(0), cells.end(0)), (std::vector<int>{0, 3}));
	for (int c = 1; c < cells.cellCount(); ++c)
		EXPECT_TRUE(CellIndex::before(cells.coord(c - 1), cells.coord(c)));
	// The point at (1e6, 1e6, 1e6) is expected in the last cell, and find must map its coordinates
	// back to that cell.
	EXPECT_EQ(cells.find(cells.coordOf(points[4])), cells.cellCount() - 1);
}

TEST(CellIndex, GroupsPointsByCellAndRefusesCellsTooSmallForTheExtent)
{
	std::vector<Eigen::Vector3d> points{{0.2, 0.2, 0.2}, {1.5, 0.1, 0.1}, {0.9, 0.9, 0.9}, {1.1, 0.5, 0.5}};
	// With cells of size 1 from the origin, points 0 and 2 fall in cell (0, 0, 0) and points 1 and
	// 3 in cell (1, 0, 0), each listed in input order.
	const CellIndex cells(points, nullptr, Eigen::Vector3d::Zero(), 1.0);
	ASSERT_EQ(cells.cellCount(), 2);
	EXPECT_EQ(std::vector<int>(cells.begin(0), cells.end(0)), (std::vector<int>{0, 2}));
	EXPECT_EQ(std::vector<int>(cells.begin(1), cells.end(1)), (std::vector<int>{1, 3}));
	EXPECT_EQ(cells.find(CellCoord(1, 0, 0)), 1);
	// A cell that holds no point is reported as -1.
	EXPECT_EQ(cells.find(CellCoord(0, 1, 0)), -1);

	std::vector<Eigen::Vector3d> far{{0, 0, 0}, {1e30, 0, 0}};
	// 1e30 / 1e-3 gives 1e33 cells along one axis, which is a range error, whereas a cell size of
	// zero is refused as an invalid argument.
	EXPECT_THROW(CellIndex(far, nullptr, Eigen::Vector3d::Zero(), 1e-3), std::range_error);
	EXPECT_THROW(CellIndex(far, nullptr, Eigen::Vector3d::Zero(), 0.0), std::invalid_argument);
}
