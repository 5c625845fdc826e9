// The grid's radius and k-nearest answers against brute force, on clouds
// that stress it: a surface, a volume, isolated far points, duplicates, and
// extents far beyond what one 64-bit cell key can hold.

#include <kestrava/algorithms/filtering/NeighbourGrid.h>
#include <kestrava/algorithms/parallel/ParallelFor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Kestrava;

namespace {

struct CloudCase
{
	std::string name;
	std::vector<Eigen::Vector3d> points;
};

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

TEST_P(GridSearch, NearestMatchesBruteForce)
{
	const std::vector<Eigen::Vector3d>& points = GetParam().points;
	for (int k : {1, 7, 30})
	{
		const NeighbourGrid grid = NeighbourGrid::forNearest(points, nullptr, k);
		std::vector<std::vector<double>> found(points.size());
		std::atomic<int> visits{0};
		grid.forEachNearest(k, [&](int p, const Neighbours& nb) {
			++visits;
			found[static_cast<size_t>(p)].assign(nb.squaredDistances, nb.squaredDistances + nb.count);
			for (int i = 0; i < nb.count; ++i)
				EXPECT_DOUBLE_EQ(nb.squaredDistances[i], (points[static_cast<size_t>(nb.indices[i])] - points[static_cast<size_t>(p)]).squaredNorm());
		});
		ASSERT_EQ(visits.load(), static_cast<int>(points.size())) << "k " << k;
		for (size_t i = 0; i < points.size(); i += 11)
			ASSERT_EQ(found[i], bruteNearest(points, static_cast<int>(i), k)) << "point " << i << ", k " << k;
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
			int single = 0;
			grid.visitWithinRadius(points[i], radius, [&](int, double) { return ++single, true; });
			ASSERT_EQ(single, expected);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Clouds, GridSearch, ::testing::ValuesIn(clouds()),
						 [](const ::testing::TestParamInfo<CloudCase>& info) { return info.param.name; });

TEST(GridSearch, IndexesOnlyTheGivenSubset)
{
	std::vector<Eigen::Vector3d> points{{0, 0, 0}, {1, 0, 0}, {0.1, 0, 0}, {5, 0, 0}};
	const std::vector<int> subset{0, 1, 3};
	const NeighbourGrid grid = NeighbourGrid::forNearest(points, &subset, 2);
	std::vector<int> nearestOther(points.size(), -1);
	grid.forEachNearest(2, [&](int p, const Neighbours& nb) { nearestOther[static_cast<size_t>(p)] = nb.indices[1]; });
	EXPECT_EQ(nearestOther, (std::vector<int>{1, 0, -1, 1}));
}

TEST(GridSearch, RefusesPointsTooFarApartToMeasure)
{
	const std::vector<Eigen::Vector3d> points{{0, 0, 0}, {1, 0, 0}, {1e300, -1e300, 5}};
	EXPECT_THROW(NeighbourGrid::forNearest(points, nullptr, 2), std::range_error);
	EXPECT_THROW(NeighbourGrid::forRadius(points, nullptr, 1.0), std::range_error);
}

TEST(CellIndex, GroupsCellsBeyondOneSixtyFourBitKey)
{
	// a picometre cell over a kilometre: 60 bits per axis, so the cells are
	// compared by their coordinates
	const std::vector<Eigen::Vector3d> points{{0, 0, 0}, {1e6, 0, 0}, {0, 1e6, 0}, {0, 0, 0}, {1e6, 1e6, 1e6}, {0, 0, 1e6}};
	const CellIndex cells(points, nullptr, Eigen::Vector3d::Zero(), 1e-9);
	ASSERT_EQ(cells.cellCount(), 5);
	EXPECT_EQ(std::vector<int>(cells.begin(0), cells.end(0)), (std::vector<int>{0, 3}));
	for (int c = 1; c < cells.cellCount(); ++c)
		EXPECT_TRUE(CellIndex::before(cells.coord(c - 1), cells.coord(c)));
	EXPECT_EQ(cells.find(cells.coordOf(points[4])), cells.cellCount() - 1);
}

TEST(CellIndex, GroupsPointsByCellAndRefusesCellsTooSmallForTheExtent)
{
	std::vector<Eigen::Vector3d> points{{0.2, 0.2, 0.2}, {1.5, 0.1, 0.1}, {0.9, 0.9, 0.9}, {1.1, 0.5, 0.5}};
	const CellIndex cells(points, nullptr, Eigen::Vector3d::Zero(), 1.0);
	ASSERT_EQ(cells.cellCount(), 2);
	EXPECT_EQ(std::vector<int>(cells.begin(0), cells.end(0)), (std::vector<int>{0, 2}));
	EXPECT_EQ(std::vector<int>(cells.begin(1), cells.end(1)), (std::vector<int>{1, 3}));
	EXPECT_EQ(cells.find(CellCoord(1, 0, 0)), 1);
	EXPECT_EQ(cells.find(CellCoord(0, 1, 0)), -1);

	std::vector<Eigen::Vector3d> far{{0, 0, 0}, {1e30, 0, 0}};
	EXPECT_THROW(CellIndex(far, nullptr, Eigen::Vector3d::Zero(), 1e-3), std::range_error);
	EXPECT_THROW(CellIndex(far, nullptr, Eigen::Vector3d::Zero(), 0.0), std::invalid_argument);
}

TEST(Parallel, SortsAndRethrowsTheFirstFailure)
{
	std::mt19937 rng(5);
	std::vector<int> values(200000);
	for (int& v : values)
		v = static_cast<int>(rng() % 1000);
	std::vector<int> expected = values;
	std::sort(expected.begin(), expected.end());
	Parallel::sort(values, std::less<>());
	EXPECT_EQ(values, expected);

	EXPECT_THROW(Parallel::forChunks(100000, 10, [](size_t, size_t e) {
		if (e > 5000)
			throw std::runtime_error("chunk failed");
	}),
				 std::runtime_error);
}

// Loops started together from several threads share the cores: a caller
// always works on its own thread, and the threads lent on top of the callers
// never outnumber the cores left once a caller is counted. So at no time do
// more lent threads run chunks than workerCount() - 1, and every loop still
// covers its whole range.
TEST(Parallel, ConcurrentLoopsLendNoMoreThreadsThanTheCores)
{
	constexpr size_t kLoops = 4, kLength = 64;
	std::mutex countMutex;
	std::vector<std::thread::id> callerIds;
	int lentRunning = 0, mostLentRunning = 0;
	std::vector<std::vector<int>> covered(kLoops, std::vector<int>(kLength, 0));
	std::vector<std::thread> callers;
	std::unique_lock<std::mutex> starting(countMutex);
	for (size_t loop = 0; loop < kLoops; ++loop)
		callers.emplace_back([&, loop] {
			{
				// every caller is known before any loop starts
				std::lock_guard<std::mutex> lock(countMutex);
			}
			Parallel::forChunks(kLength, 1, [&](size_t b, size_t e) {
				bool lent;
				{
					std::lock_guard<std::mutex> lock(countMutex);
					lent = std::find(callerIds.begin(), callerIds.end(), std::this_thread::get_id()) == callerIds.end();
					if (lent)
						mostLentRunning = std::max(mostLentRunning, ++lentRunning);
				}
				// long enough for the other loops' chunks to overlap this one
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
				for (size_t i = b; i < e; ++i)
					++covered[loop][i];
				std::lock_guard<std::mutex> lock(countMutex);
				if (lent)
					--lentRunning;
			});
		});
	for (const std::thread& caller : callers)
		callerIds.push_back(caller.get_id());
	starting.unlock();
	for (std::thread& caller : callers)
		caller.join();
	EXPECT_LE(mostLentRunning, Parallel::workerCount() - 1);
	for (const std::vector<int>& loop : covered)
		EXPECT_EQ(loop, std::vector<int>(kLength, 1));
}

// One loop alone takes at most one thread per core, its caller's included.
TEST(Parallel, ALoopRunsOnAtMostOneThreadPerCore)
{
	std::mutex idsMutex;
	std::vector<std::thread::id> ids;
	Parallel::forChunks(256, 1, [&](size_t, size_t) {
		std::this_thread::sleep_for(std::chrono::microseconds(200));
		std::lock_guard<std::mutex> lock(idsMutex);
		if (std::find(ids.begin(), ids.end(), std::this_thread::get_id()) == ids.end())
			ids.push_back(std::this_thread::get_id());
	});
	EXPECT_LE(ids.size(), static_cast<size_t>(Parallel::workerCount()));
}

/// A loop on a thread of its own whose chunks all wait until release(): it
/// holds every core it could borrow from the moment the constructor returns
/// (a loop borrows its threads before it runs any chunk).
class LoopHoldingTheCores
{
public:
	LoopHoldingTheCores()
		: m_thread([this] {
			Parallel::forChunks(1024, 1, [this](size_t, size_t) {
				std::unique_lock<std::mutex> lock(m_mutex);
				m_entered = true;
				m_changed.notify_all();
				m_changed.wait(lock, [this] { return m_released; });
			});
		})
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		m_changed.wait(lock, [this] { return m_entered; });
	}
	~LoopHoldingTheCores() { release(); }

	/// Lets the loop finish and returns once it has given its threads back.
	void release()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_released = true;
		}
		m_changed.notify_all();
		if (m_thread.joinable())
			m_thread.join();
	}

