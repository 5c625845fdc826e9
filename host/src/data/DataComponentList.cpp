/*
 * Keeps a data object's components, each bound to the list's parent Data. add keeps one component
 * per C++ type, or per identifier for components defined in Python, and assigns into a matching
 * one instead of adding a second. Copying clones each component, skipping null entries and clones
 * that come back empty. Assignment and setParent tell every component its owner.
 */
#include <kestrava/data/DataComponent.h>

#include <cstring>
#include <stdexcept>

namespace Kestrava {

namespace {
/// Components defined in Python all share one C++ type; they are told apart
/// by their identifier instead.
bool isPythonDefined(const DataComponentBase& component)
{
	const char* typeName = typeid(component).name();
	// A leading '*' is skipped, so the search runs over the name proper.
	if (*typeName == '*')
		++typeName;
	return std::strstr(typeName, "PyDataComponent") != nullptr;
}

}    // namespace

void DataComponentList::tellParent(DataComponentBase* component, Data* parent)
{
	if (!component)
		return;
	// Both the generic owner pointer and, for components that take a parent, their own setter are
	// updated, so either kind sees the same Data.
	component->m_owner.data = parent;
	if (auto* withParent = dynamic_cast<DataComponentWithParentInterface*>(component))
		withParent->setParent(parent);
}

DataComponentList::DataComponentList(const DataComponentList& other)
{
	m_components.reserve(other.m_components.size());
	for (const auto& c : other.m_components)
		if (c)
			if (std::unique_ptr<DataComponentBase> copy = c->clone())
				m_components.push_back(std::move(copy));
}

DataComponentList& DataComponentList::operator=(const DataComponentList& other)
{
	if (this == &other)
		return *this;
	// Copy first, then swap: a clone that throws leaves this list as it was. The clones are then
	// told this list's parent, not the source's.
	DataComponentList copy(other);
	m_components.swap(copy.m_components);
	for (const auto& c : m_components)
		tellParent(c.get(), m_parent);
	return *this;
}

DataComponentList::~DataComponentList() = default;

DataComponentBase* DataComponentList::add(std::unique_ptr<DataComponentBase>& component)
{
	if (!component)
		return nullptr;

	const bool byId = isPythonDefined(*component);
	for (const auto& existing : m_components)
	{
		if (!existing)
			continue;
		// Python components share one C++ type and so match on id(); all others match on their
		// dynamic type.
		const bool match = byId ? existing->id() == component->id() : typeid(*existing) == typeid(*component);
		if (!match)
			continue;
		// On a match the argument keeps its object, the existing component is returned and no
		// change signal fires; a refused assign throws.
		if (!existing->assign(*component))
			throw std::runtime_error("DataComponent could not be assigned.");
		return existing.get();
	}

	tellParent(component.get(), m_parent);
	DataComponentBase* added = component.get();
	m_components.push_back(std::move(component));
	// Only a real addition emits signalChanged; remove and clear emit nothing.
	signalChanged.emitSignal();
	return added;
}

DataComponentBase* DataComponentList::getById(const std::string& id) const
{
	for (const auto& c : m_components)
		if (c && c->id() == id)
			return c.get();
	return nullptr;
}

DataComponentBase* DataComponentList::at(int i) const
{
	if (i < 0 || i >= size())
		return nullptr;
	return m_components[static_cast<size_t>(i)].get();
}

bool DataComponentList::remove(int i)
{
	if (i < 0 || i >= size())
		return false;
	m_components.erase(m_components.begin() + i);
	return true;
}

void DataComponentList::clear()
{
	m_components.clear();
}

void DataComponentList::setParent(Data* parent)
{
	m_parent = parent;
	for (const auto& c : m_components)
		tellParent(c.get(), parent);
}

}    // namespace Kestrava
