#pragma once
// Change signals: a signal keeps a list of connections (callback + receiving
// object) and calls the callbacks when it is emitted.
//
// Bookkeeping rules every owner relies on:
//  - a connection is in force while its connected flag is set; ending it
//    clears the flag and tells the receiver at once, the entry leaves the
//    lists at the next clean-up;
//  - no clean-up runs while an emission is in progress (depth > 0);
//  - connections made during an emission wait in the pending list and are
//    merged at the next clean-up, after the connections already in force.
//
// Signals lock nothing: they are used on the thread that owns their object.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Kestrava {

class SignalBase;
class SignalReceiver;

/// One connection between a signal and a (possibly null) receiving object.
struct SignalConnection
{
	SignalBase* signal = nullptr;
	SignalReceiver* receiver = nullptr;
	bool connected = false;
};

/// Base of every signal: the operations a receiver needs to end a connection.
class SignalBase
{
public:
	virtual ~SignalBase() = default;
	/// Ends `connection` if it belongs to this signal and is still in force.
	virtual bool disconnect(SignalConnection* connection) const = 0;
	/// Stores the blocked flag and returns its previous value.
	virtual bool setBlocked(bool blocked) = 0;
};

/// An object that can receive connections. It remembers the connections made
/// to it and ends them when it is destroyed, so no callback outlives it.
class SignalReceiver
{
public:
	SignalReceiver() = default;
	// A copy receives nothing: connections belong to the original object.
	SignalReceiver(const SignalReceiver&) {}
	SignalReceiver& operator=(const SignalReceiver&) { return *this; }
	virtual ~SignalReceiver() { disconnectAllSignals(); }

	/// Forgets `connection` (called by the signal when the connection ends).
	void removeConnection(SignalConnection* connection) const
	{
		auto& list = m_connections;
		for (auto it = list.begin(); it != list.end(); ++it)
		{
			if (it->get() == connection)
			{
				list.erase(it);
				return;
			}
		}
	}

	/// Number of connections in force to this receiver.
	size_t connectionCount() const { return m_connections.size(); }

protected:
	/// Ends every connection made to this receiver.
	void disconnectAllSignals()
	{
		while (!m_connections.empty())
		{
			std::shared_ptr<SignalConnection> c = m_connections.back();
			if (c->connected && c->signal)
				c->signal->disconnect(c.get());    // calls removeConnection
			else
				m_connections.pop_back();
			if (!m_connections.empty() && m_connections.back() == c)
				m_connections.pop_back();
		}
	}

private:
	template <bool, typename...>
	friend class SignalImpl;
	void addConnection(std::shared_ptr<SignalConnection> c) const { m_connections.push_back(std::move(c)); }

	mutable std::vector<std::shared_ptr<SignalConnection>> m_connections;
};

/// Placeholder bases of the signal template; they carry no state.
template <typename Signal, typename... Args>
class SignalDebouncer
{
};
template <bool Locked>
class SignalMutexProxy
{
};

