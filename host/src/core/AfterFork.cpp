#include <kestrava/core/AfterFork.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>

namespace Kestrava {
namespace AfterFork {

namespace {

// A fixed table, filled as libraries load: the handlers that read it run
// inside fork(), where nothing may wait for a lock of the table's own.
constexpr size_t kMostLocks = 64;
std::atomic<std::mutex*> g_registered[kMostLocks];
std::atomic<size_t> g_claimed{0};

// What the handler before the fork took, for the two after it: a lock
// registered meanwhile is left alone by both.
std::mutex* g_taken[kMostLocks];
size_t g_takenCount = 0;

void takeAll()
{
	g_takenCount = 0;
	const size_t claimed = std::min(g_claimed.load(), kMostLocks);
	for (size_t i = 0; i < claimed; ++i)
		if (std::mutex* mutex = g_registered[i].load())    // null while its registration is under way
		{
			mutex->lock();
			g_taken[g_takenCount++] = mutex;
		}
}

void releaseInParent()
{
	for (size_t i = g_takenCount; i-- > 0;)
		g_taken[i]->unlock();
}

void releaseInChild()
{
	// a new lock, free: the child's one thread took the old one, and a lock
	// taken by one thread is released by that thread alone
	for (size_t i = 0; i < g_takenCount; ++i)
		new (g_taken[i]) std::mutex;
}

[[maybe_unused]] const bool g_handlersRegistered = pthread_atfork(&takeAll, &releaseInParent, &releaseInChild) == 0;

}    // namespace

void lockAcrossFork(std::mutex& mutex)
{
	const size_t slot = g_claimed.fetch_add(1);
	if (slot >= kMostLocks)
		throw std::length_error("more locks held across fork() than the table has room for");
	g_registered[slot].store(&mutex);
}

}    // namespace AfterFork
}    // namespace Kestrava
