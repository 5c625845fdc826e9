#pragma once
// DataUse: holds the use locks of the data objects one call reads or changes.
//
// A data object (and its data components) may be read by several calls at
// once and changed by one call alone. A call names up front every data object
// it works on, each for reading or for changing; they are locked in address
// order, so two calls never wait for each other crosswise. Objects that hold
// state of their own (SerialUse) are locked before the data they work on.
//
// Nesting: code that runs while its thread holds data objects (a conversion
// that calls Python, a finalizer) may use them again. An object the thread
// holds already passes through; changing one it holds for reading raises.
// A busy object that the thread does not hold yet is waited for only when it
// lies above every object the thread holds in the address order, which keeps
// that order; below, the call raises instead of deadlocking.
//
// `WaitScope` is constructed around each wait for a busy object (the bindings
// release the interpreter lock there); the host waits without one.

#include <kestrava/data/Data.h>
#include <kestrava/data/SharedImageSet.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Kestrava {

enum class DataAccess
{
	Read,
	Write,
};

struct DataRequest
{
	const Data* data;
	DataAccess access;
};

/// The data objects a call reads and changes, named one by one or by the list:
///   DataRequests().read(images).write(clouds)
/// Null pointers are left out.
class DataRequests
{
public:
	template <typename T>
	DataRequests& read(const T& data)
	{
		add(data, DataAccess::Read);
		return *this;
	}

	template <typename T>
	DataRequests& write(const T& data)
	{
		add(data, DataAccess::Write);
		return *this;
	}

	operator std::vector<DataRequest>() && { return std::move(m_requests); }

private:
	/// A compound object (a stereo set) brings its parts along.
	void add(const Data* data, DataAccess access)
	{
		if (!data)
			return;
		m_requests.push_back({data, access});
		if (const auto* compound = dynamic_cast<const CompoundData*>(data))
			for (const Data* part : compound->parts())
				add(part, access);
	}
	void add(const Data& data, DataAccess access) { add(&data, access); }
	template <typename T>
	void add(const std::shared_ptr<T>& data, DataAccess access)
	{
		add(data.get(), access);
	}
	template <typename T>
	void add(const std::vector<T>& items, DataAccess access)
	{
		for (const T& item : items)
			add(item, access);
	}

	std::vector<DataRequest> m_requests;
};

/// The data objects the calling thread holds, in the order it took them.
/// (One record per thread for every extension: it lives in the framework.)
std::vector<DataRequest>& dataHeldByThisThread();

struct WaitInPlace
{
};

template <typename WaitScope>
class BasicDataUse
{
public:
	/// Locks `data` (nothing for null) for `access`.
	BasicDataUse(const Data* data, DataAccess access) { acquire(DataRequest{data, access}); }

	/// Locks every object named (nulls left out; an object named twice is
	/// locked once, for changing when either asks for it).
	BasicDataUse(std::initializer_list<DataRequest> requests)
		: BasicDataUse(std::vector<DataRequest>(requests))
	{
	}

	BasicDataUse(DataRequests requests)
		: BasicDataUse(std::vector<DataRequest>(std::move(requests)))
	{
	}

	explicit BasicDataUse(std::vector<DataRequest> requests)
	{
		normalise(requests);
		try
		{
			for (const DataRequest& r : requests)
				acquire(r);
		}
		catch (...)
		{
			release();
			throw;
		}
	}

	~BasicDataUse() { release(); }

	BasicDataUse(const BasicDataUse&) = delete;
	BasicDataUse& operator=(const BasicDataUse&) = delete;

private:
	static bool before(const Data* a, const Data* b) { return std::less<const Data*>()(a, b); }

	static void normalise(std::vector<DataRequest>& requests)
	{
		requests.erase(std::remove_if(requests.begin(), requests.end(), [](const DataRequest& r) { return !r.data; }),
					   requests.end());
		std::sort(requests.begin(), requests.end(), [](const DataRequest& a, const DataRequest& b) {
			return before(a.data, b.data) || (a.data == b.data && a.access == DataAccess::Write && b.access == DataAccess::Read);
		});
		// after sorting, the first of equal objects is the strongest request
		requests.erase(std::unique(requests.begin(), requests.end(),
								   [](const DataRequest& a, const DataRequest& b) { return a.data == b.data; }),
					   requests.end());
	}

	void acquire(const DataRequest& request)
	{
		if (!request.data)
			return;
		std::vector<DataRequest>& held = dataHeldByThisThread();
		const Data* highest = nullptr;
		for (const DataRequest& h : held)
		{
			if (h.data == request.data)
			{
				if (request.access == DataAccess::Write && h.access == DataAccess::Read)
					throw std::runtime_error("A data object that this thread is reading cannot be changed meanwhile");
				return;
			}
			if (!highest || before(highest, h.data))
				highest = h.data;
		}
		if (!tryLock(request))
		{
			if (highest && !before(highest, request.data))
				throw std::runtime_error("A data object is in use by another thread; this thread cannot wait for it "
										 "while it holds other data objects");
			[[maybe_unused]] const WaitScope waiting;
			lock(request);
		}
		held.push_back(request);
		++m_taken;
	}

	void release()
	{
		std::vector<DataRequest>& held = dataHeldByThisThread();
		for (; m_taken > 0; --m_taken)
		{
			unlock(held.back());
			held.pop_back();
		}
	}

	static bool tryLock(const DataRequest& r)
	{
		return r.access == DataAccess::Write ? r.data->useMutex().try_lock() : r.data->useMutex().try_lock_shared();
	}

	static void lock(const DataRequest& r)
	{
		if (r.access == DataAccess::Write)
			r.data->useMutex().lock();
		else
			r.data->useMutex().lock_shared();
	}

	static void unlock(const DataRequest& r)
	{
		if (r.access == DataAccess::Write)
			r.data->useMutex().unlock();
		else
			r.data->useMutex().unlock_shared();
	}

	int m_taken = 0;
};

/// The host's form: a busy object is waited for in place.
using DataUse = BasicDataUse<WaitInPlace>;

}    // namespace Kestrava
