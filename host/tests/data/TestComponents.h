#pragma once
// Small data components for the tests of the component list.

#include <kestrava/core/Parameter.h>
#include <kestrava/data/Data.h>
#include <kestrava/data/DataComponent.h>

#include <string>

namespace Kestrava {
namespace Testing {

/// A component with one integer value.
class CounterComponent : public DataComponent<CounterComponent>
{
public:
	std::string id() const override { return "CounterComponent"; }
	void assignFrom(const CounterComponent& other)
	{
		Configurable::operator=(other);
		count = other.count;
	}
	bool isEqual(const CounterComponent& other) const { return count.value() == other.count.value(); }

	Parameter<int> count{"count", 0, this};
};

/// A subclass: for the list it is a different type than CounterComponent.
class DerivedCounterComponent : public CounterComponent
{
public:
	std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<DerivedCounterComponent>(*this); }
};

/// A second, unrelated component type.
class LabelComponent : public DataComponent<LabelComponent>
{
public:
	std::string id() const override { return "LabelComponent"; }
	void assignFrom(const LabelComponent& other) { label = other.label; }
	bool isEqual(const LabelComponent& other) const { return label.value() == other.label.value(); }

	Parameter<std::string> label{"label", "", this};
};

/// Stand-ins for components defined in Python: all instances of one such
/// C++ type are told apart by their identifier.
class TestPyDataComponent : public DataComponent<TestPyDataComponent>
{
public:
	explicit TestPyDataComponent(std::string identifier = "python", int v = 0)
		: m_id(std::move(identifier))
		, value(v)
	{
	}
	std::string id() const override { return m_id; }
	void assignFrom(const TestPyDataComponent& other) { value = other.value; }
	bool isEqual(const TestPyDataComponent& other) const { return m_id == other.m_id && value == other.value; }

	std::string m_id;
	int value = 0;
};

/// A second Python-defined type whose identifier can collide with the first.
class OtherPyDataComponent : public DataComponent<OtherPyDataComponent>
{
public:
	explicit OtherPyDataComponent(std::string identifier)
		: m_id(std::move(identifier))
	{
	}
	std::string id() const override { return m_id; }
	void assignFrom(const OtherPyDataComponent&) {}
	bool isEqual(const OtherPyDataComponent& other) const { return m_id == other.m_id; }

	std::string m_id;
};

/// A component that wants to know its data object.
class ParentAwareComponent
	: public DataComponent<ParentAwareComponent>
	, public DataComponentWithParentInterface
{
public:
	std::string id() const override { return "ParentAwareComponent"; }
	void assignFrom(const ParentAwareComponent&) {}
	bool isEqual(const ParentAwareComponent&) const { return true; }
	void setParent(Data* p) override { parent = p; }

	Data* parent = nullptr;
};

/// A component that cannot be copied.
class UncloneableComponent : public DataComponentBase
{
public:
	std::string id() const override { return "UncloneableComponent"; }
	std::unique_ptr<DataComponentBase> clone() const override { return nullptr; }
	bool assign(const DataComponentBase&) override { return false; }
	bool equals(const DataComponentBase& other) const override { return &other == this; }
};

}    // namespace Testing
}    // namespace Kestrava
