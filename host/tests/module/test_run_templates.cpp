/*
 * Tests how algorithms are run and how their outputs are taken. It covers runAlgorithm's status
 * rule and message, typed extraction from an OwningDataList, and the helpers that run an algorithm
 * and hand back owned outputs. Scripted supplies chosen statuses and outputs. Item counts its live
 * instances, so a test can tell which outputs were destroyed. errorOf turns an
 * AlgorithmExecutionError into its message.
 */
#include "module/RunTemplates.h"

#include <kestrava/data/DataList.h>

#include <gtest/gtest.h>

using namespace Kestrava;
using namespace Kestrava::VisionPython;

namespace {

// Data objects of two kinds; Derived is a subclass of Item.
struct Item : Data
{
	explicit Item(int tag, Kind k = Mesh)
		: tag(tag)
		, k(k)
	{
		++alive;
	}
	~Item() override { --alive; }
	Kind kind() const override { return k; }
	int tag;
	Kind k;
	// Raised by each constructor and lowered by the destructor, so alive minus a saved start gives
	// the Items still held.
	static int alive;
};
int Item::alive = 0;

struct Derived : Item
{
	using Item::Item;
};

struct Other : Data
{
	Kind kind() const override { return ImageSet; }
};

// An algorithm whose status sequence and outputs the test chooses.
class Scripted : public Algorithm
{
public:
	std::vector<int> statuses;    // returned by successive status() calls (last one repeats)
	// Called in order by each compute(), with one output added per factory.
	std::vector<std::function<std::unique_ptr<Data>()>> outputs;
	int computeCalls = 0;
	mutable int statusCalls = 0;

	void compute() override
	{
		++computeCalls;
		for (auto& make : outputs)
			addOutput(make());
	}
	int status() const override
	{
		// Clamps the read count to the last index, so the last status repeats once the script runs
		// out. statuses must not be empty.
		const size_t i = std::min<size_t>(static_cast<size_t>(statusCalls++), statuses.size() - 1);
		return statuses[i];
	}
};

// Returns the message of an AlgorithmExecutionError thrown by f, or an empty string when f
// returns. Other exceptions pass through.
std::string errorOf(const std::function<void()>& f)
{
	try
	{
		f();
	}
	catch (const PySDKDevTools::AlgorithmExecutionError& e)
	{
		return e.what();
	}
	return "";
}

}    // namespace

TEST(RunAlgorithm, StatusRule)
{
	struct Case
	{
		int status;
		std::string message;
	};
	// 0 and -1 pass. Any other value, up to the int maximum, fails with that value in the message.
	const std::vector<Case> cases = {
		{0, ""},
		{-1, ""},
		{1, "Algorithm returned with error status: 1"},
		{-2, "Algorithm returned with error status: -2"},
		{2147483647, "Algorithm returned with error status: 2147483647"},
	};
	for (const Case& c : cases)
	{
		Scripted alg;
		alg.statuses = {c.status};
		EXPECT_EQ(errorOf([&] { runAlgorithm(alg); }), c.message);
		EXPECT_EQ(alg.computeCalls, 1);
		// read anew for each test: once for 0, twice for -1, three times for a failure
		EXPECT_EQ(alg.statusCalls, c.status == 0 ? 1 : c.status == -1 ? 2 : 3);
	}
}

TEST(RunAlgorithm, MessageUsesTheStatusReadLast)
{
	Scripted alg;
	// The reads go 5 (not zero), then 6 (not -1), then 7, which the message reports.
	alg.statuses = {5, 6, 7};
	EXPECT_EQ(errorOf([&] { runAlgorithm(alg); }), "Algorithm returned with error status: 7");
}

TEST(Extraction, ExtractAllIsStableAndExtractFirstTakesTheFirst)
{
	auto make = [] {
		OwningDataList list;
		list.add(std::make_unique<Item>(1));
		list.add(std::make_unique<Other>());
		list.add(std::make_unique<Item>(2));
		return list;
	};
	// From [Item 1, Other, Item 2], extractAll takes both Items in list order and leaves only the
	// Other.
	OwningDataList all = make();
	auto items = all.extractAll<Item>(Data::Any);
	ASSERT_EQ(items.size(), 2u);
	EXPECT_EQ(items[0]->tag, 1);
	EXPECT_EQ(items[1]->tag, 2);
	ASSERT_EQ(all.size(), 1);
	EXPECT_NE(dynamic_cast<Other*>(all[0]), nullptr);

	OwningDataList first = make();
	// Takes Item 1 alone and leaves [Other, Item 2] in order.
	auto one = first.extractFirst<Item>(Data::Any);
	ASSERT_TRUE(one);
	EXPECT_EQ(one->tag, 1);
	ASSERT_EQ(first.size(), 2);
	EXPECT_NE(dynamic_cast<Other*>(first[0]), nullptr);
	EXPECT_EQ(dynamic_cast<Item*>(first[1])->tag, 2);
}

