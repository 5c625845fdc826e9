/*
 * Configurable keeps a list of parameters it does not own and forwards each one's change signal to
 * its own signalChanged. configure, configuration and configureDefaults pass through to the
 * parameters in registration order. A process-wide registry maps each live copy to its source, so
 * that isCopyOf can tell a parameter being copied whether its new owner was copied from its old
 * one. The copy constructor records that pair and the destructor removes it. The destructor also
 * detaches the parameters and disconnects the forwards, so that neither reaches back into the
 * destroyed object.
 */
#include <kestrava/core/Configurable.h>
#include <kestrava/core/Parameter.h>
#include <kestrava/core/AfterFork.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace Kestrava {

namespace {

// Copies of configurables that are alive, each with the object it was copied
// from. A parameter being copy-constructed uses it to find the copy of its
// source's owner (see ParameterBase::setParentFromCopy).
struct CopyRegistry
{
	std::mutex mutex;
	std::unordered_map<const Configurable*, const Configurable*> sourceOf;
};

CopyRegistry& copyRegistry()
{
	return AfterFork::keptWhole<CopyRegistry>();
}

}    // namespace

namespace ConfigurableDetail {
bool isCopyOf(const Configurable* copy, const Configurable* source)
{
	CopyRegistry& r = copyRegistry();
	std::lock_guard<std::mutex> lock(r.mutex);
	auto it = r.sourceOf.find(copy);
	// True only when the copy is registered with exactly that source; an unknown copy gives false.
	return it != r.sourceOf.end() && it->second == source;
}
}    // namespace ConfigurableDetail

Configurable::Configurable(const Configurable& other)
	: signalChanged()
{
	CopyRegistry& r = copyRegistry();
	std::lock_guard<std::mutex> lock(r.mutex);
	r.sourceOf[this] = &other;
}

// Assignment keeps this object's own parameters, forwards and registry entry.
Configurable& Configurable::operator=(const Configurable&) { return *this; }

Configurable::~Configurable()
{
	{
		CopyRegistry& r = copyRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		r.sourceOf.erase(this);
	}
	// parameters that outlive their owner must not reach back into it
	for (ParameterBase* p : m_parameters)
		p->m_parent = nullptr;
	for (Registration& reg : m_registrations)
		if (reg.forward && reg.forward->connected && reg.forward->signal)
			reg.forward->signal->disconnect(reg.forward.get());
}

void Configurable::configure(const Properties* properties)
{
	if (!properties)
		return;
	for (ParameterBase* p : m_parameters)
		p->configure(properties);
}

void Configurable::configuration(Properties* properties) const
{
	if (!properties)
		return;
	for (const ParameterBase* p : m_parameters)
		p->configuration(properties);
}

void Configurable::configureDefaults()
{
	for (ParameterBase* p : m_parameters)
		p->setToDefault();
}

void Configurable::registerParameter(ParameterBase* parameter)
{
	// Null and already registered parameters are ignored.
	if (!parameter || std::find(m_parameters.begin(), m_parameters.end(), parameter) != m_parameters.end())
		return;
	// A parameter moves from its previous owner, so it belongs to one owner at most.
	if (parameter->m_parent && parameter->m_parent != this)
		parameter->m_parent->unregisterParameter(parameter);
	parameter->m_parent = this;
	m_parameters.push_back(parameter);
	// The forward captures this, which is why unregistering and destruction disconnect it.
	auto forward = parameter->signalChanged.connect(nullptr, [this] { signalChanged.emitSignal(); });
	m_registrations.push_back({parameter, std::move(forward)});
}

void Configurable::unregisterParameter(const ParameterBase* parameter)
{
	auto it = std::find(m_parameters.begin(), m_parameters.end(), parameter);
	if (it == m_parameters.end())
		return;
	(*it)->m_parent = nullptr;
	m_parameters.erase(it);
	for (auto r = m_registrations.begin(); r != m_registrations.end(); ++r)
	{
		if (r->parameter == parameter)
		{
			if (r->forward && r->forward->connected)
				const_cast<ParameterBase*>(parameter)->signalChanged.disconnect(r->forward.get());
			// The erase invalidates r, so the loop must stop here.
			m_registrations.erase(r);
			break;
		}
	}
}

ParameterBase* Configurable::parameter(const std::string& name) const
{
	// The first match in registration order, or nullptr when none matches.
	for (ParameterBase* p : m_parameters)
		if (p->name() == name)
			return p;
	return nullptr;
}

}    // namespace Kestrava
