/*
 * Tests DataComponentList against the test components. add takes ownership of a new component and
 * emits signalChanged once. When a component of the same identity is already held, add assigns
 * into it instead, leaves the argument with the caller and emits nothing. Identity is the exact
 * C++ type, or the identifier for Python-defined components. A copied list clones every component
 * that can be cloned and gives the clones the new parent, and clone, assign and equals check the
 * dynamic type.
 */
#include "TestComponents.h"

#include <kestrava/data/PointCloud.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Kestrava;
using namespace Kestrava::Testing;

namespace {

/// A list with a counter of its change signal.
struct CountedList
{
	DataComponentList list;
	int changes = 0;
	// The lambda captures this, so a CountedList must stay where it was built.
	CountedList()
	{
		list.signalChanged.connect(nullptr, [this] { ++changes; });
	}
};

// Returns the base pointer type that add expects, with count already set.
std::unique_ptr<DataComponentBase> counter(int value)
{
	auto c = std::make_unique<CounterComponent>();
	c->count = value;
	return c;
}

}    // namespace

TEST(DataComponentList, AddToEmptyListTakesTheComponentAndSignalsOnce)
{
	CountedList l;
	std::unique_ptr<DataComponentBase> c = counter(3);
	DataComponentBase* raw = c.get();

	// When the component is inserted, add empties the caller's pointer and returns the stored
	// component.
	EXPECT_EQ(l.list.add(c), raw);
	EXPECT_EQ(c, nullptr);    // taken over by the list
	EXPECT_EQ(l.list.size(), 1);
	EXPECT_EQ(l.changes, 1);
	EXPECT_EQ(l.list.get<CounterComponent>(), raw);
}

TEST(DataComponentList, AddOfSameTypeAssignsIntoTheHeldComponentWithoutSignal)
{
	CountedList l;
	DataComponentBase* held = l.list.add(counter(1));
	ASSERT_EQ(l.changes, 1);

	std::unique_ptr<DataComponentBase> second = counter(7);
	// The second counter is assigned into the held one, so the same pointer comes back.
	EXPECT_EQ(l.list.add(second), held);

	EXPECT_EQ(l.list.size(), 1);
	EXPECT_EQ(l.changes, 1);                      // no list signal for an assignment
	ASSERT_NE(second, nullptr);                   // the argument stays with the caller
	EXPECT_TRUE(held->equals(*second));
	EXPECT_EQ(l.list.get<CounterComponent>()->count.value(), 7);
}

TEST(DataComponentList, OtherTypesAreAppendedInOrder)
{
	CountedList l;
	DataComponentBase* first = l.list.add(counter(1));
	// Each new type takes a slot at the end and emits a change, 3 in all.
	DataComponentBase* second = l.list.add(std::make_unique<LabelComponent>());
	DataComponentBase* third = l.list.add(std::make_unique<DerivedCounterComponent>());

	ASSERT_EQ(l.list.size(), 3);
	EXPECT_EQ(l.list.at(0), first);
	EXPECT_EQ(l.list.at(1), second);
	EXPECT_EQ(l.list.at(2), third);    // a subclass is a type of its own
	EXPECT_EQ(l.changes, 3);
}

TEST(DataComponentList, GetMatchesTheExactTypeOnly)
{
	DataComponentList list;
	EXPECT_EQ(list.get<CounterComponent>(), nullptr);

	DataComponentBase* derived = list.add(std::make_unique<DerivedCounterComponent>());
	// get matches exact types, so a DerivedCounterComponent is not returned for CounterComponent.
	EXPECT_EQ(list.get<CounterComponent>(), nullptr);
	EXPECT_EQ(list.get<DerivedCounterComponent>(), derived);

	DataComponentBase* base = list.add(counter(2));
	EXPECT_EQ(list.get<CounterComponent>(), base);
}

TEST(DataComponentList, NullIsIgnored)
{
	CountedList l;
	std::unique_ptr<DataComponentBase> none;
	// A null argument returns null, adds nothing and emits nothing.
	EXPECT_EQ(l.list.add(none), nullptr);
	EXPECT_EQ(l.list.size(), 0);
	EXPECT_EQ(l.changes, 0);
}

