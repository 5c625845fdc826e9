#pragma once
// The refusal of inputs that a host algorithm does not accept.

#include <kestrava/core/Log.h>
#include <kestrava/data/DataList.h>

#include <pybind11/pybind11.h>

#include <string>

namespace Kestrava {
namespace VisionPython {

/// Raises the ValueError of refused inputs. When the algorithm says why
/// (`reason`, from its refusal() or a check of what the inputs lack, is not
/// empty), a warning in the log first says so, as "<function>: <reason>",
/// with what to pass instead, under the algorithm's log category `category`
/// (LogCategories.h), so that the category's switch covers it as it covers
/// the algorithm's own messages: the error keeps its fixed text.
[[noreturn]] inline void refuseInput(const char* category, const char* function, const std::string& reason)
{
	if (!reason.empty())
		KESTRAVA_LOG(Log::Warning, category, std::string(function) + ": " + reason);
	throw pybind11::value_error("Algorithm does not support input data");
}

/// Refuses `inputs` unless `A::createCompatible` takes them, with
/// `A::refusal(inputs)` as the reason.
template <typename A>
void requireCompatible(const DataList& inputs, const char* category, const char* function)
{
	if (!A::createCompatible(inputs, nullptr))
		refuseInput(category, function, A::refusal(inputs));
}

}    // namespace VisionPython
}    // namespace Kestrava
