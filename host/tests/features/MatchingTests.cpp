/*
 * Tests the feature chain: detectors turn images into keypoints, matchers pair keypoints by
 * descriptor, and pruners drop pairs that break a geometric or statistical rule. Ground truth
 * comes from two kinds of synthetic data. One is a textured image warped by a known homography,
 * which gives real detector output. The other is keypoint pairs built directly, with a known set
 * of inliers. Helpers in the anonymous namespaces build images, keypoints with chosen descriptors
 * and shuffled match sets, and the tests compare the returned counts and indices with that truth.
 */
#include "features/SyntheticScene.h"

#include <kestrava/algorithms/features/FeatureDetector.h>
#include <kestrava/algorithms/features/FeatureMatchPruner.h>
#include <kestrava/algorithms/features/FeatureMatcher.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>

using namespace Kestrava;
using Testing::GreyImage;

namespace {

// Passes a pointer into g.pixels rather than a copy, so g must outlive the view; the fourth field
// is given the width again.
GreyImageView view(const GreyImage& g)
{
	return GreyImageView{g.pixels.data(), g.width, g.height, static_cast<size_t>(g.width)};
}

struct ScenePair
{
	GreyImage source, target;
	Eigen::Matrix3d homography;
};

// A function-local static is built once, on the first call, so every parameterised chain case
// detects on the same 512 x 384 image (seed 11) and its warp.
const ScenePair& scenePair()
{
	static const ScenePair pair = [] {
		ScenePair p;
		p.source = Testing::texturedImage(512, 384, 11);
		p.homography = Testing::testHomography(512, 384);
		p.target = Testing::warp(p.source, p.homography);
		return p;
	}();
	return pair;
}

// Maps the source keypoint through the true homography and returns its distance in pixels from the
// matched target keypoint.
double transferError(const ScenePair& scene, const Keypoint& s, const Keypoint& t)
{
	return (Testing::applyHomography(scene.homography, s.location) - t.location).norm();
}

// Counts matches whose transfer error is below tolerance; each match's indices are cast to size_t
// and read unchecked, so they must be valid for src and dst.
size_t countConsistent(const ScenePair& scene, const std::vector<Keypoint>& src, const std::vector<Keypoint>& dst,
					   const std::vector<FeatureMatch>& matches, double tolerance)
{
	size_t n = 0;
	for (const FeatureMatch& m : matches)
		n += transferError(scene, src[static_cast<size_t>(m.sourceIndex)], dst[static_cast<size_t>(m.targetIndex)]) < tolerance;
	return n;
}

// The descriptor is copied out of the by-value vector, which stays alive for the whole ByteBuffer
// construction.
Keypoint withDescriptor(std::vector<float> values, double x = 0, double y = 0)
{
	Keypoint k;
	k.location = Eigen::Vector2d(x, y);
	k.descriptor = ByteBuffer(ByteBuffer::Float32, values.data(), values.size());
	return k;
}

// The default angle of -1 is used by keypoints that take no part in orientation checks; the grid
// tests pass real angles.
Keypoint withBits(std::vector<uint8_t> bytes, double x = 0, double y = 0, double angle = -1)
{
	Keypoint k;
	k.location = Eigen::Vector2d(x, y);
	k.angle = angle;
	k.descriptor = ByteBuffer(ByteBuffer::UInt8, bytes.data(), bytes.size());
	return k;
}

}    // namespace

// ---------------------------------------------------------------- whole chain

struct ChainCase
{
	const char* detector;
	int norm;
};

class DetectMatchPrune : public testing::TestWithParam<ChainCase>
{
};

