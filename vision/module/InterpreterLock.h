#pragma once
// Heavy work runs with the interpreter lock released, so other Python
// threads keep running while the host computes.
//
// Convert every Python argument first, release the lock around the host work
// only, and take it back before building Python results. Nothing inside may
// touch a Python object or call the Python API (the host log and signals never
// do). The host C++ tests compile the run templates without an interpreter;
// there the release is a no-op.
//
// The host work also runs under the host's thread policy
// (kestrava/core/ThreadPolicy.h): OpenMP regions it starts run serially,
// since idle OpenMP workers spin.

#ifdef KESTRAVA_PYTHON_MODULE
#include <pybind11/pybind11.h>
#endif

#include <kestrava/core/ThreadPolicy.h>

#include <utility>

namespace Kestrava {
namespace VisionPython {

#ifdef KESTRAVA_PYTHON_MODULE
/// Releases the interpreter lock for its lifetime (the caller must hold it).
using WithoutInterpreterLock = pybind11::gil_scoped_release;
#else
struct WithoutInterpreterLock
{
};
#endif

/// Calls `work()` with the interpreter lock released and returns its result.
template <typename F>
decltype(auto) withoutInterpreterLock(F&& work)
{
	WithoutInterpreterLock unlocked;
	const ThreadPolicy::SerialOpenMP serialOpenMP;
	return std::forward<F>(work)();
}

}    // namespace VisionPython
}    // namespace Kestrava
