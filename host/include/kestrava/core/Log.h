#pragma once
// Host logging: numbered levels, a global threshold and categories.
// A message of level L is emitted when g_globalLevel <= L and its category is
// accepted. Messages go to stderr and to every registered sink; tests and the
// Python log capture install sinks.

#include <atomic>
#include <functional>
#include <string>

namespace Kestrava {
namespace Log {

enum Level : int
{
	Trace = 0,
	Debug = 1,
	Info = 2,
	Warning = 3,
	Error = 4,
	Fatal = 5,
};

/// Messages below this level are dropped. Default: Warning. Atomic: threads
/// log while another changes it.
extern std::atomic<int> g_globalLevel;

/// True when messages of `category` are accepted at `level` (the global
/// threshold is tested by the caller).
bool isAccepted(Level level, const char* category);

/// Emits a message. `file` may be empty and `line` -1.
void log(Level level, const char* category, const std::string& text, const char* file, int line);

/// Receives every emitted message. Sinks are called on the logging thread.
using Sink = std::function<void(int level, const std::string& category, const std::string& text)>;

/// Adds a sink; returns an id for removeSink.
int addSink(Sink sink);
void removeSink(int id);

/// Whether messages are also written to stderr (default true).
void setConsoleOutput(bool enabled);

/// Disables (or re-enables) a category; disabled categories are not accepted.
void setCategoryEnabled(const std::string& category, bool enabled);

}    // namespace Log
}    // namespace Kestrava

/// Logs through the host facility when the level is accepted.
#define KESTRAVA_LOG(level, category, text)                                                                            \
	do                                                                                                                 \
	{                                                                                                                  \
		if (::Kestrava::Log::g_globalLevel <= (level) && ::Kestrava::Log::isAccepted((level), (category)))           \
			::Kestrava::Log::log((level), (category), (text), "", -1);                                                 \
	} while (0)