// Detects up to 1500 features in each image, matches them and prunes with a homography model.
// Integer arithmetic floors the 98% bound: 90 kept matches need at least 88 within 3 pixels of the
// true mapping.
TEST_P(DetectMatchPrune, HomographyPruningKeepsOnlyMatchesThatFollowTheTrueHomography)
{
	const ScenePair& scene = scenePair();
	std::unique_ptr<FeatureDetector> detector;
	// Compares the parameter's text, so any detector name other than "ORB" selects SIFT.
	if (std::string(GetParam().detector) == "ORB")
	{
		auto orb = std::make_unique<ORBFeatureDetector>();
		orb->p_maxFeatures = 1500;
		detector = std::move(orb);
	}
	else
	{
		auto sift = std::make_unique<SIFTFeatureDetector>();
		sift->p_numFeatures = 1500;
		detector = std::move(sift);
	}
	const auto src = detector->detect(view(scene.source));
	const auto dst = detector->detect(view(scene.target));

	BruteForceMatcher matcher;
	matcher.p_norm = GetParam().norm;
	const auto matches = matcher.match(src, dst);
	ASSERT_GT(matches.size(), 100u);

	HomographyMatchPruner pruner;
	const auto kept = pruner.prune(src, dst, matches, {512, 384}, {512, 384});
	ASSERT_GT(kept.size(), 80u);
	EXPECT_LE(kept.size(), matches.size());
	EXPECT_GE(countConsistent(scene, src, dst, kept, 3.0), kept.size() * 98 / 100);
}

// ORB's byte descriptors are run with both Hamming norms and L1, and SIFT's float descriptors with
// L2, L1 and dot product, so L1 is exercised on both descriptor kinds.
INSTANTIATE_TEST_SUITE_P(Chains, DetectMatchPrune,
						 testing::Values(ChainCase{"ORB", BruteForceMatcher::HAMMING}, ChainCase{"ORB", BruteForceMatcher::HAMMING2},
										 ChainCase{"ORB", BruteForceMatcher::L1}, ChainCase{"SIFT", BruteForceMatcher::L2},
										 ChainCase{"SIFT", BruteForceMatcher::L1}, ChainCase{"SIFT", BruteForceMatcher::DOT_PRODUCT}));

TEST(Matchers, GridBasedMatcherFindsTheSameKeypointsInAShiftedImage)
{
	const GreyImage source = Testing::texturedImage(400, 300, 5);
	Eigen::Matrix3d shift = Eigen::Matrix3d::Identity();
	// The translation is (6, -4) pixels, which lies well inside the 12-pixel window.
	shift(0, 2) = 6;
	shift(1, 2) = -4;
	const GreyImage target = Testing::warp(source, shift);
	ORBFeatureDetector orb;
	const auto src = orb.detect(view(source));
	const auto dst = orb.detect(view(target));
	GridBasedMatcher matcher;
	matcher.p_windowSize = 12;
	matcher.p_checkOrientation = true;
	const auto matches = matcher.match(src, dst);
	ASSERT_GT(matches.size(), 100u);
	size_t good = 0;
	for (const FeatureMatch& m : matches)
	{
		const Eigen::Vector2d d = dst[static_cast<size_t>(m.targetIndex)].location - src[static_cast<size_t>(m.sourceIndex)].location;
		// The window acts as a Euclidean radius on keypoint displacement; the 1e-9 slack absorbs
		// rounding.
		EXPECT_LE(d.norm(), 12.0 + 1e-9);
		good += (d - Eigen::Vector2d(6, -4)).norm() < 1.5;
	}
	// Integer division floors the bound: with 150 matches, more than 105 must follow the true
	// shift to within 1.5 pixels.
	EXPECT_GT(good, matches.size() * 7 / 10);
}

// ---------------------------------------------------------------- matcher rules

