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
/// threshold). A fundamental matrix fits every match of the homography's
/// plane too; what it adds are its inliers off the plane (transfer error at
/// or above the threshold), and those show depth only where the scene does
/// not show the same thing on the plane. So for each of them the target
/// keypoints within the threshold of where the plane puts the source
/// keypoint are compared with it (Hamming distance for binary descriptors,
/// Euclidean for float ones): a look-alike partner there, closer than the
/// midpoint of the median distance of the plane's matches and the median
/// distance of two different spots of the plane (each plane match's source
/// point and the next one's target point), and not at the match's own
/// target point, makes the match a wrong one, such as a periodic texture
/// makes by joining a spot to its copy a period away. Partners are seen
/// only where the target has a keypoint, so the wrong matches are estimated
/// as the partnered ones divided by the share of all source keypoints
/// mapped into the target keypoints' bounding box that have such a partner;
/// the rest show depth. A surface before the plane, however thin, hides the
/// plane behind it and finds no partner there.
/// The fundamental matrix is one of a RANSAC estimate and the one sharing
/// the homography's plane whose epipole explains most matches off it, each
/// fitted again to its inliers (within the threshold of their epipolar lines
/// in both images): the one showing more depth, else the one with more
/// inliers. It prunes with the fundamental matrix when the matches showing
/// depth number at least 5 % of the homography's inliers and at least as
/// many as the wrong ones; otherwise with the homography. Without
/// descriptors that tell the plane's matches from different spots, every
/// epipolar inlier off the plane shows depth. The counts are logged. With 4
/// to 7 matches only the homography can be tried.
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