/// Signal whose emission passes `Args...` to the callbacks.
/// `Locked` selects a variant that would guard its lists with a mutex; only
/// the unlocked variant is used.
template <bool Locked, typename... Args>
class SignalImpl
	: public SignalBase
	, public SignalDebouncer<SignalImpl<Locked, Args...>, Args...>
	, private SignalMutexProxy<Locked>
{
public:
	using Callback = std::function<void(Args...)>;

	struct Entry
	{
		std::shared_ptr<SignalConnection> connection;
		Callback callback;
		Entry(std::shared_ptr<SignalConnection> c, Callback f)
			: connection(std::move(c))
			, callback(std::move(f))
		{
		}
		Entry(Entry&&) = default;
		Entry& operator=(Entry&&) = default;
		~Entry()
		{
			// callback first, then the handle
			callback = nullptr;
			connection.reset();
		}
	};

	SignalImpl() = default;
	// Copies start without connections: connections are not data.
	SignalImpl(const SignalImpl&)
		: SignalBase()
	{
	}
	SignalImpl& operator=(const SignalImpl&) { return *this; }

	~SignalImpl() override
	{
		disconnectAll();
		m_pending.clear();
		m_connections.clear();
	}

	/// Connects `callback`; `receiver` (may be null) is told when the connection ends.
	std::shared_ptr<SignalConnection> connect(const SignalReceiver* receiver, Callback callback) const
	{
		auto c = std::make_shared<SignalConnection>();
		c->signal = const_cast<SignalImpl*>(this);
		c->receiver = const_cast<SignalReceiver*>(receiver);
		c->connected = true;
		if (receiver)
			receiver->addConnection(c);
		if (m_depth > 0)
			m_pending.emplace_back(c, std::move(callback));
		else
			m_connections.emplace_back(c, std::move(callback));
		return c;
	}

	/// True when a connection to `receiver` is in force.
	bool isConnectedTo(const SignalReceiver* receiver) const
	{
		for (const auto* list : {&m_connections, &m_pending})
			for (const auto& e : *list)
				if (e.connection->connected && e.connection->receiver == receiver)
					return true;
		return false;
	}

	bool disconnect(SignalConnection* connection) const override
	{
		if (!connection || connection->signal != static_cast<const SignalBase*>(this))
			return false;
		const bool was = connection->connected;
		connection->connected = false;
		if (!was)
			return false;
		if (connection->receiver)
			connection->receiver->removeConnection(connection);
		return true;
	}

	void disconnectAll() const
	{
		for (auto* list : {&m_connections, &m_pending})
		{
			for (auto& e : *list)
			{
				SignalConnection* c = e.connection.get();
				const bool was = c->connected;
				c->connected = false;
				if (was && c->receiver)
					c->receiver->removeConnection(c);
			}
		}
		if (m_depth == 0)
			cleanConnections();
	}

	void cleanConnections() const
	{
		if (!m_pending.empty())
		{
			for (auto& e : m_pending)
				m_connections.push_back(std::move(e));
			m_pending.clear();
		}
		std::vector<Entry> kept;
		kept.reserve(m_connections.size());
		for (auto& e : m_connections)
			if (e.connection && e.connection->connected)
				kept.push_back(std::move(e));
		m_connections.swap(kept);
	}

	bool setBlocked(bool blocked) override
	{
		const bool previous = m_blocked;
		m_blocked = blocked;
		return previous;
	}
	bool isBlocked() const { return m_blocked; }

	/// Calls the callbacks of the connections in force, unless blocked.
	/// Connections made by a callback take effect from the next emission.
	void emitSignal(Args... args) const
	{
		if (m_blocked)
			return;
		++m_depth;
		struct DepthGuard
		{
			const SignalImpl* s;
			~DepthGuard()
			{
				if (--s->m_depth == 0)
					s->cleanConnections();
			}
		} guard{this};
		const size_t n = m_connections.size();
		for (size_t i = 0; i < n && i < m_connections.size(); ++i)
		{
			// copy: the callback may end its own connection
			std::shared_ptr<SignalConnection> c = m_connections[i].connection;
			if (c && c->connected && !m_blocked)
			{
				Callback f = m_connections[i].callback;
				if (f)
					f(args...);
			}
		}
	}

	/// Number of connections in force.
	size_t connectionCount() const
	{
		size_t n = 0;
		for (const auto* list : {&m_connections, &m_pending})
			for (const auto& e : *list)
				n += e.connection->connected ? 1 : 0;
		return n;
	}

	// Inspection of the raw lists, for tests of the bookkeeping.
	const std::vector<Entry>& connectionList() const { return m_connections; }
	const std::vector<Entry>& pendingList() const { return m_pending; }
	uint64_t emissionDepth() const { return m_depth; }

protected:
	mutable std::vector<Entry> m_connections;
	mutable std::vector<Entry> m_pending;
	mutable uint64_t m_depth = 0;
	bool m_blocked = false;
	bool m_secondFlag = false;
};

/// Blocks a signal for its own lifetime and restores the previous state.
class SignalBlocker
{
public:
	explicit SignalBlocker(SignalBase& signal)
		: m_signal(signal)
		, m_previous(signal.setBlocked(true))
	{
	}
	~SignalBlocker() { m_signal.setBlocked(m_previous); }
	SignalBlocker(const SignalBlocker&) = delete;
	SignalBlocker& operator=(const SignalBlocker&) = delete;

private:
	SignalBase& m_signal;
	bool m_previous;
};

}    // namespace Kestrava
