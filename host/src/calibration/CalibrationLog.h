#pragma once
// The log category of the calibration area's messages, from the one list of
// the algorithms' categories. How its algorithms end a failed run is the rule
// of the algorithm base (Algorithm::runGuarded).

#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Log.h>

namespace Kestrava {

constexpr const char* kCalibrationLogCategory = LogCategory::Calibration;

}    // namespace Kestrava