TEST(DataComponentList, PythonDefinedComponentsMatchByIdentifier)
{
	DataComponentList list;
	DataComponentBase* a = list.add(std::make_unique<TestPyDataComponent>("a", 1));
	DataComponentBase* b = list.add(std::make_unique<TestPyDataComponent>("b", 2));
	ASSERT_EQ(list.size(), 2);    // same C++ type, different identifiers

	std::unique_ptr<DataComponentBase> again = std::make_unique<TestPyDataComponent>("b", 5);
	// Identifier b matches the second entry, which takes the value 5 while a keeps 1.
	EXPECT_EQ(list.add(again), b);
	EXPECT_EQ(list.size(), 2);
	EXPECT_EQ(static_cast<TestPyDataComponent*>(b)->value, 5);
	EXPECT_EQ(static_cast<TestPyDataComponent*>(a)->value, 1);
}

TEST(DataComponentList, RefusedAssignmentRaisesAndChangesNothing)
{
	// Same identifier, different dynamic type: the held component's assign
	// refuses it, which must not be reported as success.
	CountedList l;
	DataComponentBase* held = l.list.add(std::make_unique<TestPyDataComponent>("shared", 1));
	std::unique_ptr<DataComponentBase> other = std::make_unique<OtherPyDataComponent>("shared");

	// The held component's assign refuses the other type, so add throws, leaves other with the
	// caller and emits nothing, and changes stays 1.
	EXPECT_THROW(l.list.add(other), std::runtime_error);
	EXPECT_NE(other, nullptr);
	EXPECT_EQ(l.list.size(), 1);
	EXPECT_EQ(l.list.at(0), held);
	EXPECT_EQ(static_cast<TestPyDataComponent*>(held)->value, 1);
	EXPECT_EQ(l.changes, 1);
}

TEST(DataComponentList, ComponentsWithParentInterfaceLearnTheirDataObject)
{
	PointCloud cloud;
	// Adding a component to a data object's list tells the component its parent.
	auto* component = static_cast<ParentAwareComponent*>(cloud.components().add(std::make_unique<ParentAwareComponent>()));
	EXPECT_EQ(component->parent, &cloud);

	// a copied data object holds clones that belong to the copy
	PointCloud copy(cloud);
	// The copy holds new clones whose parent is the copy, not the source.
	auto* copied = copy.components().get<ParentAwareComponent>();
	ASSERT_NE(copied, nullptr);
	EXPECT_NE(copied, component);
	EXPECT_EQ(copied->parent, &copy);
	EXPECT_EQ(copy.components().parent(), &copy);
}

TEST(DataComponentList, CopyClonesEveryComponentThatCanBeCloned)
{
	DataComponentList list;
	list.add(counter(4));
	list.add(std::make_unique<UncloneableComponent>());
	list.add(std::make_unique<LabelComponent>());

	// The uncloneable component is skipped, so three components become two and the label moves
	// from index 2 to index 1.
	DataComponentList copy(list);
	ASSERT_EQ(copy.size(), 2);
	EXPECT_NE(copy.at(0), list.at(0));
	EXPECT_TRUE(copy.at(0)->equals(*list.at(0)));
	EXPECT_EQ(copy.at(1)->id(), "LabelComponent");
}

TEST(DataComponent, CloneIsAnEqualObjectOfTheSameType)
{
	CounterComponent source;
	source.count = 9;
	// clone gives an object of the same dynamic type with equal values.
	std::unique_ptr<DataComponentBase> copy = source.clone();

	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(typeid(*copy), typeid(CounterComponent));
	EXPECT_TRUE(copy->equals(source));
	// the clone's parameter belongs to the clone, not to the source
	auto* typed = static_cast<CounterComponent*>(copy.get());
	// The clone's count parameter is registered with the clone itself and is the only entry in its
	// parameter list.
	EXPECT_EQ(typed->count.parent(), typed);
	ASSERT_EQ(typed->parameters().size(), 1u);
	EXPECT_EQ(typed->parameters()[0], &typed->count);
}

TEST(DataComponent, AssignAndEqualsTestTheDynamicType)
{
	CounterComponent counterComponent;
	LabelComponent label;
	// assign and equals return false for an unrelated type, and equals does so in both directions.
	EXPECT_FALSE(counterComponent.assign(label));
	EXPECT_FALSE(counterComponent.equals(label));
	EXPECT_FALSE(label.equals(counterComponent));

	DerivedCounterComponent derived;
	derived.count = 5;
	// a subclass passes the type test of its base's operations
	EXPECT_TRUE(counterComponent.assign(derived));
	EXPECT_EQ(counterComponent.count.value(), 5);
	EXPECT_TRUE(counterComponent.assign(counterComponent));
}
