// A loop whose caller leaves by an exception of its own (a hand-out of
// chunks to other threads running out of memory: the queue of hand-outs
// growing, or a thread started for them) must not leave a thread calling the
// body after the caller has gone on. The allocations of this test program
// can be made to fail one at a time to show it.

#include <kestrava/algorithms/parallel/ParallelFor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

/// Allocations this thread makes until one fails: the n-th from now fails
/// (0: none).
thread_local size_t t_allocationsUntilFailure = 0;

/// `bytes` from malloc (aligned to `alignment` when it is above what malloc
/// gives), or std::bad_alloc when the failure this thread waits for is due
/// or there is no memory.
void* allocate(size_t bytes, size_t alignment = 0)
{
	if (t_allocationsUntilFailure != 0 && --t_allocationsUntilFailure == 0)
		throw std::bad_alloc();
	bytes = bytes ? bytes : 1;
	// aligned_alloc takes sizes that are multiples of the alignment
	void* p = alignment ? std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment)
						: std::malloc(bytes);
	if (!p)
		throw std::bad_alloc();
	return p;
}

void* allocateOrNull(size_t bytes, size_t alignment = 0) noexcept
{
	try
	{
		return allocate(bytes, alignment);
	}
	catch (const std::bad_alloc&)
	{
		return nullptr;
	}
}

}    // namespace

// Every form of the global allocation functions is replaced, so that all of
// this program's memory, whoever asks for it (the standard library's
// temporary buffers ask with std::nothrow), comes from malloc and goes back
// to free: a form left to the runtime would hand out memory that the
// replaced delete frees with the wrong function, which a sanitizer reports.
void* operator new(size_t bytes) { return allocate(bytes); }
void* operator new[](size_t bytes) { return allocate(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return allocateOrNull(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return allocateOrNull(bytes); }
void* operator new(size_t bytes, std::align_val_t alignment) { return allocate(bytes, static_cast<size_t>(alignment)); }
void* operator new[](size_t bytes, std::align_val_t alignment)
{
	return allocate(bytes, static_cast<size_t>(alignment));
}
void* operator new(size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
	return allocateOrNull(bytes, static_cast<size_t>(alignment));
}
void* operator new[](size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
	return allocateOrNull(bytes, static_cast<size_t>(alignment));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

using namespace Kestrava;

namespace {

/// What became of a loop whose caller's n-th allocation failed.
enum Outcome : int
{
	Unwound = 0,                // no chunk of it ran after its caller had left
	NotReached = 1,             // its caller made fewer allocations
	RunningAtUnwinding = 2,     // chunks still ran when its caller had left
	RanLate = 3,                // chunks of it ran later
};

/// Runs a loop whose caller's n-th allocation fails, then another loop,
/// which starts the threads the first one could not: they must not take up
/// what the first one had queued for them.
Outcome loopWithFailingAllocation(size_t n)
{
	std::atomic<int> running{0};
	std::atomic<size_t> covered{0};
	const auto body = [&](size_t begin, size_t end) {
		++running;
		std::this_thread::sleep_for(std::chrono::microseconds(100));
		covered += end - begin;
		--running;
	};
	t_allocationsUntilFailure = n;
	try
	{
		Parallel::forChunks(64, 1, body, Parallel::Grain::Coarse);
	}
	catch (const std::bad_alloc&)
	{
		if (running != 0)
			return RunningAtUnwinding;
	}
	const bool reached = t_allocationsUntilFailure == 0;
	t_allocationsUntilFailure = 0;
	if (!reached)
		return NotReached;
	const size_t settled = covered;
	Parallel::forChunks(64, 1, body, Parallel::Grain::Coarse);
	// a thread that took a chunk late would have run it by now
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	return covered == settled + 64 ? Unwound : RanLate;
}

}    // namespace

TEST(ParallelUnwinding, NoThreadCallsTheBodyOnceAFailedHandOutHasUnwound)
{
	if (Parallel::workerCount() < 2)
		GTEST_SKIP() << "one core: a loop hands out nothing";
	// started here, a pool starts afresh in a child made by fork(): without
	// threads, so that its first loop starts them (one at a time on two
	// cores, several at once on more), and every allocation its caller makes
	// on the way, each in a child of its own, fails in turn
	Parallel::forChunks(64, 1, [](size_t, size_t) {}, Parallel::Grain::Coarse);
	int failures = 0;
	for (size_t n = 1; n < 1000; ++n)
	{
		const pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0)
			_exit(loopWithFailingAllocation(n));
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status)) << "the loop whose caller's allocation " << n << " failed crashed";
		const int outcome = WEXITSTATUS(status);
		if (outcome == NotReached)
			break;
		++failures;
		EXPECT_NE(outcome, RunningAtUnwinding) << "allocation " << n << ": chunks still ran when the loop had unwound";
		EXPECT_NE(outcome, RanLate) << "allocation " << n << ": chunks of the loop ran after it had unwound";
		EXPECT_EQ(outcome, Unwound) << "allocation " << n;
	}
	EXPECT_GT(failures, 0);
}
