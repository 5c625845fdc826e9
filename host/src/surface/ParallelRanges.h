#pragma once
// Host-internal: work split over the cores in contiguous ranges, one thread
// each, joined before returning (no thread waits by spinning). An exception
// thrown in a range is thrown again by the caller once every thread is done.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace Kestrava {
namespace SurfaceDetail {

/// Calls `work(begin, end)` on ranges covering [0, count) and returns the
/// results in range order.
template <typename T, typename F>
std::vector<T> mapRanges(size_t count, F&& work, size_t minimumRange = 2048)
{
	const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
	const size_t ranges = std::max<size_t>(1, std::min(cores, count / std::max<size_t>(1, minimumRange)));
	std::vector<T> results(ranges);
	std::vector<std::exception_ptr> errors(ranges);
	const auto runRange = [&](size_t r) {
		try
		{
			results[r] = work(count * r / ranges, count * (r + 1) / ranges);
		}
		catch (...)
		{
			errors[r] = std::current_exception();
		}
	};
	std::vector<std::thread> threads;
	threads.reserve(ranges - 1);
	for (size_t r = 1; r < ranges; ++r)
		threads.emplace_back(runRange, r);
	runRange(0);
	for (std::thread& t : threads)
		t.join();
	for (const std::exception_ptr& e : errors)
		if (e)
			std::rethrow_exception(e);
	return results;
}

/// Calls `work(begin, end)` on ranges covering [0, count).
template <typename F>
void parallelRanges(size_t count, F&& work, size_t minimumRange = 2048)
{
	mapRanges<char>(
		count,
		[&work](size_t begin, size_t end) {
			work(begin, end);
			return char(0);
		},
		minimumRange);
}

}    // namespace SurfaceDetail
}    // namespace Kestrava
