#pragma once
// The refusal of inputs that a host algorithm does not accept.

#include "module/ModuleLog.h"

#include <pybind11/pybind11.h>

#include <string>

namespace Kestrava {
namespace VisionPython {

/// Raises the ValueError of refused inputs. When the algorithm says why
/// (`reason`, from its refusal() or a check of what the inputs lack, is not
/// empty), a warning in the log first says so, as "<function>: <reason>",
/// with what to pass instead: the error keeps its fixed text.
[[noreturn]] inline void refuseInput(const char* function, const std::string& reason)
{
	if (!reason.empty())
		logAccepted(Log::Warning, std::string(function) + ": " + reason);
	throw pybind11::value_error("Algorithm does not support input data");
}

}    // namespace VisionPython
}    // namespace Kestrava
