#pragma once
// Parallel loops over chunks of an index range, for every area of the host.
// The threads a loop is lent take chunks from a shared counter beside its
// caller; between loops they sleep, kept for the next loop, since starting a
// thread can cost more than a loop's work. No thread ever spins while it
// waits, and lent threads never outnumber the cores this process may run on.
//
// Waking a thread costs more than many a loop's whole work, so a loop decides
// for itself, from what its first elements cost, whether to hand out the rest
// and to how many threads: its caller runs chunks alone for a few tens of
// microseconds, and only work that gives each thread half a millisecond
// more is shared. A small job thus costs the same on many cores
// as on one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace Kestrava {
namespace Parallel {

/// The number of cores this process may run on (at least 1).
int workerCount();

/// What a loop's caller knows of the cost of its elements.
enum class Grain
{
	/// Unknown: measured on the caller's thread (its CPU time) over the first
	/// chunks, and the rest shared only when it pays for the threads.
	Measured,
	/// Every chunk of `minChunk` elements is worth a thread of its own (a
	/// part of a sort, a view to search): handed out from the start.
	Coarse,
};

/// Calls body(begin, end) for disjoint chunks covering [0, n), each chunk at
/// least `minChunk` long (except the last), on up to workerCount() threads,
/// the caller's included. With Grain::Measured the caller first runs chunks
/// alone, growing from `minChunk`, for a few tens of microseconds; a range
/// done by then, or whose rest would give each thread less than half a
/// millisecond of work, never leaves the caller's thread. Loops
/// running at the same time share the threads: a loop started while others
/// keep every core busy runs on its caller's thread alone, and takes on more
/// threads between its chunks as other loops give theirs back. Returns when
/// every chunk is done, without waiting for lent threads that have not come
/// yet. Ranges shorter than two chunks run on the caller's thread. The first
/// exception thrown by a chunk is rethrown here, once every chunk that had
/// started has ended.
void forChunks(size_t n, size_t minChunk, const std::function<void(size_t begin, size_t end)>& body,
			   Grain grain = Grain::Measured);

/// Calls work(begin, end) on the consecutive ranges of `rangeLength`
/// elements that cover [0, n) (the last one shorter), on the workers, and
/// returns the results in range order. The ranges depend on n and
/// rangeLength alone, so sums combined in that order are the same whatever
/// the number of cores that computed them. A thread is lent for every
/// `rangesPerThread` ranges at most, for ranges too light to be worth one
/// each.
template <typename T, typename Work>
std::vector<T> mapRanges(size_t n, size_t rangeLength, Work&& work, size_t rangesPerThread = 1)
{
	rangeLength = std::max<size_t>(1, rangeLength);
	std::vector<T> results((n + rangeLength - 1) / rangeLength);
	forChunks(results.size(), rangesPerThread, [&](size_t b, size_t e) {
		for (size_t r = b; r < e; ++r)
			results[r] = work(r * rangeLength, std::min(n, (r + 1) * rangeLength));
	});
	return results;
}

/// Sorts the n `values` by their `keys`, each below 2^keyBits: a stable
/// radix sort, chunks of it on the workers (a comparison sort for a few
/// values). Equal keys keep the order of their values.
void sortByKey(uint64_t* keys, uint32_t* values, size_t n, int keyBits);

/// Sorts `items` by `less`, sorting chunks on the workers and merging
/// them pairwise. Not stable: give `less` a tie-breaker where order matters.
template <typename T, typename Less>
void sort(std::vector<T>& items, Less less)
{
	const size_t n = items.size();
	const size_t parts = std::min<size_t>(static_cast<size_t>(workerCount()), std::max<size_t>(1, n / 16384));
	if (parts <= 1)
	{
		std::sort(items.begin(), items.end(), less);
		return;
	}
	std::vector<size_t> bounds(parts + 1);
	for (size_t p = 0; p <= parts; ++p)
		bounds[p] = n * p / parts;
	forChunks(
		parts, 1,
		[&](size_t b, size_t e) {
			for (size_t p = b; p < e; ++p)
				std::sort(items.begin() + static_cast<std::ptrdiff_t>(bounds[p]), items.begin() + static_cast<std::ptrdiff_t>(bounds[p + 1]), less);
		},
		Grain::Coarse);
	// merge neighbouring runs until one is left, the merges of a round in parallel
	std::vector<T> buffer(n);
	std::vector<T>* from = &items;
	std::vector<T>* to = &buffer;
	while (bounds.size() > 2)
	{
		const size_t runs = bounds.size() - 1;
		std::vector<size_t> merged;
		for (size_t r = 0; r < runs; r += 2)
			merged.push_back(bounds[r]);
		merged.push_back(n);
		forChunks(
			(runs + 1) / 2, 1,
			[&](size_t b, size_t e) {
				for (size_t m = b; m < e; ++m)
				{
					const size_t r = 2 * m;
					auto begin = from->begin() + static_cast<std::ptrdiff_t>(bounds[r]);
					auto middle = from->begin() + static_cast<std::ptrdiff_t>(bounds[r + 1]);
					auto end = from->begin() + static_cast<std::ptrdiff_t>(r + 2 < bounds.size() ? bounds[r + 2] : bounds[r + 1]);
					std::merge(begin, middle, middle, end, to->begin() + static_cast<std::ptrdiff_t>(bounds[r]), less);
				}
			},
			Grain::Coarse);
		std::swap(from, to);
		bounds = std::move(merged);
	}
	if (from != &items)
		items.swap(*from);
}

}    // namespace Parallel
}    // namespace Kestrava
