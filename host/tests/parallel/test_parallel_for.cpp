// The shared parallel loop: every chunk runs once, failures come back to
// the caller, loops from several threads share the cores, and the threads
// kept between loops neither pile up nor outlive a fork.

#include <kestrava/algorithms/parallel/ParallelFor.h>

#include "ProcessThreads.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

using namespace Kestrava;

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

// Sorting by key, on both sides of the size at which the radix passes take
// over from a comparison sort: elements of equal keys keep their order.
class SortByKey : public ::testing::TestWithParam<std::tuple<size_t, int>>
{
};

TEST_P(SortByKey, SortsStably)
{
	const auto [n, keyBits] = GetParam();
	std::mt19937_64 rng(n * 131 + keyBits);
	const uint64_t mask = (uint64_t(1) << keyBits) - 1;
	std::vector<uint64_t> keys(n);
	std::vector<uint32_t> values(n);
	for (size_t i = 0; i < n; ++i)
	{
		// a third of the keys alike, so that equal keys are common
		keys[i] = rng() % 3 == 0 ? 5 : rng() & mask;
		values[i] = static_cast<uint32_t>(i);
	}
	std::vector<size_t> expected(n);
	std::iota(expected.begin(), expected.end(), size_t(0));
	std::stable_sort(expected.begin(), expected.end(),
					 [&](size_t a, size_t b) { return keys[a] < keys[b]; });
	std::vector<uint64_t> sortedKeys = keys;
	Parallel::sortByKey(sortedKeys.data(), values.data(), n, keyBits);
	for (size_t i = 0; i < n; ++i)
	{
		ASSERT_EQ(values[i], expected[i]) << "at " << i;
		ASSERT_EQ(sortedKeys[i], keys[expected[i]]) << "at " << i;
	}
}

INSTANTIATE_TEST_SUITE_P(Parallel, SortByKey,
						 ::testing::Combine(::testing::Values(size_t(0), size_t(1), size_t(7), size_t(1023),
															  size_t(1024), size_t(70000)),
											::testing::Values(6, 20)));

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
			}, Parallel::Grain::Coarse);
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
	}, Parallel::Grain::Coarse);
	EXPECT_LE(ids.size(), static_cast<size_t>(Parallel::workerCount()));
}

/// A loop on a thread of its own whose chunks all wait until release(): it
/// holds every core it could borrow from the moment the constructor returns
/// (a coarse loop borrows its threads before it runs any chunk).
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
			}, Parallel::Grain::Coarse);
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
	}, Parallel::Grain::Coarse);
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
	}, Parallel::Grain::Coarse);
	EXPECT_GT(chunksElsewhere, 0);
	EXPECT_EQ(covered, std::vector<int>(4096, 1));
}

// Threads are kept between loops and taken up again: however many loops
// run, the process gains at most two threads per core.
TEST(Parallel, LoopsTakeUpTheThreadsOfEarlierLoops)
{
	const int before = threadsOfThisProcess();
	std::atomic<size_t> covered{0};
	for (int loop = 0; loop < 200; ++loop)
		Parallel::forChunks(4096, 1, [&](size_t b, size_t e) { covered += e - b; }, Parallel::Grain::Coarse);
	EXPECT_EQ(covered.load(), size_t(200) * 4096);
	EXPECT_LE(threadsOfThisProcess() - before, 2 * Parallel::workerCount());
}

/// Spends `seconds` of this thread's CPU time: a chunk's work, which a loop
/// measures, where sleeping would cost it none.
void work(double seconds)
{
	auto cpuSeconds = [] {
		timespec now{};
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
		return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
	};
	const double until = cpuSeconds() + seconds;
	volatile double sink = 0.0;
	while (cpuSeconds() < until)
		for (int i = 0; i < 100; ++i)
			sink = sink + 1.0;
}

/// Runs a loop of up to 20,000 chunks whose caller works a millisecond at
/// each chunk until a lent thread has taken one (the loop is worth sharing
/// from its first chunks on, and a lent thread has 20 s to come); true if
/// one did.
bool aLentThreadTakesAChunk()
{
	const std::thread::id caller = std::this_thread::get_id();
	std::atomic<bool> elsewhere{false};
	Parallel::forChunks(20000, 1, [&](size_t, size_t) {
		if (std::this_thread::get_id() != caller)
			elsewhere = true;
		else if (!elsewhere)
			work(1e-3);
	});
	return elsewhere;
}

// A loop measures what its first elements cost on its caller's thread: one
// whose rest would not give each thread half a millisecond of work
// (here at most 64 us in all) never wakes a thread, whatever the number of
// cores, and still covers its range once.
class SmallLoop : public ::testing::TestWithParam<std::tuple<size_t, size_t, double>>
{
};

TEST_P(SmallLoop, RunsOnItsCallerAlone)
{
	const auto [n, minChunk, secondsPerElement] = GetParam();
	const std::thread::id caller = std::this_thread::get_id();
	std::vector<int> covered(n, 0);
	std::atomic<int> chunksElsewhere{0};
	Parallel::forChunks(n, minChunk, [&](size_t b, size_t e) {
		if (std::this_thread::get_id() != caller)
			++chunksElsewhere;
		for (size_t i = b; i < e; ++i)
			++covered[i];
		if (secondsPerElement > 0.0)
			work(secondsPerElement * static_cast<double>(e - b));
	});
	EXPECT_EQ(chunksElsewhere.load(), 0);
	EXPECT_EQ(covered, std::vector<int>(n, 1));
}

// (elements, least chunk, CPU seconds an element): an empty body, the rows
// of a small image, a few elements of microseconds
INSTANTIATE_TEST_SUITE_P(Parallel, SmallLoop,
						 ::testing::Values(std::make_tuple(size_t(4096), size_t(1), 0.0),
										   std::make_tuple(size_t(113), size_t(16), 0.2e-6),
										   std::make_tuple(size_t(32), size_t(1), 2e-6)));

// A loop whose first element costs a millisecond hands the rest out, and
// lent threads take it up.
TEST(Parallel, ALoopOfHeavyElementsIsShared)
{
	if (Parallel::workerCount() < 2)
		GTEST_SKIP() << "one core: no thread to lend";
	EXPECT_TRUE(aLentThreadTakesAChunk());
}

// A child made by fork() has none of its parent's threads: its loops start
// threads of their own rather than wait for threads that are not there.
TEST(Parallel, AForkedChildRunsLoopsOnThreadsOfItsOwn)
{
	if (Parallel::workerCount() < 2)
		GTEST_SKIP() << "one core: no thread to lend";
#ifdef __SANITIZE_ADDRESS__
	// GCC 12's runtime takes no hold of its allocator around fork(): a lock
	// a parent's thread held there stays held in the child, whose new
	// threads then wait on it in their first allocation, for good
	GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe: a child's new threads can wait for good on a "
					"lock a parent's thread held at the fork";
#endif
	ASSERT_TRUE(aLentThreadTakesAChunk());    // the parent now has threads asleep between loops
	const pid_t child = fork();
	ASSERT_NE(child, -1);
	if (child == 0)
	{
		alarm(120);    // a child whose loop hangs is killed, and the test fails
		_exit(aLentThreadTakesAChunk() ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status)) << "the child's loop did not end";
	EXPECT_EQ(WEXITSTATUS(status), 0) << "no chunk of the child's loop ran on a thread other than its caller";
}
