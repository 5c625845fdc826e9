#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/algorithms/parallel/Scratch.h>

#include <sched.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace Kestrava {
namespace Parallel {

int workerCount()
{
	static const int count = [] {
		// the affinity mask, so that a process limited to some cores (taskset,
		// a container) starts no more workers than it can run
		cpu_set_t set;
		CPU_ZERO(&set);
		if (sched_getaffinity(0, sizeof(set), &set) == 0)
			return std::max(1, CPU_COUNT(&set));
		return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
	}();
	return count;
}

namespace {

/// Threads that run parallel loops in this process, the callers included.
/// Loops started at the same time (from several Python threads) share the
/// cores instead of each starting a full set of workers, and cores a loop
/// gives back go to loops still running.
class WorkerBudget
{
public:
	/// Counts the caller and lends it up to `wanted` more threads, as many as
	/// the cores still free allow (possibly none).
	size_t borrow(size_t wanted)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		const size_t extra = std::min(wanted, freeCores() > 0 ? freeCores() - 1 : 0);
		m_busy += 1 + extra;
		return extra;
	}
	/// Lends a running loop up to `wanted` more threads from the cores that
	/// are free now (possibly none). Cheap when none are.
	size_t lendMore(size_t wanted)
	{
		if (wanted == 0 || m_busy.load(std::memory_order_relaxed) >= static_cast<size_t>(workerCount()))
			return 0;
		std::lock_guard<std::mutex> lock(m_mutex);
		const size_t extra = std::min(wanted, freeCores());
		m_busy += extra;
		return extra;
	}
	/// Gives back the caller and the `extra` threads lent to it.
	void giveBack(size_t extra)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_busy -= 1 + extra;
	}

private:
	size_t freeCores() const
	{
		const size_t busy = m_busy.load(std::memory_order_relaxed);
		return busy < static_cast<size_t>(workerCount()) ? workerCount() - busy : 0;
	}

	std::mutex m_mutex;
	std::atomic<size_t> m_busy{0};
};

/// One run of forChunks: what its caller shares with the threads it is lent.
/// Each of them holds it, so a thread that comes after the last chunk finds
/// a finished loop, not freed memory; the body is only called for chunks
/// that are not done yet, while the caller still waits for them.
class Loop
{
public:
	/// Chunks of `chunk` elements over [first, n).
	Loop(const std::function<void(size_t, size_t)>& body, size_t first, size_t n, size_t chunk)
		: m_body(body)
		, m_first(first)
		, m_n(n)
		, m_chunk(chunk)
		, m_chunks((n - first + chunk - 1) / chunk)
	{
	}

	/// Runs chunks until every one has been taken.
	void work()
	{
		while (takeOne())
		{
		}
	}
	/// Runs the next chunk; false when every chunk has been taken. After a
	/// failure the remaining chunks are only counted.
	bool takeOne()
	{
		const size_t c = m_next.fetch_add(1, std::memory_order_relaxed);
		if (c >= m_chunks)
			return false;
		if (!m_failed.load(std::memory_order_relaxed))
			run(c);
		std::lock_guard<std::mutex> lock(m_mutex);
		if (++m_done == m_chunks)
			m_allDone.notify_all();
		return true;
	}
	/// Chunks nobody has taken yet.
	size_t chunksLeft() const { return m_chunks - std::min(m_chunks, m_next.load(std::memory_order_relaxed)); }
	/// Waits (asleep) until every chunk is done, then rethrows the first failure.
	void finish()
	{
		waitForAll();
		if (m_failure)
			std::rethrow_exception(m_failure);
	}
	/// Ends the loop early: the chunks nobody has taken are counted, not
	/// run, and those running are waited for.
	void abandon()
	{
		m_failed = true;
		work();
		waitForAll();
	}

private:
	void waitForAll()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		m_allDone.wait(lock, [this] { return m_done == m_chunks; });
	}

	void run(size_t c)
	{
		try
		{
			const size_t begin = m_first + c * m_chunk;
			m_body(begin, std::min(m_n, begin + m_chunk));
		}
		catch (...)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_failure)
				m_failure = std::current_exception();
			m_failed = true;
		}
	}

	const std::function<void(size_t, size_t)>& m_body;
	const size_t m_first, m_n, m_chunk, m_chunks;
	std::atomic<size_t> m_next{0};
	std::atomic<bool> m_failed{false};
	std::mutex m_mutex;
	std::condition_variable m_allDone;
	size_t m_done = 0;    // chunks run, or skipped after a failure
	std::exception_ptr m_failure;
};

