#pragma once
// The refusal of stereo inputs that a host algorithm does not accept.

#include "module/ModuleLog.h"

#include <pybind11/pybind11.h>

#include <string>

namespace Kestrava {
namespace VisionPython {

/// Raises the ValueError of refused inputs. When what the inputs lack is a
/// calibration (`missing`, from StereoCalibration::missingRig or
/// missingCamera, is not empty), a warning in the log first says which one
/// and how to get it: the error keeps its fixed text.
[[noreturn]] inline void refuseStereoInput(const char* function, const std::string& missing)
{
	if (!missing.empty())
		logAccepted(Log::Warning, std::string(function) + ": " + missing);
	throw pybind11::value_error("Algorithm does not support input data");
}

}    // namespace VisionPython
}    // namespace Kestrava
