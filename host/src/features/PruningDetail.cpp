/*
 * Helpers shared by the pruners: they turn matches into point pairs, estimate a homography or a
 * fundamental matrix by OpenCV's RANSAC, and keep the matches that the estimate's inlier mask
 * flags. An estimation that throws, or that yields a matrix other than 3x3, becomes an empty
 * Model, which pruneWith turns into no matches.
 */
#include "features/PruningDetail.h"

#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Log.h>

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <stdexcept>

namespace Kestrava {
namespace PruningDetail {

namespace {

std::vector<FeatureMatch> selectByMask(const std::vector<FeatureMatch>& matches, const cv::Mat& mask)
{
	std::vector<FeatureMatch> kept;
	// A mask that does not hold exactly one entry per match keeps nothing.
	if (mask.empty() || mask.total() != matches.size())
		return kept;
	// Flattening to a single column lets either mask orientation be read by index.
	const cv::Mat m = mask.reshape(1, static_cast<int>(mask.total()));
	for (size_t i = 0; i < matches.size(); ++i)
		if (m.at<uchar>(static_cast<int>(i)) != 0)
			kept.push_back(matches[i]);
	return kept;
}

}    // namespace

void logInfo(const std::string& text)
{
	KESTRAVA_LOG(Log::Info, LogCategory::Features, text);
}

void matchedPoints(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
				   const std::vector<FeatureMatch>& matches, std::vector<cv::Point2f>& sourcePoints,
				   std::vector<cv::Point2f>& targetPoints)
{
	sourcePoints.clear();
	targetPoints.clear();
	sourcePoints.reserve(matches.size());
	targetPoints.reserve(matches.size());
	for (const FeatureMatch& m : matches)
	{
		// One out-of-range index fails the whole call.
		if (m.sourceIndex < 0 || static_cast<size_t>(m.sourceIndex) >= source.size() || m.targetIndex < 0 ||
			static_cast<size_t>(m.targetIndex) >= target.size())
			throw std::invalid_argument("a match refers to a keypoint index outside the keypoint lists");
		const Eigen::Vector2d& s = source[static_cast<size_t>(m.sourceIndex)].location;
		const Eigen::Vector2d& t = target[static_cast<size_t>(m.targetIndex)].location;
		sourcePoints.emplace_back(static_cast<float>(s.x()), static_cast<float>(s.y()));
		targetPoints.emplace_back(static_cast<float>(t.x()), static_cast<float>(t.y()));
	}
}

double usableThreshold(double threshold)
{
	// An infinite threshold becomes 1e9.
	return std::min(threshold, 1.0e9);
}

Model estimateHomography(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst, double threshold)
{
	Model model;
	if (src.size() < 4 || !(threshold > 0))
		return model;
	try
	{
		// Runs at most 2000 RANSAC iterations at 0.995 confidence; the mask gets one inlier flag
		// per point pair.
		model.matrix = cv::findHomography(src, dst, cv::RANSAC, usableThreshold(threshold), model.mask, 2000, 0.995);
	}
	catch (const cv::Exception& e)
	{
		logInfo(std::string("homography estimation failed: ") + e.what());
		model = Model();
	}
	// Any result that is not 3x3 is discarded, together with its mask.
	if (!model.found())
		model = Model();
	return model;
}

Model estimateFundamental(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst, double threshold)
{
	Model model;
	if (src.size() < 8 || !(threshold > 0))
		return model;
	try
	{
		// The fundamental matrix uses 0.99 confidence and OpenCV's default iteration limit.
		model.matrix = cv::findFundamentalMat(src, dst, cv::FM_RANSAC, usableThreshold(threshold), 0.99, model.mask);
	}
	catch (const cv::Exception& e)
	{
		logInfo(std::string("fundamental matrix estimation failed: ") + e.what());
		model = Model();
	}
	if (!model.found())
		model = Model();
	return model;
}

std::vector<FeatureMatch> pruneWith(const Model& model, const std::vector<FeatureMatch>& matches, const char* what)
{
	if (!model.found())
	{
		logInfo(std::string("no ") + what + " could be estimated from " + std::to_string(matches.size()) +
				" matches: no match is kept");
		return {};
	}
	return selectByMask(matches, model.mask);
}

}    // namespace PruningDetail
}    // namespace Kestrava