/// Threads kept asleep between loops. Starting a thread costs more than
/// many a loop's work (its stack and thread-local storage are set up and the
/// page tables of every core flushed), so threads are started once, when a
/// loop is lent more than are asleep, and then wait for the next loop. A
/// loop never waits for a thread to take it up: its caller runs whatever
/// chunks are left, so a thread that is slow to start (a busy machine) or
/// never comes costs the loop nothing.
class WorkerPool
{
public:
	/// Hands `loop` to `count` threads: asleep ones first, then new ones.
	void lend(const std::shared_ptr<Loop>& loop, size_t count)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (size_t i = 0; i < count; ++i)
		{
			m_pending.push_back(loop);
			m_wake.notify_one();
		}
		while (m_pending.size() > m_asleep + m_starting && m_threads < maxThreads())
		{
			try
			{
				std::thread(&WorkerPool::serve, this).detach();
			}
			catch (const std::system_error&)
			{
				break;    // no more threads to be had: the ones that run do the work
			}
			++m_threads;
			++m_starting;
		}
	}
	/// Takes back what no thread has taken up of `loop`'s hand-outs.
	void withdraw(const Loop* loop)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
									   [loop](const std::shared_ptr<Loop>& p) { return p.get() == loop; }),
						m_pending.end());
	}

private:
	// lent threads never outnumber the cores; the rest is room for threads
	// that are still leaving a loop that has ended
	static size_t maxThreads() { return 2 * static_cast<size_t>(workerCount()); }

	void serve()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		--m_starting;
		for (;;)
		{
			++m_asleep;
			m_wake.wait(lock, [this] { return !m_pending.empty(); });
			--m_asleep;
			std::shared_ptr<Loop> loop = std::move(m_pending.front());
			m_pending.pop_front();
			lock.unlock();
			loop->work();
			loop.reset();
			lock.lock();
		}
	}

	std::mutex m_mutex;
	std::condition_variable m_wake;
	std::deque<std::shared_ptr<Loop>> m_pending;
	size_t m_asleep = 0, m_starting = 0, m_threads = 0;
};

// Both live as long as the process (pool threads wait on them to the end).
// A child made by fork() has none of the parent's threads and none of its
// running loops: it starts with a fresh pool and budget of its own.
WorkerBudget* g_budget = nullptr;
WorkerPool* g_pool = nullptr;

void startAfresh()
{
	g_budget = new WorkerBudget;
	g_pool = new WorkerPool;
}

std::once_flag g_started;

void start()
{
	std::call_once(g_started, [] {
		startAfresh();
		pthread_atfork(nullptr, nullptr, startAfresh);
	});
}

/// The threads one loop has borrowed, its caller's included, given back
/// when the loop ends.
class BorrowedWorkers
{
public:
	explicit BorrowedWorkers(size_t wanted)
		: m_budget(*g_budget)
		, m_extra(m_budget.borrow(wanted))
	{
	}
	~BorrowedWorkers() { m_budget.giveBack(m_extra); }
	BorrowedWorkers(const BorrowedWorkers&) = delete;
	BorrowedWorkers& operator=(const BorrowedWorkers&) = delete;
	size_t extra() const { return m_extra; }
	/// Up to `wanted` more threads from cores that have become free.
	size_t lendMore(size_t wanted)
	{
		const size_t more = m_budget.lendMore(wanted);
		m_extra += more;
		return more;
	}

private:
	WorkerBudget& m_budget;
	size_t m_extra;
};

/// Ends a loop whatever way its caller leaves: what was handed out and not
/// taken up is withdrawn, and the chunks that threads took are waited for,
/// so that no thread calls the body once the caller has gone on.
class LoopEnd
{
public:
	LoopEnd(WorkerPool& pool, std::shared_ptr<Loop> loop)
		: m_pool(pool)
		, m_loop(std::move(loop))
	{
	}
	~LoopEnd()
	{
		if (m_ended)
			return;
		m_pool.withdraw(m_loop.get());
		m_loop->abandon();
	}
	LoopEnd(const LoopEnd&) = delete;
	LoopEnd& operator=(const LoopEnd&) = delete;
	/// Ends a loop whose chunks have all been taken, rethrowing a failure.
	void finish()
	{
		m_ended = true;
		m_pool.withdraw(m_loop.get());
		m_loop->finish();
	}

private:
	WorkerPool& m_pool;
	const std::shared_ptr<Loop> m_loop;
	bool m_ended = false;
};

}    // namespace

