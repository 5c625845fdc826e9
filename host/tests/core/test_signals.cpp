/*
 * Exercises the signal core, in which a SignalImpl keeps a connection list and a pending list of
 * entries, and each entry holds a callback and a shared SignalConnection handle. A SignalReceiver
 * counts the connections made to it. Connections added while an emission runs wait in the pending
 * list. A disconnect only marks the handle ended, and the clean-up at depth 0 drops ended entries
 * and appends the pending ones in order. Further tests cover blocking, the notice given to the
 * other end when a receiver or a signal is destroyed, and signal copies, which start without
 * connections.
 */
#include <kestrava/core/Signal.h>

#include <gtest/gtest.h>

using namespace Kestrava;

namespace {

// A receiver that counts the connections it was told to forget.
class CountingReceiver : public SignalReceiver
{
public:
	int removed = 0;
	void forget(SignalConnection* c)
	{
		++removed;
		removeConnection(c);
	}
};

using IntSignal = SignalImpl<false, int>;

}    // namespace

TEST(Signals, EmitCallsConnectedCallbacksInOrder)
{
	SignalImpl<false> s;
	std::vector<int> calls;
	// A null receiver ties the callback to no receiver object; entries run in the order they were
	// connected, so calls becomes {1, 2}.
	s.connect(nullptr, [&] { calls.push_back(1); });
	s.connect(nullptr, [&] { calls.push_back(2); });
	s.emitSignal();
	EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(Signals, ArgumentsReachCallbacks)
{
	IntSignal s;
	int got = 0;
	// The int parameter of IntSignal is forwarded to each callback, so emitSignal(42) sets got to
	// 42.
	s.connect(nullptr, [&](int v) { got = v; });
	s.emitSignal(42);
	EXPECT_EQ(got, 42);
}

TEST(Signals, DisconnectRefusesNullForeignAndEndedConnections)
{
	IntSignal a, b;
	SignalReceiver r;
	auto ca = a.connect(&r, [](int) {});
	auto cb = b.connect(&r, [](int) {});
	// disconnect returns false for null and for cb, which belongs to b, and the refused call must
	// leave cb connected.
	EXPECT_FALSE(a.disconnect(nullptr));
	EXPECT_FALSE(a.disconnect(cb.get()));
	EXPECT_TRUE(cb->connected);
	EXPECT_TRUE(a.disconnect(ca.get()));
	EXPECT_FALSE(ca->connected);
	// An ended handle is refused a second time, so the return value tells a caller whether its own
	// call ended the connection.
	EXPECT_FALSE(a.disconnect(ca.get()));
	// the entry stays until the next clean-up
	EXPECT_EQ(a.connectionList().size(), 1u);
	// Outside an emission, cleanConnections removes every entry whose handle is ended.
	a.cleanConnections();
	EXPECT_TRUE(a.connectionList().empty());
}

TEST(Signals, SecondDisconnectDoesNotTellReceiverAgain)
{
	IntSignal s;
	SignalReceiver r;
	auto c = s.connect(&r, [](int) {});
	// Connecting with a receiver registers the handle with it, raising its count from 0 to 1.
	EXPECT_EQ(r.connectionCount(), 1u);
	EXPECT_TRUE(s.disconnect(c.get()));
	EXPECT_EQ(r.connectionCount(), 0u);
	// The second disconnect returns false without telling the receiver again, so its count stays
	// 0.
	EXPECT_FALSE(s.disconnect(c.get()));
	EXPECT_EQ(r.connectionCount(), 0u);
}

TEST(Signals, DisconnectAllDuringEmissionKeepsEntriesMarkedEnded)
{
	IntSignal s;
	std::shared_ptr<SignalConnection> first, pending;
	int calls = 0;
	// This callback connects and then ends everything while the emission is at depth 1, so entries
	// are only marked ended and stay in both lists until the emission finishes.
	first = s.connect(nullptr, [&](int) {
		++calls;
		pending = s.connect(nullptr, [&](int) { ++calls; });    // goes to the pending list
		s.disconnectAll();
		EXPECT_EQ(s.connectionList().size(), 2u);
		EXPECT_EQ(s.pendingList().size(), 1u);
		for (const auto* list : {&s.connectionList(), &s.pendingList()})
			for (const auto& e : *list)
				EXPECT_FALSE(e.connection->connected);
	});
	// This entry comes after the first one and is already ended when its turn comes, so it never
	// runs.
	s.connect(nullptr, [&](int) { ++calls; });
	s.emitSignal(1);
	// the second callback was ended before its turn; the clean-up ran at depth 0
	EXPECT_EQ(calls, 1);
	// Once the emission returns to depth 0, the clean-up empties both lists.
	EXPECT_TRUE(s.connectionList().empty());
	EXPECT_TRUE(s.pendingList().empty());
}

TEST(Signals, CleanKeepsOrderAndAppendsPending)
{
	IntSignal s;
	std::vector<std::shared_ptr<SignalConnection>> c;
	std::vector<int> order;
	for (int i = 0; i < 3; ++i)
		c.push_back(s.connect(nullptr, [&order, i](int) { order.push_back(i); }));
	// connect two more during an emission: they wait in the pending list
	auto late = s.connect(nullptr, [&](int v) {
		// Only the emission with 0 adds the two entries, so each appears once in the later order.
		if (v == 0)
		{
			s.connect(nullptr, [&order](int) { order.push_back(10); });
			s.connect(nullptr, [&order](int) { order.push_back(11); });
		}
	});
	// Ending c[1] before any emission removes 1 from the order.
	s.disconnect(c[1].get());
	s.emitSignal(0);
	order.clear();
	s.emitSignal(1);
	// Trace of the second emission: 0, then 1 skipped as ended, then 2, then late adds nothing,
	// then 10 and 11, which were appended from the pending list after the first emission.
	EXPECT_EQ(order, (std::vector<int>{0, 2, 10, 11}));
}

TEST(Signals, SetBlockedReturnsPreviousFlagAndBlocks)
{
	SignalImpl<false> s;
	int calls = 0;
	s.connect(nullptr, [&] { ++calls; });
	// setBlocked returns the flag it replaces: false at first, then true from the call before.
	EXPECT_FALSE(s.setBlocked(true));
	EXPECT_TRUE(s.setBlocked(true));
	s.emitSignal();
	EXPECT_EQ(calls, 0);
	{
		// The blocker blocks for its scope and restores the state it found, which was already
		// blocked.
		SignalBlocker nested(s);
		s.emitSignal();
	}
	EXPECT_TRUE(s.isBlocked());    // the blocker restores the previous state
	EXPECT_TRUE(s.setBlocked(false));
	s.emitSignal();
	// Only the emission after unblocking reached the callback.
	EXPECT_EQ(calls, 1);
}

TEST(Signals, ReceiverDestructionEndsItsConnections)
{
	SignalImpl<false> s;
	int calls = 0;
	std::shared_ptr<SignalConnection> c;
	{
		SignalReceiver r;
		// c outlives both the receiver and the scope, so its connected flag can still be read
		// afterwards.
		c = s.connect(&r, [&] { ++calls; });
		EXPECT_TRUE(s.isConnectedTo(&r));
	}
	// The receiver's destructor ended the connection, so the emission below skips the callback.
	EXPECT_FALSE(c->connected);
	s.emitSignal();
	EXPECT_EQ(calls, 0);
}

TEST(Signals, SignalDestructionTellsReceiversOnce)
{
	SignalReceiver r;
	{
		IntSignal s;
		// Two connections to r raise its count to 2. The signal's destructor tells r about each
		// one, bringing the count back to 0, and the entry without a receiver needs no notice.
		s.connect(&r, [](int) {});
		s.connect(&r, [](int) {});
		s.connect(nullptr, [](int) {});    // no receiver: nothing to tell
		EXPECT_EQ(r.connectionCount(), 2u);
	}
	EXPECT_EQ(r.connectionCount(), 0u);
}

TEST(Signals, EntryDropsItsCallbackBeforeItsHandle)
{
	// The callback may hold objects whose destruction looks at the connection:
	// it must still find the handle alive.
	struct Watcher
	{
		std::weak_ptr<SignalConnection> handle;
		bool* handleAlive = nullptr;
		// Records, at the moment of destruction, whether the handle still existed, which reveals
		// the order in which the entry released its members.
		~Watcher() { *handleAlive = !handle.expired(); }
	};
	bool handleAlive = false;
	std::weak_ptr<SignalConnection> handle;
	{
		IntSignal s;
		auto watcher = std::make_shared<Watcher>();
		watcher->handleAlive = &handleAlive;
		auto c = s.connect(nullptr, [watcher](int) {});
		watcher->handle = c;
		handle = c;
		// only the signal's entry holds the handle and the callback now
		c.reset();
		watcher.reset();
		// Both now depend on the signal's entry alone, so destroying s frees the callback, and the
		// Watcher with it, while the handle is still alive.
		ASSERT_FALSE(handle.expired());
	}
	EXPECT_TRUE(handleAlive);
	EXPECT_TRUE(handle.expired());
}

TEST(Signals, CopiesStartWithoutConnections)
{
	SignalImpl<false> s;
	int calls = 0;
	s.connect(nullptr, [&] { ++calls; });
	// Neither copy construction nor assignment carries connections over, so neither emission runs
	// the lambda, and the source keeps its one connection.
	SignalImpl<false> copy(s);
	copy.emitSignal();
	SignalImpl<false> assigned;
	assigned = s;
	assigned.emitSignal();
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(s.connectionCount(), 1u);
}
