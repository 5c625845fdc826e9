// Scratch memory is kept between calls: building the grid of a large cloud
// again maps no fresh pages (each one a page fault, dear on a virtual
// machine), and what is kept stays within its bound.

#include <kestrava/algorithms/filtering/NeighbourGrid.h>
#include <kestrava/algorithms/parallel/Scratch.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace Kestrava;

namespace {

long minorFaults()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_minflt;
}

std::vector<Eigen::Vector3d> shuffledSurface(size_t n)
{
	std::mt19937 rng(8);
	std::uniform_real_distribution<double> u(0.0, 1000.0);
	std::vector<Eigen::Vector3d> points(n);
	for (Eigen::Vector3d& p : points)
	{
		const double x = u(rng), y = u(rng);
		p = Eigen::Vector3d(x, y, 40.0 * std::sin(x / 90.0) * std::cos(y / 70.0));
	}
	return points;
}

}    // namespace

TEST(ScratchReuse, RepeatedGridsOfALargeCloudMapNoFreshPages)
{
	const std::vector<Eigen::Vector3d> points = shuffledSurface(1000000);
	auto build = [&] {
		const NeighbourGrid radius = NeighbourGrid::forRadius(points, nullptr, 1.0);
		const NeighbourGrid nearest = NeighbourGrid::forNearest(points, nullptr, 7);
		return radius.cells().cellCount() + nearest.cells().cellCount();
	};
	const int cells = build();
	// the grids' arrays alone take some 100 MB: 25,000 pages a build if
	// they were mapped afresh
	for (int repeat = 0; repeat < 3; ++repeat)
	{
		const long before = minorFaults();
		EXPECT_EQ(build(), cells);
		EXPECT_LT(minorFaults() - before, 500) << "build " << repeat + 2;
	}
}

TEST(ScratchReuse, ABlockGivenBackServesTheNextRequestOfItsSizeAndNoMoreIsKeptThanTheLimit)
{
	const size_t bytes = size_t(24) << 20;
	void* first = Scratch::take(bytes);
	static_cast<uint8_t*>(first)[bytes - 1] = 1;
	Scratch::give(first, bytes);
	EXPECT_GE(Scratch::keptBytes(), bytes);
	void* second = Scratch::take(bytes - 4096);
	EXPECT_EQ(second, first);
	// a request far smaller leaves the large block for a request of its size
	void* small = Scratch::take(bytes / 8);
	EXPECT_NE(small, first);
	Scratch::give(small, bytes / 8);
	Scratch::give(second, bytes - 4096);

	std::vector<void*> blocks;
	for (size_t k = 0; k < Scratch::keptLimit() / bytes + 4; ++k)
		blocks.push_back(Scratch::take(bytes));
	for (void* block : blocks)
		Scratch::give(block, bytes);
	EXPECT_LE(Scratch::keptBytes(), Scratch::keptLimit());
}
