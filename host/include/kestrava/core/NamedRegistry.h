#pragma once
// A thread-safe map from names to shared objects, for what other code
// registers at run time (the runners of learned models, by engine or method).

#include <kestrava/core/AfterFork.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Kestrava {

template <typename T>
class NamedRegistry
{
public:
	/// For a registry of the whole process (a static): a forked child keeps
	/// what its parent registered.
	NamedRegistry() { AfterFork::lockAcrossFork(m_mutex); }
	NamedRegistry(const NamedRegistry&) = delete;
	NamedRegistry& operator=(const NamedRegistry&) = delete;

	/// Registers `object` under `name`, replacing what was there; null removes it.
	void set(const std::string& name, std::shared_ptr<T> object)
	{
		std::shared_ptr<T> previous;    // let go of after the lock: fork() may be waiting for it
		std::lock_guard<std::mutex> lock(m_mutex);
		const auto it = m_objects.find(name);
		if (it != m_objects.end())
			previous = std::move(it->second);
		if (object)
			m_objects[name] = std::move(object);
		else if (it != m_objects.end())
			m_objects.erase(it);
	}

	/// The object registered under `name`, or null.
	std::shared_ptr<T> get(const std::string& name) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		const auto it = m_objects.find(name);
		return it == m_objects.end() ? nullptr : it->second;
	}

private:
	mutable std::mutex m_mutex;
	std::map<std::string, std::shared_ptr<T>> m_objects;
};

}    // namespace Kestrava
