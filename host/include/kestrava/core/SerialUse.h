#pragma once
// SerialUse: the lock of a host object that holds state between calls.
//
// Such an object is used by one thread at a time. A caller that may share it
// between threads holds useMutex() for each whole use: the run together with
// the reading of its results, so that no other run comes in between. Objects
// used by one thread each need no lock and run fully in parallel.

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

}    // namespace Kestrava
