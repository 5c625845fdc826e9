#pragma once
// Algorithm: a configurable unit of work. It is created compatible with its
// inputs, configured, run by compute(), asked for its status and emptied of
// its outputs by takeOutput().
//
// Status: 0 is success. Failures are positive codes (never -1, which callers
// also accept as success).
//
// An algorithm keeps its settings, status and outputs between calls: callers
// that share one between threads hold its use lock (SerialUse) for each run.

#include <kestrava/core/Configurable.h>
#include <kestrava/core/SerialUse.h>
#include <kestrava/data/DataList.h>

#include <string>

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
	virtual int status() const { return m_status; }

protected:
	void setStatus(int status) { m_status = status; }
	void addOutput(std::unique_ptr<Data> data) { m_output.add(std::move(data)); }

	OwningDataList m_output;
	int m_status = NotComputed;
};

}    // namespace Kestrava
