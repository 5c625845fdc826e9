#pragma once
// Algorithm: a configurable unit of work. It is created compatible with its
// inputs, configured, run by compute(), asked for its status and emptied of
// its outputs by takeOutput().
//
// Status: 0 is success. Failures are positive codes (never -1, which callers
// also accept as success).
//
// Failures follow one rule (failOnException, fail): what a run throws becomes
// a status, and the reason is kept for the caller's message (failureReason)
// and written to the log as a warning under the algorithm's category (the
// caller learns of the failure from the status; the log says why):
//  - std::invalid_argument, std::range_error: InvalidInput (inputs or
//    settings the algorithm cannot use, values it cannot represent);
//  - PySDKDevTools::IncompatibleError: Incompatible, and passed on;
//  - PySDKDevTools::IOError: Error, marked as a file failure (failedOnFile),
//    so that the run template raises a file error, not a failed run;
//  - std::bad_alloc: Error, "out of memory";
//  - any other exception: Error.
//
// An algorithm keeps its settings, status and outputs between calls: callers
// that share one between threads hold its use lock (SerialUse) for each run.

#include <kestrava/core/Configurable.h>
#include <kestrava/core/SerialUse.h>
#include <kestrava/data/DataList.h>

#include <string>
#include <type_traits>

namespace Kestrava {

class Algorithm : public Configurable, public SerialUse
{
public:
	enum Status : int
	{
		Success = 0,
		Error = 1,             ///< the computation failed
		InvalidInput = 2,      ///< inputs or parameters the algorithm cannot use
		NotComputed = 3,       ///< compute() has not run yet
		Incompatible = 4,      ///< settings this host cannot run
	};

	Algorithm() = default;
	~Algorithm() override;

	virtual void compute() = 0;
	/// All outputs in order; the algorithm keeps none.
	virtual OwningDataList takeOutput();
	/// A short name for messages.
	virtual std::string name() const { return "Algorithm"; }
	/// The log category of the algorithm's messages, failed runs included
	/// (LogCategories.h).
	virtual const char* logCategory() const { return "Vision"; }
	virtual int status() const { return m_status; }
	/// Why the last run failed, as the log gave it ("the level must be between
	/// 1 and 12, not 16"); empty after a success or when the failure gave no
	/// reason.
	const std::string& failureReason() const { return m_failureReason; }
	/// True when the last run failed on a file it read or wrote.
	bool failedOnFile() const { return m_failedOnFile; }

protected:
	/// Sets the status; whatever reason an earlier failure left is forgotten.
	void setStatus(int status)
	{
		m_status = status;
		m_failureReason.clear();
		m_failedOnFile = false;
	}
	/// Ends the run with the failure `status` for `reason`, logged as
	/// "<name()>: <reason>" (a warning in logCategory()).
	void fail(int status, const std::string& reason);
	/// Applies the failure rule above to the exception being handled; call
	/// it only inside a catch block. `what` starts the log line ("Poisson
	/// reconstruction"). Rethrows what the rule passes on.
	void failOnException(const std::string& what);
	/// Runs `body` under the failure rule. `body` returns nothing (the run
	/// succeeds when it returns) or the status the run ends with; a body that
	/// ends with fail() and returns that status keeps the reason.
	template <typename Body>
	void runGuarded(const std::string& what, Body&& body)
	{
		m_failureReason.clear();
		m_failedOnFile = false;
		try
		{
			if constexpr (std::is_void_v<decltype(body())>)
			{
				body();
				setStatus(Success);
			}
			else
			{
				const int status = body();
				if (status == Success || status != m_status)
					setStatus(status);
			}
		}
		catch (...)
		{
			failOnException(what);
		}
	}
	void addOutput(std::unique_ptr<Data> data) { m_output.add(std::move(data)); }

	OwningDataList m_output;
	int m_status = NotComputed;

private:
	std::string m_failureReason;
	bool m_failedOnFile = false;
};

}    // namespace Kestrava