TEST(Matchers, NormsThatDoNotFitTheDescriptorsAreRefused)
{
	// Every case below must throw: Hamming norms on float descriptors, dot product on bytes, float
	// against byte sets, a 2-value and a 3-value descriptor in one list, and the unknown norm 9.
	const std::vector<Keypoint> floats{withDescriptor({1, 0}), withDescriptor({0, 1})};
	const std::vector<Keypoint> bits{withBits({1, 2}), withBits({3, 4})};
	BruteForceMatcher matcher;
	for (int norm : {BruteForceMatcher::HAMMING, BruteForceMatcher::HAMMING2})
	{
		matcher.p_norm = norm;
		EXPECT_THROW(matcher.match(floats, floats), std::invalid_argument);
	}
	matcher.p_norm = BruteForceMatcher::DOT_PRODUCT;
	EXPECT_THROW(matcher.match(bits, bits), std::invalid_argument);
	matcher.p_norm = BruteForceMatcher::L2;
	EXPECT_THROW(matcher.match(floats, bits), std::invalid_argument);
	EXPECT_THROW(matcher.match({withDescriptor({1, 0}), withDescriptor({1, 0, 0})}, floats), std::invalid_argument);
	matcher.p_norm = 9;
	EXPECT_THROW(matcher.match(floats, floats), std::invalid_argument);

	// The grid matcher refuses both an out-of-range enum value and a Hamming norm on float
	// descriptors.
	GridBasedMatcher grid;
	grid.p_norm = static_cast<GridBasedMatcher::Norm>(4);    // as a configuration file could hold it
	EXPECT_THROW(grid.match(bits, bits), std::invalid_argument);
	grid.p_norm = GridBasedMatcher::HAMMING;
	EXPECT_THROW(grid.match(floats, floats), std::invalid_argument);
}

TEST(Matchers, KeypointsWithoutDescriptorsMatchNothing)
{
	BruteForceMatcher matcher;
	// Three default keypoints carry no descriptor, so there is nothing to compare.
	const std::vector<Keypoint> bare(3);
	EXPECT_TRUE(matcher.match(bare, bare).empty());
	EXPECT_TRUE(matcher.match({}, {withBits({1})}).empty());
	// only the described keypoint takes part, under its own index
	const auto m = matcher.match({Keypoint(), withBits({7})}, {withBits({7}), Keypoint()});
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(m[0].sourceIndex, 1);
	EXPECT_EQ(m[0].targetIndex, 0);
}

TEST(Matchers, CrossCheckKeepsOnlyMutualNearestNeighbours)
{
	// both source keypoints are nearest to target 0; target 0 prefers source 0
	const std::vector<Keypoint> src{withDescriptor({0, 0}), withDescriptor({1, 0})};
	const std::vector<Keypoint> dst{withDescriptor({0.1f, 0}), withDescriptor({10, 10})};
	BruteForceMatcher matcher;
	matcher.p_norm = BruteForceMatcher::L2;
	matcher.p_crossCheck = false;
	// Without cross-check, both sources pick target 0: source 1 is 0.9 from it and about 13.5 from
	// target 1. Target 0 is nearer to source 0 (0.1), so the mutual check drops source 1.
	EXPECT_EQ(matcher.match(src, dst).size(), 2u);
	matcher.p_crossCheck = true;
	const auto mutual = matcher.match(src, dst);
	ASSERT_EQ(mutual.size(), 1u);
	EXPECT_EQ(mutual[0].sourceIndex, 0);
	// The score is the plain L2 distance, 0.1.
	EXPECT_NEAR(mutual[0].score, 0.1, 1e-6);
}

