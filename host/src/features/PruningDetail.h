#pragma once
// Pieces shared by the pruner sources only: the points a list of matches
// joins, the RANSAC estimates of a homography and of a fundamental matrix,
// pruning with one, and the pruners' log.

#include <kestrava/algorithms/features/Keypoint.h>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace Kestrava {
namespace PruningDetail {

/// Logs `text` at Info level under the features' category.
void logInfo(const std::string& text);

/// The source and target locations of every match. A match that refers to a
/// keypoint outside its list is refused.
void matchedPoints(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
				   const std::vector<FeatureMatch>& matches, std::vector<cv::Point2f>& sourcePoints,
				   std::vector<cv::Point2f>& targetPoints);

/// The threshold as RANSAC gets it; infinity is kept finite for OpenCV.
double usableThreshold(double threshold);

struct Model
{
	cv::Mat matrix;    // 3x3 double, empty when none was found
	cv::Mat mask;      // one byte per match
	bool found() const { return !matrix.empty() && matrix.rows == 3 && matrix.cols == 3; }
};

/// RANSAC estimates, none with fewer than 4 (8) matches, a threshold that is
/// not positive, or a degenerate set.
Model estimateHomography(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst, double threshold);
Model estimateFundamental(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst, double threshold);

/// The matches that the model's mask keeps; none, logged, without a model.
std::vector<FeatureMatch> pruneWith(const Model& model, const std::vector<FeatureMatch>& matches, const char* what);

}    // namespace PruningDetail
}    // namespace Kestrava
