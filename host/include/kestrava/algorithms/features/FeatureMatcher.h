#pragma once
// Matchers pair the keypoints of a source and a target image by descriptor
// distance.

#include <kestrava/algorithms/features/Keypoint.h>
#include <kestrava/core/Configurable.h>
#include <kestrava/core/Parameter.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrava {

class FeatureMatcher : public Configurable
{
public:
	FeatureMatcher() = default;
	FeatureMatcher(const FeatureMatcher&) = default;
	~FeatureMatcher() override = default;

	virtual std::string name() const = 0;
	/// The matches from `source` to `target`; the score is the descriptor
	/// distance (lower is better). Keypoints without descriptors match
	/// nothing. Throws std::invalid_argument when the descriptors do not fit
	/// the norm (or differ in type or length within a list).
	virtual std::vector<FeatureMatch> match(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target) const = 0;
};

/// Nearest neighbour of every source keypoint among all target keypoints.
///  - L1, L2, HAMMING, HAMMING2: distances under that norm; with cross check
///    a match is kept only when the two keypoints are each other's nearest
///    neighbour. HAMMING and HAMMING2 need binary descriptors.
///  - DOT_PRODUCT: float descriptors are normalised to unit length and the
///    distance is 1 - cosine similarity. A match is kept when its distance is
///    below `ratio threshold` times the distance of the second-best candidate
///    (and, with cross check, when the pair is mutual).
class BruteForceMatcher : public FeatureMatcher
{
public:
	enum Norm : int
	{
		L1 = 0,
		L2 = 1,
		HAMMING = 2,
		HAMMING2 = 3,
		DOT_PRODUCT = 4,
	};

	BruteForceMatcher();
	BruteForceMatcher(const BruteForceMatcher&) = default;
	~BruteForceMatcher() override;

	std::string name() const override { return "Brute Force"; }
	std::vector<FeatureMatch> match(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target) const override;

	Parameter<int> p_norm;    ///< a Norm number
	Parameter<bool> p_crossCheck;
	Parameter<double> p_ratioThreshold;
};

/// Best match of every source keypoint among the target keypoints that lie
/// within `window size` pixels of its location (for images that moved
/// little). With `check orientation`, a candidate whose orientation differs
/// by kOrientationTolerance degrees or more is skipped (keypoints without an
/// orientation, angle -1, are not compared). A non-positive window matches
/// nothing.
class GridBasedMatcher : public FeatureMatcher
{
public:
	enum Norm : int32_t
	{
		L1 = 0,
		L2 = 1,
		HAMMING = 2,
		HAMMING2 = 3,
	};
	static constexpr double kOrientationTolerance = 30.0;

	GridBasedMatcher()
		: p_norm("Norm", HAMMING, this)
		, p_windowSize("Window size", 20, this)
		, p_checkOrientation("Check orientation", false, this)
	{
	}
	GridBasedMatcher(const GridBasedMatcher&) = default;

	std::string name() const override { return "Grid-based"; }
	std::vector<FeatureMatch> match(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target) const override;

	Parameter<Norm> p_norm;
	Parameter<int> p_windowSize;
	Parameter<bool> p_checkOrientation;
};

}    // namespace Kestrava
