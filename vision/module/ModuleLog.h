#pragma once
// The module's messages in the host log: a message of level L is written when
// the global level is at most L and the empty category accepts L, with no
// source file (line -1).

#include <kestrava/core/Configurable.h>
#include <kestrava/core/Log.h>
#include <kestrava/core/Properties.h>
#include <kestrava/core/PropertiesIO.h>

#include <string>

namespace Kestrava {
namespace VisionPython {

inline void logAccepted(Log::Level level, const std::string& text)
{
	if (Log::g_globalLevel <= level && Log::isAccepted(level, ""))
		Log::log(level, "", text, "", -1);
}

/// The configuration dump of an algorithm: `heading` (which ends in a colon)
/// on a line of its own, then the configuration as text. Made only when the
/// global level is exactly 1 (Debug); nothing is logged for an empty text.
inline void logConfiguration(const Configurable& algorithm, const std::string& heading)
{
	if (!(Log::g_globalLevel > Log::Trace && Log::g_globalLevel <= Log::Debug) || !Log::isAccepted(Log::Debug, ""))
		return;
	Properties tree;
	algorithm.configuration(&tree);
	const std::string text = PropertiesIO::saveToString(tree, 1, "");
	if (!text.empty())
		Log::log(Log::Debug, "", heading + "\n" + text, "", -1);
}

}    // namespace VisionPython
}    // namespace Kestrava
