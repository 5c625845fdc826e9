#pragma once
// Pruners remove correspondences that do not fit a model or a score rule.
// Every pruner returns a subset of the given matches (same entries); none
// reads keypoints out of range: a match that refers to a keypoint index
// outside its list makes prune() throw std::invalid_argument.

#include <kestrava/algorithms/features/Keypoint.h>
#include <kestrava/core/Configurable.h>
#include <kestrava/core/Parameter.h>

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Kestrava {

class FeatureMatchPruner : public Configurable
{
public:
	FeatureMatchPruner() = default;
	FeatureMatchPruner(const FeatureMatchPruner&) = default;
	~FeatureMatchPruner() override = default;

	virtual std::string name() const = 0;
	/// The matches to keep. `sourceSize` and `targetSize` are the image sizes
	/// (width, height) in pixels.
	virtual std::vector<FeatureMatch> prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
											const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1> sourceSize,
											Eigen::Matrix<int, 2, 1> targetSize) const = 0;
};

/// Keeps the RANSAC inliers of a homography between the two images: a match
/// is an inlier when the target point lies closer than the inlier threshold
/// (pixels) to where the homography maps the source point.
/// When no homography can be estimated (fewer than 4 matches or a degenerate
/// set), nothing can be verified and no match is kept; a non-positive or NaN
/// threshold admits no inlier either.
class HomographyMatchPruner : public FeatureMatchPruner
{
public:
	HomographyMatchPruner()
		: p_inlierThreshold("Inlier threshold", 3.0, this)
	{
	}
	HomographyMatchPruner(const HomographyMatchPruner&) = default;

	std::string name() const override { return "Homography"; }
	std::vector<FeatureMatch> prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
									const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1> sourceSize,
									Eigen::Matrix<int, 2, 1> targetSize) const override;

	Parameter<double> p_inlierThreshold;
};

/// Keeps the RANSAC inliers of a fundamental matrix (distance to the epipolar
/// line below the threshold). Needs at least 8 matches; with fewer, or when
/// no matrix can be estimated, no match is kept.
class FundamentalMatrixMatchPruner : public FeatureMatchPruner
{
public:
	FundamentalMatrixMatchPruner()
		: p_inlierThreshold("Inlier threshold", 3.0, this)
	{
	}
	FundamentalMatrixMatchPruner(const FundamentalMatrixMatchPruner&) = default;

	std::string name() const override { return "Fundamental Matrix"; }
	std::vector<FeatureMatch> prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
									const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1> sourceSize,
									Eigen::Matrix<int, 2, 1> targetSize) const override;

	Parameter<double> p_inlierThreshold;
};

/// Estimates both a homography and a fundamental matrix and prunes with the
/// one the scene needs. The homography's inliers are counted with its
/// refined matrix (transfer error into the target image below the
/// threshold t). A fundamental matrix fits every match of that plane too;
/// what it can add are matches off the plane, and those show depth only
/// where they line up on one epipole more than matches off the plane do by
/// chance. No rate at which wrong matches occur is assumed:
/// - Matches 3 t or further from where the homography puts them are the
///   evidence. Nearer ones hold the plane's own matches whose keypoints,
///   found at a coarse scale, lie a few pixels off along the plane's
///   foreshortening. A far match whose source keypoint has a look-alike
///   target keypoint within t of where the plane puts it (Hamming distance
///   for binary descriptors, Euclidean for float ones, below the midpoint
///   of the median distance of the plane's matches and that of two
///   different spots of the plane), other than its own target, contradicts
///   the plane's appearance (a copy of a repeated texture) and is set aside.
/// - The support is the most far matches not set aside that one epipolar
///   geometry fits (within t of their epipolar lines in both images), of a
///   RANSAC estimate and the geometry F = [e]x H whose epipole explains
///   most of them, each fitted again to its inliers. The chance support is
///   the same, averaged over 5 draws in which each of those matches is
///   turned about where the plane puts its source point by a random angle
///   (same distance from the plane, no common epipole). The draws stop at
///   the first that fits as many; none is made (nor the support fitted)
///   where the far matches (or those that fit), with all those nearer the
///   plane, number less than the tenth of the homography's inliers below:
///   either way the homography is settled.
/// - The support must exceed every draw and the chance mean by 2.5 of its
///   standard deviations (a count's). The matches showing depth are then
///   (support - chance) / (1 - chance share): chance lines up only the
///   matches that show none. That chance is what the support's own
///   geometry fits of the turned matches (each draw's best geometry fits
///   more by being the best), but the chance support itself where the
///   geometry also fits the set-aside copies beyond chance. Where it fits
///   most of them, as often as the rest within the spread of a count, it
///   is the geometry of a repeated texture and shows no depth. Where it
///   fits no copies beyond chance, matches between t and 3 t off the plane
///   that it fits together with at least three of their four nearest
///   neighbours (a surface of their own, not strays among the plane's
///   inliers) add their count beyond the same kind of chance.
/// - With at least a tenth of the homography's inliers showing depth
///   (below that the homography keeps nine in ten of the correct matches
///   the fundamental matrix keeps) it prunes with the fundamental matrix:
///   the RANSAC estimate as FundamentalMatrixMatchPruner keeps it, or the
///   geometry that showed the depth fitted again to all matches where that
///   keeps more. Otherwise with the homography.
/// The counts are logged at Info level. With 4 to 7 matches only the
/// homography can be tried.
class AutomaticMatchPruner : public FeatureMatchPruner
{
public:
	AutomaticMatchPruner()
		: p_inlierThreshold("Inlier threshold", 3.0, this)
	{
	}
	AutomaticMatchPruner(const AutomaticMatchPruner&) = default;