TEST(Matchers, DotProductUsesCosineDistanceAndTheRatioTest)
{
	const std::vector<Keypoint> src{withDescriptor({2, 0, 0}), withDescriptor({0, 1, 1})};
	const std::vector<Keypoint> dst{withDescriptor({1, 0.05f, 0}), withDescriptor({0, 0, 3}), withDescriptor({0, 1, 0.9f}),
									withDescriptor({0, 0.89f, 1})};
	BruteForceMatcher matcher;
	matcher.p_norm = BruteForceMatcher::DOT_PRODUCT;
	matcher.p_crossCheck = false;
	matcher.p_ratioThreshold = 0.8;
	const auto matches = matcher.match(src, dst);
	// source 0 -> target 0 is clearly best; source 1 has two similar
	// candidates (targets 2 and 3, distance ratio 0.82) and passes only a
	// laxer ratio
	ASSERT_EQ(matches.size(), 1u);
	EXPECT_EQ(matches[0].sourceIndex, 0);
	EXPECT_EQ(matches[0].targetIndex, 0);
	// The cosine of (2,0,0) and (1,0.05,0) is 2 / (2 * sqrt(1.0025)), so the distance is 1 -
	// 1/sqrt(1.0025), about 0.00125.
	EXPECT_NEAR(matches[0].score, 1.0 - 1.0 / std::sqrt(1.0025), 1e-6);
	matcher.p_ratioThreshold = 0.9;
	const auto lax = matcher.match(src, dst);
	ASSERT_EQ(lax.size(), 2u);
	// The second match belongs to source 1, which resolves to target 2, the nearer of its two
	// similar candidates.
	EXPECT_EQ(lax[1].targetIndex, 2);
	// Any comparison with NaN is false, so no candidate passes the ratio test.
	matcher.p_ratioThreshold = std::numeric_limits<double>::quiet_NaN();
	EXPECT_TRUE(matcher.match(src, dst).empty());
}

TEST(Matchers, GridBasedWindowAndOrientationRules)
{
	// The single source sits at (10, 10) with angle 30 and descriptor 0xff.
	const std::vector<Keypoint> src{withBits({0xff}, 10, 10, 30)};
	GridBasedMatcher matcher;
	matcher.p_windowSize = 5;
	// identical descriptor but too far away, versus a worse one nearby
	const std::vector<Keypoint> dst{withBits({0xff}, 30, 10, 30), withBits({0x0f}, 13, 12, 200)};
	// Target 0 is 20 pixels away, beyond the 5-pixel window. Target 1 is about 3.6 pixels away,
	// and 0x0f differs from 0xff in 4 bits, which gives the score of 4.
	auto m = matcher.match(src, dst);
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(m[0].targetIndex, 1);
	EXPECT_EQ(m[0].score, 4.0);
	matcher.p_checkOrientation = true;
	// Angles 30 and 200 disagree, so the orientation check removes the only candidate; a zero or
	// negative window admits no target at all.
	EXPECT_TRUE(matcher.match(src, dst).empty());
	matcher.p_windowSize = 0;
	EXPECT_TRUE(matcher.match(src, dst).empty());
	matcher.p_windowSize = -7;
	EXPECT_TRUE(matcher.match(src, dst).empty());
}

TEST(Matchers, CopiesOwnTheirParameters)
{
	auto original = std::make_unique<GridBasedMatcher>();
	original->p_norm = GridBasedMatcher::HAMMING2;
	original->p_windowSize = 33;
	// The copy is moved out of a heap object that is then destroyed, so its parameters must not
	// depend on the original's storage.
	GridBasedMatcher moved(std::move(*original));
	original.reset();
	EXPECT_EQ(moved.p_norm.value(), GridBasedMatcher::HAMMING2);
	Properties p;
	moved.configuration(&p);
	// configuration writes each parameter under its display name; HAMMING2 is stored as the
	// integer 3.
	EXPECT_EQ(p.paramOr<int>("Norm", -1), 3);
	EXPECT_EQ(p.paramOr<int>("Window size", -1), 33);
}

// ---------------------------------------------------------------- pruners

