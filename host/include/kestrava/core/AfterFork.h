#pragma once
// What a child made by fork() inherits of the state its parent's threads
// share. The child is a copy of the parent's memory as the parent's threads
// left it, with one thread, the one that called fork(): any other thread may
// have held a lock then, or been changing what the lock guards, and nothing
// in the child will ever finish that. A child that takes such a lock waits
// for good. So every lock on state of the whole process is of one of three
// kinds:
//  - PerProcess: caches and pools, whose content a child can do without. A
//    child gets an empty one of its own, made before fork() returns there;
//    the parent's is left as it was and never destroyed in the child (a block
//    in it may be half given back, a map half made).
//  - lockAcrossFork: state a child must keep (settings, registrations). fork()
//    waits until no thread holds the lock and keeps it for the copy, so the
//    child gets the state whole and the lock free. Only for locks held
//    briefly, by holders that wait for nothing else meanwhile: a holder
//    waiting for another of them, or for the thread calling fork(), would
//    hold fork() up for good.
//  - madeOnce: what is made once for the process, such as a library loaded
//    at its first use; fork() waits for it to be made.
// The scratch pool (Scratch.h), the parallel loops' workers and the torch
// engine's modules start afresh in a child the same way. State of one object
// (its own lock) is the object's matter: an object that other threads were
// using at the fork is used in the child at the caller's risk, as Python's
// own objects are.

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace Kestrava {
namespace AfterFork {

/// Makes fork() take `mutex` before it copies the process, and release it
/// afterwards, in the parent as in the child (there as a new, free lock).
/// Locks are taken in the order they were registered. `mutex` must live as
/// long as the process (a static, or a member of one); register it before
/// any thread uses it. Throws std::length_error past a fixed number of locks.
void lockAcrossFork(std::mutex& mutex);

/// The one T of the process, made at the first call and never destroyed (a
/// thread may still use it while the process exits), whose member `mutex`
/// fork() takes as lockAcrossFork says: a child gets it whole. For state a
/// child keeps; its holders must wait for nothing while they hold it.
template <typename T>
T& keptWhole()
{
	static T* const made = [] {
		auto* object = new T;
		lockAcrossFork(object->mutex);
		return object;
	}();
	return *made;
}

/// What Make returns, made at the first call and kept for the process, for
/// work a child must never find half done (loading a library: a child would
/// wait for good for a load that a thread it lacks began). Calls meanwhile
/// wait for it, and so does fork(). Make must take no lock that fork() takes
/// (lockAcrossFork) and wait for no thread that may be forking.
template <typename T, T (*Make)()>
const T& madeOnce()
{
	struct Slot
	{
		std::mutex mutex;
		std::atomic<const T*> made{nullptr};
	};
	Slot& slot = keptWhole<Slot>();
	if (const T* made = slot.made.load(std::memory_order_acquire))
		return *made;
	std::lock_guard<std::mutex> lock(slot.mutex);
	if (!slot.made.load(std::memory_order_relaxed))
		slot.made.store(new T(Make()), std::memory_order_release);
	return *slot.made.load(std::memory_order_relaxed);
}

/// One T for the whole process, made by Make: a child made by fork() gets a
/// new one, and the parent's stays as the parent's threads left it. Objects
/// handed out before a fork are not renewed: to the child they are the
/// parent's (a block taken from a pool before the fork can be given back to
/// the child's, when T allows). All objects of one PerProcess<T, Make> type
/// share one T; define one, at namespace scope, so that the first T is made
/// as its library loads, before any thread can fork.
template <typename T, T* (*Make)()>
class PerProcess
{
public:
	PerProcess()
	{
		s_current.store(Make(), std::memory_order_release);
		pthread_atfork(nullptr, nullptr, &renew);
	}

	T& operator*() const { return *s_current.load(std::memory_order_acquire); }
	T* operator->() const { return s_current.load(std::memory_order_acquire); }

private:
	// runs in the child on its one thread, before fork() returns there
	static void renew() { s_current.store(Make(), std::memory_order_release); }

	static inline std::atomic<T*> s_current{nullptr};
};

}    // namespace AfterFork
}    // namespace Kestrava
