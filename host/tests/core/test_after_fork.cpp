// What a child made by fork() finds of state its parent's threads share:
// its own cache where the parent's was locked, whole state and a free lock
// where it keeps the parent's.
#include <kestrava/core/AfterFork.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Kestrava {
namespace {

struct Cache
{
	std::mutex mutex;
	std::vector<int> entries;
};

Cache* newCache()
{
	return new Cache;
}

const AfterFork::PerProcess<Cache, &newCache> g_cache;

/// The exit status of a child made by fork() that runs `inChild` (its exit
/// code) and nothing else.
template <typename F>
int statusOfChild(F inChild)
{
	const pid_t pid = fork();
	if (pid == 0)
		_exit(inChild());
	int status = 0;
	EXPECT_EQ(waitpid(pid, &status, 0), pid);
	return status;
}

TEST(AfterFork, AChildGetsAnEmptyCacheOfItsOwnWhileAParentThreadHoldsTheLock)
{
	g_cache->entries.assign({1, 2, 3});
	Cache* const parents = &*g_cache;
	std::mutex step;
	std::condition_variable stepped;
	bool held = false, forked = false;
	std::thread holder([&] {
		std::lock_guard<std::mutex> lock(parents->mutex);
		std::unique_lock<std::mutex> wait(step);
		held = true;
		stepped.notify_all();
		stepped.wait(wait, [&] { return forked; });
	});
	{
		std::unique_lock<std::mutex> wait(step);
		stepped.wait(wait, [&] { return held; });
	}
	const int status = statusOfChild([parents] {
		Cache& own = *g_cache;
		if (&own == parents || !own.entries.empty())
			return 1;
		if (!own.mutex.try_lock())
			return 2;
		own.mutex.unlock();
		return 0;
	});
	{
		std::lock_guard<std::mutex> lock(step);
		forked = true;
	}
	stepped.notify_all();
	holder.join();
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	// the parent keeps its own
	EXPECT_EQ(&*g_cache, parents);
	EXPECT_EQ(g_cache->entries, std::vector<int>({1, 2, 3}));
}

struct Pair
{
	std::mutex mutex;
	long first = 0, second = 0;    // equal but while a holder changes them
};

TEST(AfterFork, AChildKeepsStateHeldAcrossForkWholeWithItsLockFree)
{
	Pair& pair = AfterFork::keptWhole<Pair>();
	std::atomic<bool> stop{false};
	std::thread changer([&] {
		while (!stop.load())
		{
			std::lock_guard<std::mutex> lock(pair.mutex);
			++pair.first;
			std::this_thread::yield();
			++pair.second;
		}
	});
	std::vector<int> statuses;
	for (int i = 0; i < 50; ++i)
		statuses.push_back(statusOfChild([&pair] {
			if (!pair.mutex.try_lock())
				return 2;
			const bool whole = pair.first == pair.second;
			pair.mutex.unlock();
			return whole ? 0 : 1;
		}));
	stop = true;
	changer.join();
	for (int status : statuses)
	{
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), 0);
	}
}

}    // namespace
}    // namespace Kestrava