namespace {

// source and target are parallel lists: keypoint i in each forms one pair. After the shuffle,
// matches are no longer in keypoint order.
struct SyntheticMatches
{
	std::vector<Keypoint> source, target;
	std::vector<FeatureMatch> matches;
	std::set<int> inliers;    // indices into matches
};

/// `inlierCount` points moved by `h` (with a little noise) and `outlierCount`
/// random pairs, shuffled.
SyntheticMatches syntheticMatches(const Eigen::Matrix3d& h, int width, int height, int inlierCount, int outlierCount, unsigned seed = 3)
{
	// A fixed seed makes every call with the same arguments produce the same scene.
	std::mt19937 rng(seed);
	std::uniform_real_distribution<double> ux(0, width), uy(0, height);
	std::normal_distribution<double> noise(0, 0.3);
	SyntheticMatches s;
	std::vector<bool> isInlier;
	while (static_cast<int>(isInlier.size()) < inlierCount + outlierCount)
	{
		// The first inlierCount accepted pairs are inliers and the rest are outliers, so both
		// counts are exact.
		const bool inlier = static_cast<int>(isInlier.size()) < inlierCount;
		Keypoint a, b;
		a.location = Eigen::Vector2d(ux(rng), uy(rng));
		b.location = inlier ? Eigen::Vector2d(Testing::applyHomography(h, a.location) + Eigen::Vector2d(noise(rng), noise(rng)))
							: Eigen::Vector2d(ux(rng), uy(rng));
		// A pair whose target lands outside the image is redrawn rather than kept, so every target
		// lies inside the image.
		if (b.location.x() < 0 || b.location.y() < 0 || b.location.x() >= width || b.location.y() >= height)
			continue;
		s.source.push_back(a);
		s.target.push_back(b);
		isInlier.push_back(inlier);
	}
	std::vector<int> order(isInlier.size());
	std::iota(order.begin(), order.end(), 0);
	// Shuffling stops a pruner from gaining by keeping leading matches. Each match still joins
	// keypoint i to keypoint i, while inliers records the match's new position.
	std::shuffle(order.begin(), order.end(), rng);
	for (int i : order)
	{
		if (isInlier[static_cast<size_t>(i)])
			s.inliers.insert(static_cast<int>(s.matches.size()));
		s.matches.push_back(FeatureMatch{i, i, 1.0});
	}
	return s;
}

/// (inliers kept / inliers, outliers kept / outliers)
std::pair<double, double> keptFractions(const SyntheticMatches& s, const std::vector<FeatureMatch>& kept)
{
	// Pruners return matches, not positions, so inlier positions are turned back into source
	// keypoint indices; a kept match counts as an inlier when its source keypoint is one.
	std::set<int> inlierKeypoints;
	for (int i : s.inliers)
		inlierKeypoints.insert(s.matches[static_cast<size_t>(i)].sourceIndex);
	double in = 0, out = 0;
	for (const FeatureMatch& m : kept)
		(inlierKeypoints.count(m.sourceIndex) ? in : out) += 1;
	const double outliers = static_cast<double>(s.matches.size() - s.inliers.size());
	// The outlier fraction is 0 when there are no outliers, which avoids dividing by zero.
	return {in / static_cast<double>(s.inliers.size()), outliers > 0 ? out / outliers : 0.0};
}

}    // namespace

TEST(Pruners, ModelPrunersSeparateInliersFromOutliers)
{
	// 400 inliers under the test homography and 200 random pairs in a 640 x 480 frame.
	const SyntheticMatches s = syntheticMatches(Testing::testHomography(640, 480), 640, 480, 400, 200);
	HomographyMatchPruner homography;
	FundamentalMatrixMatchPruner fundamental;
	AutomaticMatchPruner automatic;
	// All three pruners see the same matches through the base interface; the trace names the one
	// that failed.
	for (const FeatureMatchPruner* pruner : std::initializer_list<const FeatureMatchPruner*>{&homography, &fundamental, &automatic})
	{
		SCOPED_TRACE(pruner->name());
		const auto [inliers, outliers] = keptFractions(s, pruner->prune(s.source, s.target, s.matches, {640, 480}, {640, 480}));
		EXPECT_GT(inliers, 0.95);
		// an epipolar constraint lets random pairs near their line pass
		EXPECT_LT(outliers, pruner == &fundamental ? 0.1 : 0.02);
	}
}

