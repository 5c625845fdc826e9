#include <kestrava/algorithms/parallel/ParallelFor.h>

#include <sched.h>

#include <atomic>
#include <exception>
#include <mutex>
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
	/// Gives back the caller (when `caller`) and `extra` lent threads.
	void giveBack(size_t extra, bool caller)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_busy -= (caller ? 1 : 0) + extra;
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

WorkerBudget& workerBudget()
{
	static WorkerBudget budget;
	return budget;
}

/// The threads one loop has borrowed, its caller's included, given back
/// when the loop ends.
class BorrowedWorkers
{
public:
	explicit BorrowedWorkers(size_t wanted)
		: m_extra(workerBudget().borrow(wanted))
	{
	}
	~BorrowedWorkers() { workerBudget().giveBack(m_extra, true); }
	BorrowedWorkers(const BorrowedWorkers&) = delete;
	BorrowedWorkers& operator=(const BorrowedWorkers&) = delete;
	size_t extra() const { return m_extra; }
	/// Up to `wanted` more threads from cores that have become free.
	size_t lendMore(size_t wanted)
	{
		const size_t more = workerBudget().lendMore(wanted);
		m_extra += more;
		return more;
	}
	/// Gives back one lent thread that could not be started.
	void giveBackOne()
	{
		--m_extra;
		workerBudget().giveBack(1, false);
	}

private:
	size_t m_extra;
};

}    // namespace

void forChunks(size_t n, size_t minChunk, const std::function<void(size_t, size_t)>& body)
{
	if (n == 0)
		return;
	minChunk = std::max<size_t>(1, minChunk);
	const size_t wanted = std::min<size_t>(static_cast<size_t>(workerCount()), n / minChunk);
	if (wanted <= 1)
	{
		body(0, n);
		return;
	}
	BorrowedWorkers borrowed(wanted - 1);
	// several chunks per thread the loop could ever have, so that uneven
	// chunks even out and a loop that starts with few threads can take on
	// more as other loops give theirs back
	const size_t chunk = std::max(minChunk, (n + wanted * 8 - 1) / (wanted * 8));
	const size_t chunks = (n + chunk - 1) / chunk;
	std::atomic<size_t> next{0};
	std::exception_ptr failure;
	std::mutex failureMutex;
	std::atomic<bool> failed{false};
	auto runChunk = [&](size_t c) {
		try
		{
			body(c * chunk, std::min(n, (c + 1) * chunk));
		}
		catch (...)
		{
			std::lock_guard<std::mutex> lock(failureMutex);
			if (!failure)
				failure = std::current_exception();
			failed = true;
		}
	};
	auto work = [&] {
		for (;;)
		{
			const size_t c = next.fetch_add(1, std::memory_order_relaxed);
			if (c >= chunks || failed.load(std::memory_order_relaxed))
				return;
			runChunk(c);
		}
	};
	std::vector<std::thread> threads;
	threads.reserve(wanted - 1);
	auto start = [&](size_t count) {
		for (size_t t = 0; t < count; ++t)
		{
			try
			{
				threads.emplace_back(work);
			}
			catch (...)
			{
				// no more threads to be had: the ones that run do the work
				borrowed.giveBackOne();
			}
		}
	};
	start(borrowed.extra());
	// the caller works too, and between its chunks takes on threads for cores
	// other loops have given back
	for (;;)
	{
		const size_t c = next.fetch_add(1, std::memory_order_relaxed);
		if (c >= chunks || failed.load(std::memory_order_relaxed))
			break;
		runChunk(c);
		const size_t left = chunks - std::min(chunks, next.load(std::memory_order_relaxed));
		const size_t room = wanted - 1 - std::min(wanted - 1, borrowed.extra());
		if (left > 1 && room > 0)
			start(borrowed.lendMore(std::min(room, left - 1)));
	}
	for (std::thread& thread : threads)
		thread.join();
	if (failure)
		std::rethrow_exception(failure);
}

void sortByKey(uint64_t* keys, uint32_t* values, size_t n, int keyBits)
{
	constexpr int kDigitBits = 11;
	constexpr size_t kBuckets = size_t(1) << kDigitBits;
	const int passes = (keyBits + kDigitBits - 1) / kDigitBits;
	if (n < 2 || passes == 0)
		return;
	// fixed parts, so that each part's elements land in their order; a pass
	// is quick, so parts are large (a few million elements sort on one core
	// faster than threads meet six times)
	const size_t parts = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(workerCount()), n / (size_t(1) << 21)));
	std::vector<size_t> bounds(parts + 1);
	for (size_t p = 0; p <= parts; ++p)
		bounds[p] = n * p / parts;
	std::unique_ptr<uint64_t[]> keyBuffer = uninitialised<uint64_t>(n);
	std::unique_ptr<uint32_t[]> valueBuffer = uninitialised<uint32_t>(n);
	uint64_t* keysIn = keys;
	uint32_t* valuesIn = values;
	uint64_t* keysOut = keyBuffer.get();
	uint32_t* valuesOut = valueBuffer.get();
	std::vector<size_t> counts(parts * kBuckets);
	for (int pass = 0; pass < passes; ++pass)
	{
		const int shift = pass * kDigitBits;
		std::fill(counts.begin(), counts.end(), 0);
		forChunks(parts, 1, [&](size_t b, size_t e) {
			for (size_t p = b; p < e; ++p)
				for (size_t i = bounds[p]; i < bounds[p + 1]; ++i)
					++counts[p * kBuckets + ((keysIn[i] >> shift) & (kBuckets - 1))];
		});
		// where each part's elements of each digit start: digit by digit, part by part
		size_t next = 0;
		for (size_t digit = 0; digit < kBuckets; ++digit)
			for (size_t p = 0; p < parts; ++p)
			{
				const size_t count = counts[p * kBuckets + digit];
				counts[p * kBuckets + digit] = next;
				next += count;
			}
		forChunks(parts, 1, [&](size_t b, size_t e) {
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
		});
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
