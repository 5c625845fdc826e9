/*
 * Prunes feature matches in two ways. The homography and fundamental-matrix pruners collect the
 * matched point pairs, pass them with p_inlierThreshold to an estimator, and let pruneWith filter
 * the matches by its result. MatchScorePruner filters by score alone. All three ignore the two
 * size arguments.
 */
#include "features/PruningDetail.h"

#include <kestrava/algorithms/features/FeatureMatchPruner.h>

#include <algorithm>

namespace Kestrava {

using namespace PruningDetail;

std::vector<FeatureMatch> HomographyMatchPruner::prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
													   const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1>,
													   Eigen::Matrix<int, 2, 1>) const
{
	std::vector<cv::Point2f> src, dst;
	matchedPoints(source, target, matches, src, dst);
	return pruneWith(estimateHomography(src, dst, p_inlierThreshold), matches, "homography");
}

std::vector<FeatureMatch> FundamentalMatrixMatchPruner::prune(const std::vector<Keypoint>& source,
															  const std::vector<Keypoint>& target,
															  const std::vector<FeatureMatch>& matches,
															  Eigen::Matrix<int, 2, 1>, Eigen::Matrix<int, 2, 1>) const
{
	std::vector<cv::Point2f> src, dst;
	matchedPoints(source, target, matches, src, dst);
	return pruneWith(estimateFundamental(src, dst, p_inlierThreshold), matches, "fundamental matrix");
}

MatchScorePruner::MatchScorePruner()
	: p_useMaxNumber("Use max number of matches", true, this)
	, p_maxNumber("Max number of matches", 1000, this)
	, p_useScoreThreshold("Use match score threshold", false, this)
	, p_scoreThreshold("Match score threshold", 100.0, this)
{
}

MatchScorePruner::~MatchScorePruner() = default;

std::vector<FeatureMatch> MatchScorePruner::prune(const std::vector<Keypoint>&, const std::vector<Keypoint>&,
												  const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1>,
												  Eigen::Matrix<int, 2, 1>) const
{
	std::vector<FeatureMatch> kept;
	kept.reserve(matches.size());
	const double threshold = p_scoreThreshold;
	for (const FeatureMatch& m : matches)
		if (!p_useScoreThreshold || !(m.score > threshold))
			kept.push_back(m);
	if (p_useMaxNumber)
	{
		// Lower scores sort first, so the limit keeps the lowest-scoring matches; the stable sort
		// keeps tied matches in their input order.
		std::stable_sort(kept.begin(), kept.end(), [](const FeatureMatch& a, const FeatureMatch& b) { return a.score < b.score; });
		// A non-positive max number gives a limit of 0, so every match is dropped: maxNumber -5
		// leaves kept empty.
		const size_t limit = p_maxNumber > 0 ? static_cast<size_t>(p_maxNumber.value()) : 0;
		if (kept.size() > limit)
			kept.resize(limit);
	}
	return kept;
}

}    // namespace Kestrava
