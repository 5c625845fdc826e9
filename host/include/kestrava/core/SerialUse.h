#pragma once
// SerialUse: the lock of a host object that holds state between calls.
//
// Such an object is used by one thread at a time. A caller that may share it
// between threads holds useMutex() for each whole use: the run together with
// the reading of its results, so that no other run comes in between. Objects
// used by one thread each need no lock and run fully in parallel.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Kestrava {

class SerialUse
{
public:
	SerialUse() = default;
	/// A copy is a new object with a lock of its own.
	SerialUse(const SerialUse&) {}
	SerialUse& operator=(const SerialUse&) { return *this; }

	std::mutex& useMutex() const { return m_useMutex; }

private:
	mutable std::mutex m_useMutex;
};

/// A reader/writer lock whose uncontended use is one atomic operation each
/// way (the data objects' getters take it on every call). A busy lock is
/// waited for on a condition variable, never by spinning. Any number of
/// readers, or one writer; a steady stream of readers may keep a writer
/// waiting.
class ReadWriteLock
{
public:
	bool try_lock_shared()
	{
		int state = m_state.load();
		while (state >= 0)
			if (m_state.compare_exchange_weak(state, state + 1))
				return true;
		return false;
	}

	bool try_lock()
	{
		int free = 0;
		return m_state.compare_exchange_strong(free, kWriter);
	}

	void unlock_shared()
	{
		// the last reader out lets a waiting writer in
		if (m_state.fetch_sub(1) == 1 && m_waiting.load() > 0)
			wakeWaiting();
	}

	void unlock()
	{
		m_state.store(0);
		if (m_waiting.load() > 0)
			wakeWaiting();
	}

	/// Whether a writer holds the lock at this moment.
	bool heldByWriter() const { return m_state.load(std::memory_order_acquire) == kWriter; }

	void lock_shared() { waitFor([this] { return try_lock_shared(); }); }
	void lock() { waitFor([this] { return try_lock(); }); }

private:
	static constexpr int kWriter = -1;

	template <typename TryLock>
	void waitFor(TryLock tryLock)
	{
		if (tryLock())
			return;
		std::unique_lock<std::mutex> guard(m_waitMutex);
		// counted before the next try: an unlock either sees the count or
		// leaves the lock free for that try
		++m_waiting;
		m_released.wait(guard, tryLock);
		--m_waiting;
	}

	void wakeWaiting()
	{
		const std::lock_guard<std::mutex> guard(m_waitMutex);
		m_released.notify_all();
	}

	std::atomic<int> m_state{0};    // readers, or kWriter
	std::atomic<int> m_waiting{0};
	std::mutex m_waitMutex;
	std::condition_variable m_released;
};

/// The lock of an object that many may read at once and one may change:
/// readers hold it shared, a writer alone. A copy has a lock of its own.
class SharedUse
{
public:
	SharedUse() = default;
	SharedUse(const SharedUse&) {}
	SharedUse& operator=(const SharedUse&) { return *this; }

	ReadWriteLock& useMutex() const { return m_useMutex; }

private:
	mutable ReadWriteLock m_useMutex;
};

}    // namespace Kestrava