	std::string name() const override { return "Auto"; }
	std::vector<FeatureMatch> prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
									const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1> sourceSize,
									Eigen::Matrix<int, 2, 1> targetSize) const override;

	Parameter<double> p_inlierThreshold;
};

/// Removes the matches whose score exceeds the threshold (when enabled) and
/// keeps the N lowest scores (when enabled; ties keep their input order).
/// A negative N keeps nothing, as 0 does. The output is ordered by score when
/// the count limit is enabled, otherwise it keeps the input order.
class MatchScorePruner : public FeatureMatchPruner
{
public:
	MatchScorePruner();
	MatchScorePruner(const MatchScorePruner&) = default;
	~MatchScorePruner() override;

	std::string name() const override { return "Match score"; }
	std::vector<FeatureMatch> prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
									const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1> sourceSize,
									Eigen::Matrix<int, 2, 1> targetSize) const override;

	Parameter<bool> p_useMaxNumber;
	Parameter<int> p_maxNumber;
	Parameter<bool> p_useScoreThreshold;
	Parameter<double> p_scoreThreshold;
};

/// Grid-based motion statistics: a true match has many neighbours whose
/// matches move the same way, a false one has few. Both images are divided
/// into 20x20 cells; a match survives when the cell pair it falls into is the
/// strongest pair of its source cell and the 3x3 neighbourhood of that pair
/// holds at least factor * sqrt(mean matches per source cell) matches.
/// Four half-cell shifts of the source grid are combined (a shifted grid
/// leaves out the half cells at the borders); with rotation, eight
/// neighbourhood rotations and with scale, five target grid scales are tried,
/// and the variant with the most inliers is taken.
/// Non-positive image sizes return the matches unchanged; matches whose
/// points lie outside their image are dropped.
class GMSPruner : public FeatureMatchPruner
{
public:
	static constexpr int kGridSize = 20;

	GMSPruner()
		: p_considerRotation("Consider rotation", true, this)
		, p_considerScale("Consider scale", true, this)
		, p_thresholdFactor("Threshold factor", 6, this)
	{
	}
	GMSPruner(const GMSPruner&) = default;

	std::string name() const override { return "Grid-based Motion Statistics"; }
	std::vector<FeatureMatch> prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
									const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1> sourceSize,
									Eigen::Matrix<int, 2, 1> targetSize) const override;

	Parameter<bool> p_considerRotation;
	Parameter<bool> p_considerScale;
	Parameter<int> p_thresholdFactor;
};

/// Keeps every match: the pruner used when none is asked for.
class IdentityMatchPruner : public FeatureMatchPruner
{
public:
	std::string name() const override { return "None"; }
	std::vector<FeatureMatch> prune(const std::vector<Keypoint>&, const std::vector<Keypoint>&,
									const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1>,
									Eigen::Matrix<int, 2, 1>) const override
	{
		return std::vector<FeatureMatch>(matches.begin(), matches.end());
	}
};

}    // namespace Kestrava
