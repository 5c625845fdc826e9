/*
 * Keeps one process-wide logging state behind a single mutex: a list of sink callbacks tagged with
 * ids, a set of disabled categories and a console switch. log() copies the sinks and the console
 * flag under the lock, then prints to stderr and calls each sink without holding it. isAccepted()
 * checks only the category, and callers compare the level against g_globalLevel themselves.
 */
#include <kestrava/core/Log.h>

#include <kestrava/core/AfterFork.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace Kestrava {
namespace Log {

// Starts at Warning; being atomic, it is read without taking the state's mutex.
std::atomic<int> g_globalLevel{Warning};

namespace {

struct State
{
	std::mutex mutex;
	std::vector<std::pair<int, Sink>> sinks;
	std::set<std::string> disabledCategories;
	// Ids start at 1 and only grow, so a removed sink's id is not handed out again.
	int nextId = 1;
	bool console = true;
};

State& state()
{
	// a forked child keeps its parent's sinks and settings, and logs
	return AfterFork::keptWhole<State>();
}

const char* levelName(int level)
{
	switch (level)
	{
		case Trace: return "TRACE";
		case Debug: return "DEBUG";
		case Info: return "INFO";
		case Warning: return "WARNING";
		case Error: return "ERROR";
		case Fatal: return "FATAL";
		default: return "LOG";
	}
}

}    // namespace

bool isAccepted(Level, const char* category)
{
	State& s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	// A null category is looked up as "", so disabling "" also silences calls made without a
	// category.
	return s.disabledCategories.empty() || !s.disabledCategories.count(category ? category : "");
}

void log(Level level, const char* category, const std::string& text, const char* file, int line)
{
	State& s = state();
	// The sinks are copied so that they run after the lock is released, which lets a sink call
	// addSink or removeSink without deadlocking.
	std::vector<Sink> sinks;
	bool console;
	{
		std::lock_guard<std::mutex> lock(s.mutex);
		for (const auto& entry : s.sinks)
			sinks.push_back(entry.second);
		console = s.console;
	}
	const std::string cat = category ? category : "";
	if (console)
	{
		// Callers pass "" and -1 to leave out the "(file:line)" suffix.
		if (file && *file && line >= 0)
			std::fprintf(stderr, "[%s] %s: %s (%s:%d)\n", levelName(level), cat.c_str(), text.c_str(), file, line);
		else
			std::fprintf(stderr, "[%s] %s: %s\n", levelName(level), cat.c_str(), text.c_str());
	}
	for (const Sink& sink : sinks)
		sink(static_cast<int>(level), cat, text);
}

int addSink(Sink sink)
{
	State& s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	const int id = s.nextId++;
	s.sinks.emplace_back(id, std::move(sink));
	return id;
}

void removeSink(int id)
{
	State& s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	for (auto it = s.sinks.begin(); it != s.sinks.end(); ++it)
		if (it->first == id)
		{
			// Ids are unique, so the loop stops at the first match; an unknown id does nothing.
			s.sinks.erase(it);
			return;
		}
}

void setConsoleOutput(bool enabled)
{
	State& s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	s.console = enabled;
}

void setCategoryEnabled(const std::string& category, bool enabled)
{
	State& s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	if (enabled)
		s.disabledCategories.erase(category);
	else
		s.disabledCategories.insert(category);
}

}    // namespace Log
}    // namespace Kestrava
