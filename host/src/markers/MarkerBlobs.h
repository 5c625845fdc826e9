#pragma once
// The blobs of a circle board's view, as OpenCV's SimpleBlobDetector finds
// them, with the view's thresholds searched on the workers at once.

#include <kestrava/algorithms/markers/MarkerConfiguration.h>

#include <opencv2/features2d.hpp>

#include <vector>

namespace Kestrava {

namespace MarkerOpenCV {
/// The settings of blobDetector(parameters), refused as it refuses them.
cv::SimpleBlobDetector::Params blobDetectorSettings(
	const MarkerConfiguration::CircleBoardDetectorParameters& parameters);
}    // namespace MarkerOpenCV

/// The settings of blobDetector(parameters), checked by the detector itself
/// too: settings to detect blobs with in any number of views. Throws
/// std::invalid_argument on settings the detector refuses.
cv::SimpleBlobDetector::Params checkedBlobSettings(
	const MarkerConfiguration::CircleBoardDetectorParameters& parameters);

/// The blobs SimpleBlobDetector::detect gives for `grey` (8-bit, one
/// channel) with `settings` (from checkedBlobSettings), the same keypoints in
/// the same order: each threshold's contours are found on a worker of their
/// own, and the blobs of successive thresholds joined in threshold order as
/// the detector does. Throws std::invalid_argument on another image type.
std::vector<cv::KeyPoint> detectBlobs(const cv::Mat& grey, const cv::SimpleBlobDetector::Params& settings);

/// detectBlobs with checkedBlobSettings(parameters).
std::vector<cv::KeyPoint> detectBlobs(const cv::Mat& grey,
									  const MarkerConfiguration::CircleBoardDetectorParameters& parameters);

}    // namespace Kestrava