TEST(Pruners, ModelPrunersKeepNothingWhenNoModelCanBeEstimated)
{
	// Three pairs are fewer than the four correspondences a homography needs; the seven-pair set
	// is the one the fundamental pruner must reject.
	const SyntheticMatches few = syntheticMatches(Eigen::Matrix3d::Identity(), 100, 100, 3, 0);
	const SyntheticMatches seven = syntheticMatches(Eigen::Matrix3d::Identity(), 100, 100, 7, 0);
	HomographyMatchPruner homography;
	FundamentalMatrixMatchPruner fundamental;
	AutomaticMatchPruner automatic;
	EXPECT_TRUE(homography.prune(few.source, few.target, few.matches, {100, 100}, {100, 100}).empty());
	EXPECT_TRUE(fundamental.prune(seven.source, seven.target, seven.matches, {100, 100}, {100, 100}).empty());
	EXPECT_TRUE(automatic.prune(few.source, few.target, few.matches, {100, 100}, {100, 100}).empty());
	// With seven pairs the automatic pruner keeps all of them, while the fundamental pruner alone
	// keeps none.
	EXPECT_EQ(automatic.prune(seven.source, seven.target, seven.matches, {100, 100}, {100, 100}).size(), 7u);
	EXPECT_TRUE(homography.prune({}, {}, {}, {100, 100}, {100, 100}).empty());

	// every point the same: degenerate
	SyntheticMatches same = syntheticMatches(Eigen::Matrix3d::Identity(), 100, 100, 20, 0);
	// Every source collapses onto (5, 5), so no model can be fitted.
	for (Keypoint& k : same.source)
		k.location = Eigen::Vector2d(5, 5);
	EXPECT_TRUE(homography.prune(same.source, same.target, same.matches, {100, 100}, {100, 100}).empty());
	EXPECT_TRUE(fundamental.prune(same.source, same.target, same.matches, {100, 100}, {100, 100}).empty());

	// No error can fall below a negative threshold, and comparisons with NaN are false, so both
	// settings keep nothing.
	homography.p_inlierThreshold = -1.0;
	const SyntheticMatches s = syntheticMatches(Eigen::Matrix3d::Identity(), 100, 100, 50, 0);
	EXPECT_TRUE(homography.prune(s.source, s.target, s.matches, {100, 100}, {100, 100}).empty());
	homography.p_inlierThreshold = std::numeric_limits<double>::quiet_NaN();
	EXPECT_TRUE(homography.prune(s.source, s.target, s.matches, {100, 100}, {100, 100}).empty());
}

TEST(Pruners, MatchesOutsideTheKeypointListsAreRefused)
{
	const SyntheticMatches s = syntheticMatches(Eigen::Matrix3d::Identity(), 100, 100, 20, 0);
	std::vector<FeatureMatch> bad = s.matches;
	// A target index equal to the list size is one past the end and must be refused rather than
	// read.
	bad.push_back(FeatureMatch{0, static_cast<int>(s.target.size()), 1.0});
	HomographyMatchPruner homography;
	GMSPruner gms;
	EXPECT_THROW(homography.prune(s.source, s.target, bad, {100, 100}, {100, 100}), std::invalid_argument);
	EXPECT_THROW(gms.prune(s.source, s.target, bad, {100, 100}, {100, 100}), std::invalid_argument);
	// A negative source index must be refused too.
	bad.back() = FeatureMatch{-1, 0, 1.0};
	EXPECT_THROW(gms.prune(s.source, s.target, bad, {100, 100}, {100, 100}), std::invalid_argument);
}

