// The use locks of data objects: readers together, a writer alone, several
// objects in address order whatever order they are named in, and nested
// uses on one thread that pass through instead of deadlocking.

#include <kestrava/data/DataComponent.h>
#include <kestrava/data/DataUse.h>
#include <kestrava/data/PointCloud.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Kestrava;

namespace {

constexpr DataAccess Read = DataAccess::Read;
constexpr DataAccess Write = DataAccess::Write;

/// Whether another thread could take `data` for `access` right now.
bool freeFor(const Data& data, DataAccess access)
{
	// The lock is tried on another thread, since a try from the holding thread would not show what
	// others see. try_lock never waits, and a lock it takes is released at once.
	return std::async(std::launch::async, [&data, access] {
			   ReadWriteLock& m = data.useMutex();
			   if (access == Read ? m.try_lock_shared() : m.try_lock())
			   {
				   access == Read ? m.unlock_shared() : m.unlock();
				   return true;
			   }
			   return false;
		   })
		.get();
}

// A component with no state whose isEqual is always true, enough to check the owner links.
class Component : public DataComponent<Component>
{
public:
	std::string id() const override { return "test"; }
	void assignFrom(const Component&) {}
	bool isEqual(const Component&) const { return true; }
};

}    // namespace

TEST(DataUse, ReadersShareAnObjectAndAWriterHasItAlone)
{
	PointCloud cloud;
	{
		const DataUse reading(&cloud, Read);
		EXPECT_TRUE(freeFor(cloud, Read));
		EXPECT_FALSE(freeFor(cloud, Write));
	}
	{
		const DataUse writing(&cloud, Write);
		EXPECT_FALSE(freeFor(cloud, Read));
	}
	EXPECT_TRUE(freeFor(cloud, Write));
}

TEST(DataUse, AnObjectNamedTwiceIsTakenOnceForTheStrongerUseAndNullsAreLeftOut)
{
	PointCloud cloud;
	{
		// The cloud is named three times, once for Write, beside a null entry. It is taken once,
		// for writing, so another thread cannot even read it, and the null is skipped.
		const DataUse use{{&cloud, Read}, {nullptr, Write}, {&cloud, Write}, {&cloud, Read}};
		EXPECT_FALSE(freeFor(cloud, Read));
	}
	EXPECT_TRUE(freeFor(cloud, Write));
}

TEST(DataUse, ACopyHasALockOfItsOwn)
{
	PointCloud cloud;
	const DataUse writing(&cloud, Write);
	// The copy does not share the original's lock, so it is free while the original is held for
	// writing.
	const PointCloud copy(cloud);
	EXPECT_TRUE(freeFor(copy, Write));
}

TEST(DataUse, ObjectsNamedInOppositeOrdersByTwoThreadsAreTakenWithoutDeadlock)
{
	PointCloud a, b;
	int counter = 0;
	// Two threads take a and b in opposite orders 20000 times each. Locks taken in address order
	// keep them from deadlocking, and counter is only touched while both writes are held, so it
	// ends at exactly 40000.
	const auto run = [&](const Data* first, const Data* second) {
		for (int i = 0; i < 20000; ++i)
		{
			const DataUse use{{first, Write}, {second, Write}};
			++counter;
		}
	};
	std::thread one(run, &a, &b), two(run, &b, &a);
	one.join();
	two.join();
	EXPECT_EQ(counter, 40000);
}

TEST(DataUse, ANestedUseOnOneThreadPassesThroughAndKeepsTheOuterLock)
{
	PointCloud cloud;
	{
		const DataUse outer(&cloud, Write);
		{
			// Inner uses of an object this thread already holds take no lock. After they end, the
			// outer write still excludes readers.
			const DataUse readAgain(&cloud, Read);
			const DataUse writeAgain(&cloud, Write);
		}
		EXPECT_FALSE(freeFor(cloud, Read));
	}
	EXPECT_TRUE(freeFor(cloud, Write));
	EXPECT_TRUE(dataHeldByThisThread().empty());
}

TEST(DataUse, ChangingAnObjectThisThreadReadsRaisesInsteadOfDeadlocking)
{
	PointCloud cloud;
	const DataUse reading(&cloud, Read);
	// Turning this thread's read into a write throws. The read stays held: others may still read
	// but not write.
	EXPECT_THROW(DataUse(&cloud, Write), std::runtime_error);
	EXPECT_TRUE(freeFor(cloud, Read));
	EXPECT_FALSE(freeFor(cloud, Write));
}

TEST(DataUse, ANestedWaitKeepsTheAddressOrder)
{
	// Neighbouring array elements, so low has the lower address.
	auto clouds = std::make_unique<PointCloud[]>(2);
	PointCloud& low = clouds[0];
	PointCloud& high = clouds[1];

	// busy below an object this thread holds: waiting could deadlock
	{
		const DataUse holdingHigh(&high, Write);
		std::promise<void> release;
		std::promise<void> taken;
		std::thread other([&] {
			const DataUse lowElsewhere(&low, Write);
			taken.set_value();
			release.get_future().wait();
		});
		taken.get_future().wait();
		// This thread holds high and asks for low, which another thread holds. Waiting would break
		// the address order, so it throws.
		EXPECT_THROW(DataUse(&low, Read), std::runtime_error);
		release.set_value();
		other.join();
		// free again: taken without waiting
		const DataUse lowNow(&low, Read);
	}

	// busy above every object this thread holds: waited for
	{
		const DataUse holdingLow(&low, Write);
		std::promise<void> taken;
		std::thread other([&] {
			const DataUse highElsewhere(&high, Write);
			taken.set_value();
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		});
		taken.get_future().wait();
		// low is held and high is above it, so this use waits the roughly 20 ms until the other
		// thread lets go.
		const DataUse highAfterwards(&high, Read);
		other.join();
	}
	EXPECT_TRUE(dataHeldByThisThread().empty());
}

TEST(DataUse, AComponentIsCoveredByTheObjectThatHoldsIt)
{
	PointCloud cloud;
	DataComponentBase* held = cloud.components().add(std::make_unique<Component>());
	// A component added to the cloud is owned by it. A clone has no owner, and a copy's components
	// are owned by the copy.
	EXPECT_EQ(held->owner(), &cloud);
	EXPECT_EQ(held->clone()->owner(), nullptr);
	const PointCloud copy(cloud);
	EXPECT_EQ(copy.components().at(0)->owner(), &copy);
}