namespace {

/// How long the caller works alone, unmeasured, before it weighs a hand-off:
/// a loop done by then costs no more than on one core. Then it works alone
/// twice as long again and measures the CPU time that took (a system call
/// at each end, a microsecond or more on some machines), so a long loop
/// starts on the other threads some 60 us late.
constexpr std::chrono::microseconds kAloneFor(20);
/// The least work (CPU seconds) a thread, the caller's included, must find
/// for the loop to be worth splitting. A sleeping thread costs system calls
/// on both sides to wake, runs tens of microseconds after it is woken, on
/// cold caches, and sleeps again after: 10-30 us of CPU (the most in a
/// virtual machine, where waking another core leaves the guest), which this
/// share pays back many times over.
constexpr double kWorkPerThread = 500e-6;
/// The least work (CPU seconds) of a chunk handed out: each one costs a
/// shared counter and a lock.
constexpr double kWorkPerChunk = 20e-6;

/// CPU time of the calling thread: a caller that is preempted, or waits,
/// while it measures does not count the time it did not run.
double threadSeconds()
{
	timespec now{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

/// Runs [from, n) on the caller in chunks growing from `chunk`, until the
/// range ends or `span` has passed; returns where it stopped, and leaves in
/// `chunk` the size of the next chunk.
size_t runAlone(size_t from, size_t n, size_t& chunk, std::chrono::microseconds span,
				const std::function<void(size_t, size_t)>& body)
{
	const auto started = std::chrono::steady_clock::now();
	for (;;)
	{
		const size_t end = n - from > chunk ? from + chunk : n;
		body(from, end);
		from = end;
		chunk = std::min(n, 2 * chunk);
		if (from == n || std::chrono::steady_clock::now() - started >= span)
			return from;
	}
}

/// A loop handed out over [first, n) in chunks of `chunk`: the caller works
/// too, and between its chunks takes on threads for cores other loops have
/// given back, up to `wanted` threads with its own.
void runShared(size_t first, size_t n, size_t chunk, size_t wanted, const std::function<void(size_t, size_t)>& body)
{
	start();
	WorkerPool& pool = *g_pool;
	BorrowedWorkers borrowed(wanted - 1);
	auto loop = std::make_shared<Loop>(body, first, n, chunk);
	LoopEnd end(pool, loop);
	pool.lend(loop, borrowed.extra());
	while (loop->takeOne())
	{
		const size_t room = wanted - 1 - std::min(wanted - 1, borrowed.extra());
		const size_t left = loop->chunksLeft();
		if (left > 1 && room > 0)
			pool.lend(loop, borrowed.lendMore(std::min(room, left - 1)));
	}
	end.finish();
}

}    // namespace

void forChunks(size_t n, size_t minChunk, const std::function<void(size_t, size_t)>& body, Grain grain)
{
	if (n == 0)
		return;
	minChunk = std::max<size_t>(1, minChunk);
	const size_t cores = static_cast<size_t>(workerCount());
	if (std::min(cores, n / minChunk) <= 1)
	{
		body(0, n);
		return;
	}
	if (grain == Grain::Coarse)
	{
		// several chunks per thread the loop could ever have, so that uneven
		// chunks even out and a loop that starts with few threads can take
		// on more as other loops give theirs back
		const size_t wanted = std::min(cores, n / minChunk);
		return runShared(0, n, std::max(minChunk, (n + wanted * 8 - 1) / (wanted * 8)), wanted, body);
	}
	// what the first elements cost tells what the rest will
	size_t chunk = minChunk;
	const size_t unmeasured = runAlone(0, n, chunk, kAloneFor, body);
	if (unmeasured == n)
		return;
	const double cpuBefore = threadSeconds();
	const size_t first = runAlone(unmeasured, n, chunk, 2 * kAloneFor, body);
	if (first == n)
		return;
	const size_t left = n - first;
	const double leftSeconds = (threadSeconds() - cpuBefore) / static_cast<double>(first - unmeasured) * static_cast<double>(left);
	const size_t wanted = std::min({cores, left / minChunk, static_cast<size_t>(std::min(leftSeconds / kWorkPerThread, 1e9))});
	if (wanted <= 1)
	{
		body(first, n);
		return;
	}
	chunk = std::max({minChunk, (left + wanted * 8 - 1) / (wanted * 8),
					  static_cast<size_t>(static_cast<double>(left) * (kWorkPerChunk / leftSeconds))});
	runShared(first, n, chunk, wanted, body);
}

namespace {

// Below this many elements a comparison sort is quicker than the radix
// passes, each of which clears and sums its 2048 buckets whatever n is.
constexpr size_t kRadixSortFrom = 1024;

void sortFewByKey(uint64_t* keys, uint32_t* values, size_t n)
{
	std::vector<std::pair<uint64_t, uint32_t>> items(n);
	for (size_t i = 0; i < n; ++i)
		items[i] = {keys[i], values[i]};
	std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
	for (size_t i = 0; i < n; ++i)
	{
		keys[i] = items[i].first;
		values[i] = items[i].second;
	}
}

}    // namespace

void sortByKey(uint64_t* keys, uint32_t* values, size_t n, int keyBits)
{
	constexpr int kDigitBits = 11;
	constexpr size_t kBuckets = size_t(1) << kDigitBits;
	const int passes = (keyBits + kDigitBits - 1) / kDigitBits;
	if (n < 2 || passes == 0)
		return;
	if (n < kRadixSortFrom)
		return sortFewByKey(keys, values, n);
	// fixed parts, so that each part's elements land in their order; a pass
	// is quick, so parts are large (a few million elements sort on one core
	// faster than threads meet six times)
	const size_t parts = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(workerCount()), n / (size_t(1) << 21)));
	std::vector<size_t> bounds(parts + 1);
	for (size_t p = 0; p <= parts; ++p)
		bounds[p] = n * p / parts;
	const Scratch::Array<uint64_t> keyBuffer = Scratch::uninitialized<uint64_t>(n);
	const Scratch::Array<uint32_t> valueBuffer = Scratch::uninitialized<uint32_t>(n);
	uint64_t* keysIn = keys;
	uint32_t* valuesIn = values;
	uint64_t* keysOut = keyBuffer.get();
	uint32_t* valuesOut = valueBuffer.get();
	std::vector<size_t> counts(parts * kBuckets);
	for (int pass = 0; pass < passes; ++pass)
	{
		const int shift = pass * kDigitBits;
		std::fill(counts.begin(), counts.end(), 0);
		forChunks(
			parts, 1,
			[&](size_t b, size_t e) {
				for (size_t p = b; p < e; ++p)
					for (size_t i = bounds[p]; i < bounds[p + 1]; ++i)
						++counts[p * kBuckets + ((keysIn[i] >> shift) & (kBuckets - 1))];
			},
			Grain::Coarse);
		// where each part's elements of each digit start: digit by digit, part by part
		size_t next = 0;
		for (size_t digit = 0; digit < kBuckets; ++digit)
			for (size_t p = 0; p < parts; ++p)
			{
				const size_t count = counts[p * kBuckets + digit];
				counts[p * kBuckets + digit] = next;
				next += count;
			}
		forChunks(
			parts, 1,
			[&](size_t b, size_t e) {
				for (size_t p = b; p < e; ++p)
				{
					size_t* offsets = &counts[p * kBuckets];
					for (size_t i = bounds[p]; i < bounds[p + 1]; ++i)
					{
						const size_t to = offsets[(keysIn[i] >> shift) & (kBuckets - 1)]++;
						keysOut[to] = keysIn[i];
						valuesOut[to] = valuesIn[i];
					}
				}
			},
			Grain::Coarse);
		std::swap(keysIn, keysOut);
		std::swap(valuesIn, valuesOut);
	}
	if (keysIn != keys)
	{
		std::copy(keysIn, keysIn + n, keys);
		std::copy(valuesIn, valuesIn + n, values);
	}
}

}    // namespace Parallel
}    // namespace Kestrava
