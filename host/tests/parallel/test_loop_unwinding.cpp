// A loop whose caller leaves by an exception of its own (the hand-out of
// chunks to other threads running out of memory) must not leave a thread
// calling the body after the caller has gone on. The allocations of this
// test program can be made to fail one at a time to show it.

#include <kestrava/algorithms/parallel/ParallelFor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

namespace {

/// The next allocation of this size made by this thread fails (0: none).
thread_local size_t t_failingSize = 0;

/// The block a queue of shared pointers takes each time it outgrows the last.
constexpr size_t kQueueBlockBytes = 512;

}    // namespace

void* operator new(size_t bytes)
{
	if (t_failingSize != 0 && bytes == t_failingSize)
	{
		t_failingSize = 0;
		throw std::bad_alloc();
	}
	if (void* p = std::malloc(bytes ? bytes : 1))
		return p;
	throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
	std::free(p);
}

void operator delete(void* p, size_t) noexcept
{
	std::free(p);
}

using namespace Kestrava;

TEST(ParallelUnwinding, NoThreadCallsTheBodyOnceAFailedHandOutHasUnwound)
{
	if (Parallel::workerCount() < 3)
		GTEST_SKIP() << "fewer than three cores: a loop hands out one thread at most";
	std::atomic<int> running{0};
	std::atomic<bool> callerLeft{false}, calledLate{false};
	// the threads' queue is made by the first loop: then only its growth
	// takes blocks of that size
	Parallel::forChunks(64, 1, [](size_t, size_t) {});
	int failures = 0;
	for (int attempt = 0; attempt < 400 && failures < 16; ++attempt)
	{
		callerLeft = false;
		try
		{
			// the hand-outs go into a queue that grows a block at a time: one
			// of the loops fails part-way through handing out its chunks
			t_failingSize = kQueueBlockBytes;
			Parallel::forChunks(64, 1, [&](size_t, size_t) {
				++running;
				std::this_thread::sleep_for(std::chrono::microseconds(100));
				if (callerLeft)
					calledLate = true;
				--running;
			});
		}
		catch (const std::bad_alloc&)
		{
			++failures;
			EXPECT_EQ(running.load(), 0) << "chunks still ran when the loop had unwound";
			callerLeft = true;
		}
		t_failingSize = 0;
	}
	// a thread that took a chunk late would have run it by now
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_GT(failures, 0);
	EXPECT_FALSE(calledLate);
}