private:
	std::mutex m_mutex;
	std::condition_variable m_changed;
	bool m_entered = false, m_released = false;
	std::thread m_thread;
};

// A loop started while another one holds every core it could lend runs all
// of its chunks on its caller's thread, and completes while the first one
// is still running.
TEST(Parallel, ALoopStartedWhileTheCoresAreLentRunsOnItsCaller)
{
	LoopHoldingTheCores first;
	const std::thread::id caller = std::this_thread::get_id();
	std::vector<int> covered(64, 0);
	std::atomic<int> chunksElsewhere{0};
	Parallel::forChunks(covered.size(), 1, [&](size_t b, size_t e) {
		if (std::this_thread::get_id() != caller)
			++chunksElsewhere;
		for (size_t i = b; i < e; ++i)
			++covered[i];
	});
	first.release();
	EXPECT_EQ(chunksElsewhere.load(), 0);
	EXPECT_EQ(covered, std::vector<int>(64, 1));
}

// A loop that started alone, while another one held every core, takes on
// threads for the cores that loop gives back when it ends.
TEST(Parallel, ALoopTakesOnTheCoresAnotherLoopGivesBack)
{
	if (Parallel::workerCount() < 2)
		GTEST_SKIP() << "one core: no thread to lend";
	LoopHoldingTheCores first;
	const std::thread::id caller = std::this_thread::get_id();
	std::mutex mutex;
	std::condition_variable tookOne;
	int chunksElsewhere = 0;
	bool firstChunk = true;
	std::vector<int> covered(4096, 0);
	Parallel::forChunks(covered.size(), 1, [&](size_t b, size_t e) {
		std::unique_lock<std::mutex> lock(mutex);
		if (firstChunk)
		{
			// the first loop ends, and gives its threads back, before this
			// chunk does
			firstChunk = false;
			lock.unlock();
			first.release();
			lock.lock();
		}
		else if (std::this_thread::get_id() == caller)
		{
			// the caller's later chunks wait for a lent thread to take one
			// (bounded, so that a loop that never lends fails instead of hanging)
			tookOne.wait_for(lock, std::chrono::seconds(20), [&] { return chunksElsewhere > 0; });
		}
		if (std::this_thread::get_id() != caller)
		{
			++chunksElsewhere;
			tookOne.notify_all();
		}
		for (size_t i = b; i < e; ++i)
			++covered[i];
	});
	EXPECT_GT(chunksElsewhere, 0);
	EXPECT_EQ(covered, std::vector<int>(4096, 1));
}
