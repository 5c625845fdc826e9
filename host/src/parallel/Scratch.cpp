#include <kestrava/algorithms/parallel/Scratch.h>

#include <kestrava/core/HugePages.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>

namespace Kestrava {
namespace Scratch {

namespace {

/// What a kept block records just before the address it hands out, so that
/// a block given back is known whatever pool it came from.
struct Header
{
	void* start;        // what malloc returned
	size_t capacity;    // usable bytes from the address handed out
};
/// Room before a block for its header, keeping the block's alignment.
constexpr size_t kHeaderRoom = 64;
static_assert(sizeof(Header) <= kHeaderRoom, "the header must fit its room");

Header& headerOf(void* block)
{
	return *reinterpret_cast<Header*>(static_cast<uint8_t*>(block) - sizeof(Header));
}

/// Sizes rounded up to an eighth of their power of two, so that requests
/// that differ a little from call to call reuse one block. Throws
/// std::bad_alloc for a size that cannot be rounded up.
size_t roundedUp(size_t bytes)
{
	size_t power = kKeptFrom;
	while (power < bytes / 8)
		power *= 2;
	const size_t step = power / 8;
	if (bytes > std::numeric_limits<size_t>::max() - (step - 1))
		throw std::bad_alloc();
	return (bytes + step - 1) / step * step;
}

/// A new block of `capacity` usable bytes; large ones start on a huge page
/// and carry the hint.
void* allocate(size_t capacity)
{
	const bool huge = capacity >= HugePages::kBufferBytes;
	const size_t slack = kHeaderRoom + (huge ? HugePages::kPageBytes : 0);
	if (capacity > std::numeric_limits<size_t>::max() - slack)
		throw std::bad_alloc();
	void* start = std::malloc(capacity + slack);
	if (!start)
		throw std::bad_alloc();
	uintptr_t address = reinterpret_cast<uintptr_t>(start) + kHeaderRoom;
	if (huge)
		address = (address + HugePages::kPageBytes - 1) & ~(uintptr_t(HugePages::kPageBytes) - 1);
	void* block = reinterpret_cast<void*>(address);
	headerOf(block) = Header{start, capacity};
	if (huge)
		HugePages::advise(block, capacity);
	return block;
}

void release(void* block)
{
	std::free(headerOf(block).start);
}

// Lives as long as the process. A child made by fork() starts with a pool of
// its own: the parent's lock may have been held by a thread the child lacks.
Pool* g_pool = nullptr;

void startAfresh()
{
	g_pool = new Pool(keptLimit());
}

Pool& pool()
{
	static std::once_flag started;
	std::call_once(started, [] {
		startAfresh();
		pthread_atfork(nullptr, nullptr, startAfresh);
	});
	return *g_pool;
}

}    // namespace

Pool::Pool(size_t limit)
	: m_limit(limit)
{
}

Pool::~Pool()
{
	for (void* block : m_kept)
		release(block);
}

void* Pool::take(size_t bytes)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// the smallest that fits, and not one far too large for it
		auto best = m_kept.end();
		for (auto it = m_kept.begin(); it != m_kept.end(); ++it)
		{
			const size_t capacity = headerOf(*it).capacity;
			if (capacity >= bytes && capacity / 2 <= bytes && (best == m_kept.end() || capacity < headerOf(*best).capacity))
				best = it;
		}
		if (best != m_kept.end())
		{
			void* block = *best;
			m_kept.erase(best);
			m_keptBytes -= headerOf(block).capacity;
			return block;
		}
	}
	return allocate(roundedUp(bytes));
}

void Pool::give(void* block) noexcept
{
	std::deque<void*> freed;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		try
		{
			m_kept.push_back(block);
			m_keptBytes += headerOf(block).capacity;
		}
		catch (...)
		{
			freed.swap(m_kept);    // no room to note it: nothing is kept
			m_keptBytes = 0;
			release(block);
		}
		while (m_keptBytes > m_limit && !m_kept.empty())
		{
			m_keptBytes -= headerOf(m_kept.front()).capacity;
			release(m_kept.front());
			m_kept.pop_front();
		}
	}
	for (void* old : freed)
		release(old);
}

size_t Pool::keptBytes()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_keptBytes;
}

void* take(size_t bytes)
{
	if (bytes < kKeptFrom)
	{
		void* block = std::malloc(std::max<size_t>(bytes, 1));
		if (!block)
			throw std::bad_alloc();
		return block;
	}
	return pool().take(bytes);
}

void give(void* block, size_t bytes) noexcept
{
	if (!block)
		return;
	if (bytes < kKeptFrom)
		std::free(block);
	else
		pool().give(block);
}

size_t keptBytes()
{
	return pool().keptBytes();
}

size_t keptLimit()
{
	static const size_t limit = [] {
		const long pages = sysconf(_SC_PHYS_PAGES), pageBytes = sysconf(_SC_PAGESIZE);
		const size_t memory = pages > 0 && pageBytes > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(pageBytes) : size_t(0);
		return std::min(memory / 16, size_t(1) << 30);
	}();
	return limit;
}

}    // namespace Scratch
}    // namespace Kestrava
