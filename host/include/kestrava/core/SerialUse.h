#pragma once
// SerialUse: the lock of a host object that holds state between calls.
//
// Such an object is used by one thread at a time. A caller that may share it
// between threads holds useMutex() for each whole use: the run together with
// the reading of its results, so that no other run comes in between. Objects
// used by one thread each need no lock and run fully in parallel.

#include <mutex>
#include <shared_mutex>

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

/// The lock of an object that many may read at once and one may change:
/// readers hold it shared, a writer alone. A copy has a lock of its own.
class SharedUse
{
public:
	SharedUse() = default;
	SharedUse(const SharedUse&) {}
	SharedUse& operator=(const SharedUse&) { return *this; }

	std::shared_mutex& useMutex() const { return m_useMutex; }

private:
	mutable std::shared_mutex m_useMutex;
};

}    // namespace Kestrava
