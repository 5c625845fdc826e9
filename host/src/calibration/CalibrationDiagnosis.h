#pragma once
// Host-internal: whether a camera calibration explains its views, and what a
// failed one says: the failure and its likely causes (too few views, views
// that could not be used, the board description, the lens model).

#include "CalibrationViews.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace Kestrava {
namespace CalibrationDetail {

/// What the reason of a failed calibration names besides the failure.
struct Diagnosis
{
	int viewsShowingTarget = 0;
	std::vector<int> illConditioned;    ///< images whose pose OpenCV's condition check refused
	std::string solverFailure;          ///< OpenCV's words when its solver stopped on a check of its own
};

/// Which of OpenCV's own checks stopped its solver, for a failure's reason.
std::string solverCheck(const cv::Exception& error);

/// True for a camera of finite parameters and positive focal lengths.
bool usableCamera(const Calibration& calibration);
/// Mean reprojection error of each view under the calibration.
std::vector<double> viewErrors(const Views& views, const Calibration& calibration);
/// True when the calibration gives a camera that explains at least one view
/// within the threshold (any view when there is none).
bool fits(const Views& views, const Calibration& calibration, double threshold);

/// "image 3", "images 3 and 12", "images 1, 4 and 9".
std::string imageList(std::vector<int> images);
/// The causes a failure's reason names, most specific first.
std::string likelyCauses(const Problem& problem, const Diagnosis& diagnosis, int viewsUsed);

/// Ends the run (CalibrationFailure, with the likely causes) when the
/// calibration rests on views that cannot determine the parameters the
/// settings leave free (two views of a flat target for a standard camera
/// whose principal point is free), did not converge, rests on too few views
/// for its lens model,
/// or leaves every view, or its points taken together, far outside the
/// threshold; warns when no view is within it.
void checkSolution(const Views& used, const Calibration& calibration, const Problem& problem,
				   const Diagnosis& diagnosis);

}    // namespace CalibrationDetail
}    // namespace Kestrava