TEST(Pruners, MatchScoreKeepsTheBestAndClampsNegativeCounts)
{
	// Lower scores rank first here: the three kept are the 1.0, 1.0 and 3.0 entries, that is
	// sources 1, 3 and 4.
	const std::vector<FeatureMatch> matches{{0, 0, 5.0}, {1, 1, 1.0}, {2, 2, 9.0}, {3, 3, 1.0}, {4, 4, 3.0}};
	MatchScorePruner pruner;
	pruner.p_useMaxNumber = true;
	pruner.p_maxNumber = 3;
	pruner.p_useScoreThreshold = false;
	auto kept = pruner.prune({}, {}, matches, {1, 1}, {1, 1});
	ASSERT_EQ(kept.size(), 3u);
	EXPECT_EQ(kept[0].sourceIndex, 1);    // ties keep their order
	EXPECT_EQ(kept[1].sourceIndex, 3);
	EXPECT_EQ(kept[2].sourceIndex, 4);

	pruner.p_useMaxNumber = false;
	pruner.p_useScoreThreshold = true;
	pruner.p_scoreThreshold = 4.0;
	// With threshold 4.0, scores 5 and 9 drop out, and the survivors stay in input order.
	kept = pruner.prune({}, {}, matches, {1, 1}, {1, 1});
	ASSERT_EQ(kept.size(), 3u);
	EXPECT_EQ(kept[0].sourceIndex, 1);    // input order without the count limit
	EXPECT_EQ(kept[2].sourceIndex, 4);

	pruner.p_useMaxNumber = true;
	// A count of zero or less, down to the smallest int, keeps nothing.
	for (int n : {-5, 0, std::numeric_limits<int>::min()})
	{
		pruner.p_maxNumber = n;
		EXPECT_TRUE(pruner.prune({}, {}, matches, {1, 1}, {1, 1}).empty());
	}
	// The largest int keeps all five without the limit causing trouble.
	pruner.p_maxNumber = std::numeric_limits<int>::max();
	pruner.p_useScoreThreshold = false;
	EXPECT_EQ(pruner.prune({}, {}, matches, {1, 1}, {1, 1}).size(), 5u);
}

TEST(Pruners, GmsKeepsInliersAndDropsInjectedOutliers)
{
	// Dense data, 4000 inliers against 1000 outliers, since GMS judges each match by the matches
	// around it.
	const SyntheticMatches s = syntheticMatches(Testing::testHomography(640, 480), 640, 480, 4000, 1000);
	GMSPruner gms;
	const auto [inliers, outliers] = keptFractions(s, gms.prune(s.source, s.target, s.matches, {640, 480}, {640, 480}));
	EXPECT_GT(inliers, 0.9);
	EXPECT_LT(outliers, 0.05);
}

TEST(Pruners, GmsNeedsRotationPatternsForARotatedView)
{
	// a quarter turn about the centre of a square image
	Eigen::Matrix3d quarter;
	// x' = 480 - y and y' = x, so the centre (240, 240) stays fixed.
	quarter << 0, -1, 480, 1, 0, 0, 0, 0, 1;
	const SyntheticMatches s = syntheticMatches(quarter, 480, 480, 4000, 500);
	GMSPruner gms;
	// Scale patterns are off in both runs, so only the rotation setting differs between them.
	gms.p_considerScale = false;
	const double withRotation = keptFractions(s, gms.prune(s.source, s.target, s.matches, {480, 480}, {480, 480})).first;
	gms.p_considerRotation = false;
	const double withoutRotation = keptFractions(s, gms.prune(s.source, s.target, s.matches, {480, 480}, {480, 480})).first;
	EXPECT_GT(withRotation, 0.9);
	EXPECT_LT(withoutRotation, withRotation);
}

