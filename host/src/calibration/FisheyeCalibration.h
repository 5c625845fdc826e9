#pragma once
// Host-internal: camera calibration with the fisheye model (OpenCV's
// equidistant model, k1 to k4) through cv::fisheye::calibrate, as a careful
// user runs it, with the standard deviations OpenCV gives for the standard
// model.

#include "CalibrationDiagnosis.h"

namespace Kestrava {
namespace CalibrationDetail {

/// The fisheye calibration of the views of `used`: the plain run when its
/// camera fits them (CalibrationDiagnosis.h), else the run with OpenCV's
/// condition check that leaves out each view the check refuses, else the
/// plain run's camera for the caller to judge. `used` keeps the views the
/// result rests on; `diagnosis` gets the views left out and the solver's
/// failure. Throws CalibrationFailure, with the likely causes, when no run
/// gives a camera.
Calibration calibrateFisheyeCarefully(Views& used, const Problem& problem, Diagnosis& diagnosis);

}    // namespace CalibrationDetail
}    // namespace Kestrava
