#pragma once
// Configurable: base of every host object with parameters (algorithms,
// detectors, data components, settings, marker configurations).
//
// Parameters register with their owner; configure/configuration read and
// write all registered parameters from and to a Properties tree.

#include <kestrava/core/Properties.h>
#include <kestrava/core/Signal.h>

#include <memory>
#include <string>
#include <vector>

namespace Kestrava {

class ParameterBase;

class Configurable
{
public:
	Configurable() = default;
	/// A copy starts with no registered parameters: the copied object's own
	/// parameters register themselves as they are copy-constructed.
	Configurable(const Configurable& other);
	/// Assigns nothing of the registry; derived classes assign their parameters.
	Configurable& operator=(const Configurable& other);
	virtual ~Configurable();

	/// Reads every registered parameter from `properties`. Null is ignored.
	virtual void configure(const Properties* properties);
	/// Writes every registered parameter into `properties`. Null is ignored.
	virtual void configuration(Properties* properties) const;
	/// Resets every registered parameter that has a default to that default.
	virtual void configureDefaults();

	void registerParameter(ParameterBase* parameter);
	void unregisterParameter(const ParameterBase* parameter);

	/// The registered parameters, in registration order.
	const std::vector<ParameterBase*>& parameters() const { return m_parameters; }
	/// The registered parameter called `name`, or null.
	ParameterBase* parameter(const std::string& name) const;

	/// The object's own change signal; a change of a registered parameter is
	/// passed on through it.
	SignalImpl<false> signalChanged;

private:
	friend class ParameterBase;
	struct Registration
	{
		ParameterBase* parameter;
		std::shared_ptr<SignalConnection> forward;
	};
	std::vector<ParameterBase*> m_parameters;
	std::vector<Registration> m_registrations;
};

}    // namespace Kestrava
