#pragma once
// The log category of the calibration area's messages. How its algorithms
// end a failed run is the rule of the algorithm base (Algorithm::runGuarded).

#include <kestrava/core/Log.h>

namespace Kestrava {

constexpr const char* kCalibrationLogCategory = "Vision.Calibration";

}    // namespace Kestrava
