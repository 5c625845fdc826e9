#pragma once
// Docstrings as the module shows them.

#include <kestrava/bindings/Dedent.h>

#include <string>

namespace Kestrava {
namespace VisionPython {

/// `text` without its common indentation and its surrounding blank lines.
inline std::string doc(const char* text)
{
	return PySDKDevTools::dedent(text, true);
}

}    // namespace VisionPython
}    // namespace Kestrava
