#include <kestrava/core/Configurable.h>
#include <kestrava/core/Parameter.h>

#include <cstdint>

namespace Kestrava {

namespace ConfigurableDetail {
bool isCopyOf(const Configurable* copy, const Configurable* source);
}

ParameterBase::ParameterBase(const std::string& name)
	: m_name(name)
{
}

ParameterBase::~ParameterBase()
{
	// only reached with a parent when a derived destructor did not run
	if (m_parent)
		m_parent->unregisterParameter(this);
}

void ParameterBase::setParentFromCopy(const ParameterBase& source)
{
	if (!source.m_parent)
		return;
	// The copy of the source's owner holds this parameter at the same offset
	// as the source's owner holds the source. Accept that object only when it
	// really is a live copy of the source's owner; a parameter copied on its
	// own (outside any owner) gets no parent.
	const auto sourceOwner = reinterpret_cast<std::uintptr_t>(source.m_parent);
	const auto sourceAddress = reinterpret_cast<std::uintptr_t>(&source);
	if (sourceAddress < sourceOwner)
		return;
	const std::uintptr_t offset = sourceAddress - sourceOwner;
	const auto selfAddress = reinterpret_cast<std::uintptr_t>(this);
	if (selfAddress < offset)
		return;
	auto* candidate = reinterpret_cast<Configurable*>(selfAddress - offset);
	if (ConfigurableDetail::isCopyOf(candidate, source.m_parent))
		candidate->registerParameter(this);
}

void ParameterBase::logDeprecatedName(const std::string& deprecatedName) const
{
	if (Log::g_globalLevel <= Log::Warning && Log::isAccepted(Log::Warning, "Core.Parameter"))
	{
		const std::string text = "Using deprecated parameter name '" + deprecatedName + "'. Please use: '" + m_name + "' instead.";
		Log::log(Log::Warning, "Core.Parameter", text, "", -1);
	}
}

std::vector<PropertiesDetail::Attribute> ParameterBase::attributeList() const
{
	std::vector<PropertiesDetail::Attribute> out;
	out.reserve(m_attributes.size());
	for (const auto& [key, value] : m_attributes)
		out.push_back({key, value});
	return out;
}

}    // namespace Kestrava
