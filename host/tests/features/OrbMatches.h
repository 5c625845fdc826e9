#pragma once
// The matches a user makes between two views: ORB keypoints (2000 in each)
// matched by Hamming distance with cross-checking, every one kept.

#include <kestrava/algorithms/features/FeatureDetector.h>
#include <kestrava/algorithms/features/FeatureMatcher.h>

#include <vector>

namespace Kestrava {
namespace Testing {

/// Keypoints of two views and matches between them.
struct ViewMatches
{
	std::vector<Keypoint> source, target;
	std::vector<FeatureMatch> matches;
};

inline ViewMatches crossCheckedOrbMatches(const GreyImageView& source, const GreyImageView& target)
{
	ORBFeatureDetector detector;
	detector.p_maxFeatures = 2000;
	ViewMatches out;
	out.source = detector.detect(source);
	out.target = detector.detect(target);
	BruteForceMatcher matcher;
	matcher.p_norm = BruteForceMatcher::HAMMING;
	matcher.p_crossCheck = true;
	out.matches = matcher.match(out.source, out.target);
	return out;
}

}    // namespace Testing
}    // namespace Kestrava
