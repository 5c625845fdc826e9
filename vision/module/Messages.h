#pragma once
// Texts of error messages.

#include <kestrava/core/String.h>

#include <string>

namespace Kestrava {
namespace VisionPython {

/// `path` (or a part of it) as an error message shows it: a NUL byte, which
/// would end the message there, is written as \0.
inline std::string shownPath(const std::string& path)
{
	return String::replaceAll(path, std::string(1, '\0'), "\\0");
}

}    // namespace VisionPython
}    // namespace Kestrava