TEST(Extraction, KindFilterAndSubclasses)
{
	OwningDataList list;
	list.add(std::make_unique<Item>(1, Data::Mesh));
	list.add(std::make_unique<Derived>(2, Data::PointCloud));
	// The null is skipped by the tests and stays in the list.
	list.add(nullptr);
	auto clouds = list.extractAll<Item>(Data::PointCloud);
	ASSERT_EQ(clouds.size(), 1u);
	EXPECT_EQ(clouds[0]->tag, 2);    // a subclass matches
	EXPECT_EQ(list.size(), 2);       // the mesh and the null stay
	EXPECT_FALSE(list.extractFirst<Other>(Data::Any));
	EXPECT_EQ(list.size(), 2);
}

TEST(Extraction, ReleaseFirstDestroysTheRest)
{
	const int before = Item::alive;
	Scripted alg;
	alg.statuses = {0};
	alg.outputs = {[] { return std::make_unique<Other>(); }, [] { return std::make_unique<Item>(1); },
				   [] { return std::make_unique<Item>(2); }};
	{
		// The outputs are Other, Item 1 and Item 2. Item 1 is returned and Item 2 destroyed, so
		// one Item is alive beyond the start count.
		auto first = extractReleaseFirstFromAlg<Scripted, Item>(alg);
		ASSERT_TRUE(first);
		EXPECT_EQ(first->tag, 1);
		EXPECT_EQ(Item::alive, before + 1);
	}
	EXPECT_EQ(Item::alive, before);
}

TEST(Extraction, NoOutputOfTheTypeRaisesEvenOnMinusOne)
{
	Scripted alg;
	alg.statuses = {-1};
	alg.outputs = {[] { return std::make_unique<Other>(); }};
	// Status -1 passes the rule, yet no output is an Item, so extraction fails. alg2 has no
	// outputs at all.
	EXPECT_EQ(errorOf([&] { extractReleaseFirstFromAlg<Scripted, Item>(alg); }), "Algorithm output could not be extracted");
	Scripted alg2;
	alg2.statuses = {-1};
	std::vector<std::unique_ptr<Item>> out;
	EXPECT_EQ(errorOf([&] { extractReleaseFromAlg<Scripted, Item>(alg2, out); }), "Algorithm output could not be extracted");
}

TEST(Extraction, FailingStatusTakesNoOutput)
{
	Scripted alg;
	alg.statuses = {3};
	alg.outputs = {[] { return std::make_unique<Item>(1); }};
	std::vector<std::unique_ptr<Item>> out;
	// Status 3 throws before any output is taken, so out stays empty.
	EXPECT_EQ(errorOf([&] { extractReleaseFromAlg<Scripted, Item>(alg, out); }), "Algorithm returned with error status: 3");
	EXPECT_TRUE(out.empty());
}

TEST(Extraction, ReleaseAllKeepsOrderAndOwnership)
{
	const int before = Item::alive;
	{
		Scripted alg;
		alg.statuses = {0};
		alg.outputs = {[] { return std::make_unique<Item>(1); }, [] { return std::make_unique<Other>(); },
					   [] { return std::make_unique<Item>(2); }, [] { return std::make_unique<Item>(3); }};
		std::vector<std::unique_ptr<Item>> out;
		// The three Items come back in order, owned by out. Leaving the scope destroys them.
		extractReleaseFromAlg<Scripted, Item>(alg, out);
		ASSERT_EQ(out.size(), 3u);
		EXPECT_EQ(out[2]->tag, 3);
		// a caller that then refuses the result (wrong count) just drops the vector
	}
	EXPECT_EQ(Item::alive, before);
}

TEST(DataListFromVector, KeepsNullsAndOrder)
{
	Item a(1), b(2);
	std::vector<Item*> v = {&a, nullptr, &b};
	// Copies the pointers in order, nulls included.
	DataList list(v);
	ASSERT_EQ(list.size(), 3);
	EXPECT_EQ(list[1], nullptr);
	EXPECT_EQ(list[2], &b);
	EXPECT_EQ(DataList(std::vector<Item*>{}).size(), 0);
}
