#pragma once
// Choosing the views of a target that differ most from each other, so that
// a calibration from a few of many views sees the target everywhere.

#include <opencv2/core.hpp>

#include <vector>

namespace Kestrava {

/// At most `count` of the views (the target points and the image points of
/// each) that differ most from each other in where the target lies, how large
/// it appears and how it is tilted: farthest-point sampling from the view
/// with the most points. Their indices, in increasing order.
std::vector<int> selectDistinctViews(const std::vector<std::vector<cv::Point3f>>& objectPoints,
									 const std::vector<std::vector<cv::Point2f>>& imagePoints, const cv::Size& size,
									 int count);

}    // namespace Kestrava
