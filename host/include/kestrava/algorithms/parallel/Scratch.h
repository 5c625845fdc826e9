#pragma once
// Scratch memory for the work of one call (sort keys, grids, per-pass
// buffers), kept for the next call. Freed memory goes back to the system
// (blocks of 32 MiB and more always, smaller ones unless the process keeps
// them, see FreedMemory.h), so a call made again would fault its scratch in
// anew, 4 KiB at a time, and on a virtual machine a fault costs more than the
// work on the page. Large blocks given back here stay mapped for the next
// request that fits; those of several megabytes start on a huge-page boundary
// with the kernel's huge-page hint, as the point buffers do. What is kept is
// bounded (keptLimit()); the oldest blocks beyond it are freed.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

namespace Kestrava {
namespace Scratch {

/// Blocks from this size on are kept between calls; smaller ones come and go
/// with malloc.
constexpr size_t kKeptFrom = size_t(256) << 10;

/// Blocks given back, kept for later requests that fit them: the smallest
/// that holds a request and is at most twice its size is handed out again.
/// New blocks are rounded up (to an eighth of their power of two), so that
/// requests that differ a little reuse one block; those of several megabytes
/// start on a huge-page boundary with the kernel's huge-page hint. At most
/// `limit` bytes are kept; the oldest blocks beyond it are freed. The
/// scratch of calls has one (take(), give()); memory that outlives a call,
/// which would deprive the next call of its scratch, has pools of its own.
/// Safe to use from several threads.
class Pool
{
public:
	explicit Pool(size_t limit);
	~Pool();
	Pool(const Pool&) = delete;
	Pool& operator=(const Pool&) = delete;

	/// A block of at least `bytes`, aligned for any type; throws
	/// std::bad_alloc, also for a size no block can have.
	void* take(size_t bytes);
	/// Gives back a block from take() of this pool.
	void give(void* block) noexcept;
	/// Bytes kept, not handed out now.
	size_t keptBytes();

private:
	const size_t m_limit;
	std::mutex m_mutex;
	std::deque<void*> m_kept;    // oldest first
	size_t m_keptBytes = 0;
};

/// A block of at least `bytes`, aligned for any type; throws std::bad_alloc.
void* take(size_t bytes);
/// Gives back a block from take(); `bytes` as asked for.
void give(void* block, size_t bytes) noexcept;
/// Bytes kept for later requests, not handed out now.
size_t keptBytes();
/// The most it keeps: a sixteenth of the memory, at most 1 GiB.
size_t keptLimit();

/// A standard allocator over take() and give(), for vectors that hold a
/// call's scratch.
template <typename T>
struct Allocator
{
	using value_type = T;
	Allocator() = default;
	template <typename U>
	Allocator(const Allocator<U>&) noexcept
	{
	}
	T* allocate(size_t n)
	{
		if (n > static_cast<size_t>(-1) / sizeof(T))
			throw std::bad_array_new_length();
		return static_cast<T*>(take(n * sizeof(T)));
	}
	void deallocate(T* p, size_t n) noexcept { give(p, n * sizeof(T)); }
	template <typename U>
	bool operator==(const Allocator<U>&) const noexcept
	{
		return true;
	}
	template <typename U>
	bool operator!=(const Allocator<U>&) const noexcept
	{
		return false;
	}
};

template <typename T>
using Vector = std::vector<T, Allocator<T>>;

/// Gives an array back with its size.
template <typename T>
struct ArrayRelease
{
	size_t count = 0;
	void operator()(T* p) const noexcept { give(p, count * sizeof(T)); }
};
template <typename T>
using Array = std::unique_ptr<T[], ArrayRelease<T>>;

/// `n` elements of a trivial type left uninitialized, for buffers that are
/// written before they are read (a vector would clear them first).
template <typename T>
Array<T> uninitialized(size_t n)
{
	static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>, "scratch arrays hold plain values");
	if (n > static_cast<size_t>(-1) / sizeof(T))
		throw std::bad_array_new_length();
	return Array<T>(static_cast<T*>(take(n * sizeof(T))), ArrayRelease<T>{n});
}

}    // namespace Scratch
}    // namespace Kestrava
