/*
 * Keeps an algorithm's failure state. fail() logs a reason and stores it with a status,
 * failOnException() turns the exception being handled into a status, and takeOutput() hands over
 * the output and leaves it empty.
 */
#include <kestrava/algorithms/Algorithm.h>

#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>

#include <new>
#include <stdexcept>

namespace Kestrava {

Algorithm::~Algorithm() = default;

OwningDataList Algorithm::takeOutput()
{
	OwningDataList out = std::move(m_output);
	// A moved-from list has unspecified contents; this makes it empty.
	m_output = OwningDataList();
	return out;
}

void Algorithm::fail(int status, const std::string& reason)
{
	KESTRAVA_LOG(Log::Warning, logCategory(), name() + ": " + reason);
	m_status = status;
	m_failureReason = reason;
	m_failedOnFile = false;
}

// Must run inside a catch block, because the bare throw rethrows the active exception. An
// incompatibility is recorded and rethrown; any other exception is only recorded, and file errors
// also set m_failedOnFile.
void Algorithm::failOnException(const std::string& what)
{
	const auto record = [this](int status, const std::string& reason) {
		m_status = status;
		m_failureReason = reason;
		m_failedOnFile = false;
	};
	try
	{
		throw;
	}
	catch (const PySDKDevTools::IncompatibleError& e)
	{
		record(Incompatible, e.what());
		throw;
	}
	catch (const PySDKDevTools::IOError& e)
	{
		KESTRAVA_LOG(Log::Warning, logCategory(), what + " failed: " + e.what());
		record(Error, e.what());
		m_failedOnFile = true;
	}
	catch (const std::invalid_argument& e)
	{
		KESTRAVA_LOG(Log::Warning, logCategory(), what + ": " + e.what());
		record(InvalidInput, e.what());
	}
	catch (const std::range_error& e)
	{
		KESTRAVA_LOG(Log::Warning, logCategory(), what + ": " + e.what());
		record(InvalidInput, e.what());
	}
	catch (const std::bad_alloc&)
	{
		KESTRAVA_LOG(Log::Warning, logCategory(), what + " failed: out of memory");
		record(Error, "out of memory");
	}
	catch (const std::exception& e)
	{
		KESTRAVA_LOG(Log::Warning, logCategory(), what + " failed: " + e.what());
		record(Error, e.what());
	}
	catch (...)
	{
		KESTRAVA_LOG(Log::Warning, logCategory(), what + " failed");
		record(Error, "");
	}
}

}    // namespace Kestrava
