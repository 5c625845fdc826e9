#pragma once
// Heavy work runs with the interpreter lock released, so other Python
// threads keep running while the host computes.
//
// Convert every Python argument first, release the lock around the host work
// only, and take it back before building Python results. Nothing inside may
// touch a Python object or call the Python API (the host log and signals never
// do). The host C++ tests compile this without an interpreter; there the
// release is a no-op.
//
// The host work also runs under the host's thread policy
// (kestrava/core/ThreadPolicy.h): OpenMP regions it starts run serially,
// since idle OpenMP workers spin.
//
// Objects that keep state between calls (SerialUse) may be reached by
// several threads at once, since the lock is released: a binding holds the
// object's UseLock for each whole call, so calls on one object run one after
// another.
//
// Data objects are locked through DataUseLock (kestrava/data/DataUse.h): a
// call holds the data it reads shared and the data it changes alone, from
// after its arguments are converted until its results are read. Lock order:
// an object's UseLock, then its data in address order, then the interpreter
// lock (which is never held while waiting for one of the others).

#ifdef KESTRAVA_PYTHON_MODULE
#include <pybind11/pybind11.h>
#endif

#include <kestrava/core/SerialUse.h>
#include <kestrava/core/ThreadPolicy.h>
#include <kestrava/data/DataComponent.h>
#include <kestrava/data/DataUse.h>

#include <mutex>
#include <optional>
#include <type_traits>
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

#ifdef KESTRAVA_PYTHON_MODULE
/// Releases the interpreter lock, when the caller holds it, while waiting for
/// a busy data object: its user may need the interpreter lock to finish.
class WaitWithoutInterpreterLock
{
public:
	WaitWithoutInterpreterLock()
	{
		if (PyGILState_Check())
			m_released.emplace();
	}

private:
	std::optional<pybind11::gil_scoped_release> m_released;
};
#else
using WaitWithoutInterpreterLock = WaitInPlace;
#endif

/// Holds the use locks of the data objects a call reads or changes.
using DataUseLock = BasicDataUse<WaitWithoutInterpreterLock>;

/// Calls `work()` with the interpreter lock released and returns its result.
template <typename F>
decltype(auto) withoutInterpreterLock(F&& work)
{
	[[maybe_unused]] WithoutInterpreterLock unlocked;
	const ThreadPolicy::SerialOpenMP serialOpenMP;
	return std::forward<F>(work)();
}

/// Holds an object's use lock for its lifetime. When another thread uses the
/// object, it waits with the interpreter lock released: that thread needs the
/// interpreter lock to finish its call, and Python keeps running meanwhile.
/// (So the interpreter lock is only ever waited for while holding a use lock,
/// never the other way round.)
class UseLock
{
public:
	explicit UseLock(const SerialUse& object)
		: m_lock(object.useMutex(), std::try_to_lock)
	{
		if (m_lock.owns_lock())
			return;
		[[maybe_unused]] const WaitWithoutInterpreterLock waiting;
		m_lock.lock();
	}

private:
	std::unique_lock<std::mutex> m_lock;
};

/// Calls `work()` on `object` holding its use lock, with the interpreter lock
/// released, and returns its result.
template <typename F>
decltype(auto) withoutInterpreterLock(const SerialUse& object, F&& work)
{
	const UseLock inUse(object);
	return withoutInterpreterLock(std::forward<F>(work));
}

/// A binding of `method` that holds the object's use lock for the call.
template <typename R, typename C, typename... A>
auto serialised(R (C::*method)(A...))
{
	return [method](C& self, A... args) -> R {
		const UseLock lock(self);
		return (self.*method)(std::forward<A>(args)...);
	};
}

template <typename R, typename C, typename... A>
auto serialised(R (C::*method)(A...) const)
{
	return [method](const C& self, A... args) -> R {
		const UseLock lock(self);
		return (self.*method)(std::forward<A>(args)...);
	};
}

/// The data object whose use lock covers `object`.
inline const Data* lockedDataOf(const Data& data) { return &data; }
inline const Data* lockedDataOf(const DataComponentList& list) { return list.parent(); }
inline const Data* lockedDataOf(const DataComponentBase& component) { return component.owner(); }

namespace DataAccessDetail {
/// A host method's read of a data object that no writer holds, done while
/// the caller holds the interpreter lock, needs no lock of its own: a call
/// changes an object without the interpreter lock only after taking the
/// object's lock and then releasing the interpreter lock, and it gives the
/// object's lock back only once it holds the interpreter lock again. So no
/// such change can be running now, nor start before this read (pure C++,
/// which never lets the interpreter lock go) ends. Changes made holding the
/// interpreter lock cannot run meanwhile either. This keeps the getters that
/// Python calls most as fast as without the lock.
template <typename C, typename M, typename... A>
decltype(auto) readHoldingInterpreterLock(const C& self, M method, A&&... args)
{
	return (self.*method)(std::forward<A>(args)...);
}

template <DataAccess access, typename F, typename R, typename L, typename Self, typename... A>
auto withDataLock(F work, R (L::*)(Self, A...) const)
{
	return [work = std::move(work)](Self self, A... args) -> std::decay_t<R> {
		const DataUseLock inUse(lockedDataOf(self), access);
		return work(std::forward<Self>(self), std::forward<A>(args)...);
	};
}

template <DataAccess access, typename R, typename C, typename... A>
auto withDataLock(R (C::*method)(A...))
{
	return [method](C& self, A... args) -> std::decay_t<R> {
		const DataUseLock inUse(lockedDataOf(self), access);
		return (self.*method)(std::forward<A>(args)...);
	};
}

template <DataAccess access, typename R, typename C, typename... A>
auto withDataLock(R (C::*method)(A...) const)
{
	return [method](const C& self, A... args) -> std::decay_t<R> {
		const Data* data = lockedDataOf(self);
		if (access == DataAccess::Read && data && !data->useMutex().heldByWriter())
			return readHoldingInterpreterLock(self, method, std::forward<A>(args)...);
		const DataUseLock inUse(data, access);
		return (self.*method)(std::forward<A>(args)...);
	};
}

template <DataAccess access, typename F>
auto withDataLock(F work)
{
	return withDataLock<access>(std::move(work), &F::operator());
}
}    // namespace DataAccessDetail

/// A binding of `work` (a method, or a callable taking the data object, its
/// component list or one of its components first) that reads the data
/// object under its use lock, shared with other readers. The arguments are
/// converted before the lock is taken; the result is a copy taken under it.
template <typename F>
auto reading(F work)
{
	return DataAccessDetail::withDataLock<DataAccess::Read>(std::move(work));
}

/// The same for a binding that changes the data object: it holds the lock alone.
template <typename F>
auto changing(F work)
{
	return DataAccessDetail::withDataLock<DataAccess::Write>(std::move(work));
}

}    // namespace VisionPython
}    // namespace Kestrava