TEST(Pruners, GmsJudgesBothImageBordersAlike)
{
	// 400 x 400 pixels: 20 x 20 cells of 20 pixels. A weak group of eight
	// matches that stay in place sits in the outer half of a border cell,
	// next to a cell of 100 matches that scatter over the target image. The
	// crowded neighbour lifts the threshold of every full cell around the
	// group, so only a half cell at the border could let it through; a
	// half-cell-shifted grid has no cells there, on either side.
	constexpr int kSize = 400, kWeak = 8, kScattered = 100;
	// Builds 108 matches. Eight weak ones lie at x 2 to 6.75 and map to themselves. The 100
	// scattered ones start at x 32 to about 37.5 and land on a 10 x 10 lattice spanning x 110 to
	// 290 and y 10 to 190. All sources share the band y 202 to about 207. mirrored flips x so the
	// same layout sits against the right border.
	auto scene = [&](bool mirrored) {
		auto x = [&](double v) { return mirrored ? kSize - v : v; };
		SyntheticMatches s;
		for (int i = 0; i < kWeak + kScattered; ++i)
		{
			Keypoint a, b;
			const double y = 202 + 6.0 * (i % 7) / 7;
			if (i < kWeak)
			{
				a.location = Eigen::Vector2d(x(2 + 6.0 * i / kWeak), y);
				b.location = a.location;
			}
			else
			{
				const int k = i - kWeak;
				a.location = Eigen::Vector2d(x(32 + 6.0 * (k % 11) / 11), y);
				b.location = Eigen::Vector2d(x(110 + 20 * (k % 10)), 10 + 20 * (k / 10));
			}
			s.source.push_back(a);
			s.target.push_back(b);
			s.matches.push_back(FeatureMatch{i, i, 1.0});
		}
		return s;
	};
	GMSPruner gms;
	gms.p_considerRotation = false;
	gms.p_considerScale = false;
	auto weakKept = [&](bool mirrored) {
		const SyntheticMatches s = scene(mirrored);
		const auto kept = gms.prune(s.source, s.target, s.matches, {kSize, kSize}, {kSize, kSize});
		// Counts only the kept weak matches, which are the first kWeak source indices.
		return std::count_if(kept.begin(), kept.end(), [](const FeatureMatch& m) { return m.sourceIndex < kWeak; });
	};
	// Both borders must give the same count, and that count is zero.
	EXPECT_EQ(weakKept(false), weakKept(true));
	EXPECT_EQ(weakKept(false), 0);
}

TEST(Pruners, GmsWithoutUsableImageSizesReturnsTheMatchesUnchanged)
{
	const SyntheticMatches s = syntheticMatches(Eigen::Matrix3d::Identity(), 100, 100, 10, 10);
	GMSPruner gms;
	// A zero or negative dimension leaves GMS no usable grid, so all 20 matches come back.
	for (const Eigen::Vector2i& size : {Eigen::Vector2i(0, 100), Eigen::Vector2i(100, -1)})
	{
		const auto kept = gms.prune(s.source, s.target, s.matches, size, {100, 100});
		EXPECT_EQ(kept.size(), s.matches.size());
	}
	gms.p_thresholdFactor = 0;
	// A threshold factor of 0 still keeps matches, and empty input gives empty output.
	EXPECT_FALSE(gms.prune(s.source, s.target, s.matches, {100, 100}, {100, 100}).empty());
	EXPECT_TRUE(gms.prune(s.source, s.target, {}, {100, 100}, {100, 100}).empty());
}

TEST(Pruners, IdentityReturnsACopy)
{
	// Returns the input entries in their order, with their scores, even for zero-sized images.
	IdentityMatchPruner identity;
	const std::vector<FeatureMatch> matches{{2, 1, 0.5}, {0, 0, 0.1}, {1, 2, 0.9}};
	const auto kept = identity.prune({}, {}, matches, {0, 0}, {0, 0});
	ASSERT_EQ(kept.size(), 3u);
	EXPECT_EQ(kept[0].sourceIndex, 2);
	EXPECT_EQ(kept[2].score, 0.9);
	EXPECT_TRUE(identity.prune({}, {}, {}, {0, 0}, {0, 0}).empty());
}
