/*
 * Tests the ORB, SIFT, Shi-Tomasi and RIDE detectors and the NMS and identity samplers on one
 * shared 480x360 textured scene. The tests cover keypoint counts against their limits, descriptor
 * type and length, the adaptive threshold, refusal of impossible settings, capped counts, and tiny
 * and flat images. Detectors read an 8-bit grey view of an image, and samplers take and return
 * keypoint vectors. Each test sets up fresh objects through their p_ parameters before calling
 * detect or sample.
 */
#include "features/SyntheticScene.h"

#include <kestrava/algorithms/features/FeatureDetector.h>
#include <kestrava/algorithms/features/FeatureSampler.h>
#include <kestrava/core/Exceptions.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Kestrava;
using Testing::GreyImage;

namespace {

GreyImageView view(const GreyImage& g)
{
	// Rows are packed, so the stride equals the width in pixels. The view points into g's pixels,
	// so g must outlive it.
	return GreyImageView{g.pixels.data(), g.width, g.height, static_cast<size_t>(g.width)};
}

const GreyImage& scene()
{
	// The scene is built once, on first use, and shared by all tests. A test that alters it works
	// on a copy.
	static const GreyImage image = Testing::texturedImage(480, 360);
	return image;
}

// Checks that every keypoint lies inside the image, has a scale of at least 1 and carries a
// descriptor of the given element type and count. An ASSERT failure returns only from this helper.
void expectWellFormed(const std::vector<Keypoint>& keypoints, const GreyImage& image, ByteBuffer::ElementType type, size_t length)
{
	for (const Keypoint& k : keypoints)
	{
		EXPECT_GE(k.location.x(), 0);
		EXPECT_GE(k.location.y(), 0);
		EXPECT_LT(k.location.x(), image.width);
		EXPECT_LT(k.location.y(), image.height);
		EXPECT_GE(k.scale, 1);
		ASSERT_EQ(k.descriptor.elementType(), type);
		ASSERT_EQ(k.descriptor.elementCount(), length);
	}
}

size_t filledCells(const std::vector<Keypoint>& keypoints, int cell, const GreyImage& image)
{
	// Rounds up so that partial cells at the right and bottom edges count. For 480x360 and cell
	// 60, that gives 8 by 6 cells.
	const int cols = (image.width + cell - 1) / cell, rows = (image.height + cell - 1) / cell;
	std::vector<char> filled(static_cast<size_t>(cols * rows), 0);
	for (const Keypoint& k : keypoints)
		filled[static_cast<size_t>(static_cast<int>(k.location.y()) / cell * cols + static_cast<int>(k.location.x()) / cell)] = 1;
	return static_cast<size_t>(std::count(filled.begin(), filled.end(), 1));
}

}    // namespace

TEST(FeatureDetectors, OrbFindsAtMostMaxFeaturesWithBinaryDescriptors)
{
	ORBFeatureDetector orb;
	orb.p_maxFeatures = 300;
	const auto keypoints = orb.detect(view(scene()));
	EXPECT_GT(keypoints.size(), 200u);
	EXPECT_LE(keypoints.size(), 300u);
	// ORB descriptors are 32 elements of type UInt8.
	expectWellFormed(keypoints, scene(), ByteBuffer::UInt8, 32);
	for (const Keypoint& k : keypoints)
		EXPECT_GE(k.angle, 0.0);
}

TEST(FeatureDetectors, SiftGivesFloatDescriptorsAndHonoursTheLimit)
{
	SIFTFeatureDetector sift;
	sift.p_numFeatures = 150;
	const auto keypoints = sift.detect(view(scene()));
	EXPECT_GT(keypoints.size(), 100u);
	EXPECT_LE(keypoints.size(), 160u);    // SIFT keeps ties at the cut
	expectWellFormed(keypoints, scene(), ByteBuffer::Float32, 128);
}

TEST(FeatureDetectors, ShiTomasiKeepsKeypointsAndDescriptorsAligned)
{
	ShiTomasiFeatureDetector detector;
	detector.p_numFeatures = 200;
	const auto keypoints = detector.detect(view(scene()));
	EXPECT_GT(keypoints.size(), 100u);
	EXPECT_LE(keypoints.size(), 200u);
	expectWellFormed(keypoints, scene(), ByteBuffer::UInt8, 32);
	for (const Keypoint& k : keypoints)
	{
		// Shi-Tomasi keypoints are expected to have angle -1, scale 1 and a positive response.
		EXPECT_EQ(k.angle, -1.0);
		EXPECT_EQ(k.scale, 1);
		EXPECT_GT(k.response, 0.0);
	}
}

TEST(FeatureDetectors, AdaptiveThresholdFillsMoreCellsOfAWeaklyTexturedImage)
{
	// strong texture on the left, faint texture on the right
	GreyImage image = scene();
	for (int y = 0; y < image.height; ++y)
		for (int x = image.width / 2; x < image.width; ++x)
		{
			uint8_t& p = image.pixels[static_cast<size_t>(y * image.width + x)];
			// Maps each pixel of the right half to 120 plus a sixteenth of its offset from 128. A
			// 0 becomes 112 and a 255 becomes 127, so that half keeps about 15 grey levels.
			p = static_cast<uint8_t>(120 + (p - 128) / 16);
		}
	ORBFeatureDetector fixed;
	fixed.p_maxFeatures = 200;
	fixed.p_fastThreshold = 40;
	// The adaptive detector is copied from the fixed one, so both keep the 200-feature limit and
	// the threshold of 40. They differ only in the adaptive settings that follow.
	ORBFeatureDetector adaptive(fixed);
	adaptive.p_adaptThreshold = true;
	adaptive.p_cellSize = 60;
	adaptive.p_minimumThreshold = 2.0;
	adaptive.p_thresholdStep = 4.0;

	const auto few = fixed.detect(view(image));
	const auto more = adaptive.detect(view(image));
	// Counts the 60-pixel cells holding at least one keypoint. The adaptive detector must reach
	// more cells than the fixed one on this half-faint image.
	EXPECT_GT(filledCells(more, 60, image), filledCells(few, 60, image));
	expectWellFormed(more, image, ByteBuffer::UInt8, 32);
}

TEST(FeatureDetectors, AdaptiveLoopEndsForUnusableStepsAndCells)
{
	struct Case
	{
		double step;
		int cell;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// The cases are steps that are zero, negative, NaN or tiny, and cells of zero, negative or one
	// pixel. For each, detect must still return and find keypoints.
	for (const Case& c : {Case{0.0, 50}, Case{-5.0, 50}, Case{nan, 50}, Case{5.0, 0}, Case{5.0, -1}, Case{1e-300, 1}})
	{
		SCOPED_TRACE(testing::Message() << "step " << c.step << " cell " << c.cell);
		SIFTFeatureDetector sift;
		sift.p_adaptThreshold = true;
		sift.p_thresholdStep = c.step;
		sift.p_cellSize = c.cell;
		sift.p_numFeatures = 50;
		const auto keypoints = sift.detect(view(scene()));
		EXPECT_FALSE(keypoints.empty());
	}
}

TEST(FeatureDetectors, ImpossibleSettingsAreRefusedBeforeOpenCVRuns)
{
	// Each change is made on a fresh detector, and detect must throw invalid_argument for it.
	auto refusesOrb = [](auto change) {
		ORBFeatureDetector orb;
		change(orb);
		EXPECT_THROW(orb.detect(view(scene())), std::invalid_argument);
	};
	refusesOrb([](ORBFeatureDetector& d) { d.p_numLevels = 0; });
	refusesOrb([](ORBFeatureDetector& d) { d.p_numLevels = 1000000000; });
	refusesOrb([](ORBFeatureDetector& d) { d.p_scaleFactor = 0.5; });
	refusesOrb([](ORBFeatureDetector& d) { d.p_scaleFactor = std::numeric_limits<double>::quiet_NaN(); });
	refusesOrb([](ORBFeatureDetector& d) { d.p_wtaK = 5; });
	refusesOrb([](ORBFeatureDetector& d) { d.p_patchSize = 1; });
	refusesOrb([](ORBFeatureDetector& d) { d.p_edgeThreshold = -3; });
	refusesOrb([](ORBFeatureDetector& d) { d.p_edgeThreshold = 1 << 30; });
	refusesOrb([](ORBFeatureDetector& d) { d.p_maxFeatures = -1; });
	refusesOrb([](ORBFeatureDetector& d) { d.p_scoreType = 7; });
	refusesOrb([](ORBFeatureDetector& d) { d.p_firstLevel = 60; d.p_numLevels = 64; });

	auto refusesSift = [](auto change) {
		SIFTFeatureDetector sift;
		change(sift);
		EXPECT_THROW(sift.detect(view(scene())), std::invalid_argument);
	};
	refusesSift([](SIFTFeatureDetector& d) { d.p_numOctaveLayers = 0; });
	refusesSift([](SIFTFeatureDetector& d) { d.p_sigma = -1.0; });
	refusesSift([](SIFTFeatureDetector& d) { d.p_sigma = 1e9; });
	refusesSift([](SIFTFeatureDetector& d) { d.p_numFeatures = -4; });

	auto refusesShiTomasi = [](auto change) {
		ShiTomasiFeatureDetector st;
		change(st);
		EXPECT_THROW(st.detect(view(scene())), std::invalid_argument);
	};
	refusesShiTomasi([](ShiTomasiFeatureDetector& d) { d.p_blockSize = 0; });
	refusesShiTomasi([](ShiTomasiFeatureDetector& d) { d.p_gradientSize = 4; });
	refusesShiTomasi([](ShiTomasiFeatureDetector& d) { d.p_qualityLevel = 0.0; });
	refusesShiTomasi([](ShiTomasiFeatureDetector& d) { d.p_minDistance = std::numeric_limits<double>::infinity(); });
}

TEST(FeatureDetectors, HugeFeatureCountsAreCapped)
{
	ORBFeatureDetector orb;
	// The largest int is accepted rather than refused, and detection still finds more than 500
	// keypoints.
	orb.p_maxFeatures = std::numeric_limits<int>::max();
	const auto keypoints = orb.detect(view(scene()));
	EXPECT_GT(keypoints.size(), 500u);
}

TEST(FeatureDetectors, RideRefusesToRunWithoutItsModel)
{
	RIDEFeatureDetector ride;
	EXPECT_EQ(ride.name(), "RIDE");
	EXPECT_THROW(ride.detect(view(scene())), PySDKDevTools::IncompatibleError);
}

TEST(FeatureDetectors, CopiesOwnTheirParameters)
{
	// bindings copy and move detectors; the copy's parameters must belong to it
	auto original = std::make_unique<ORBFeatureDetector>();
	original->p_maxFeatures = 123;
	ORBFeatureDetector copy(*original);
	original.reset();
	EXPECT_EQ(copy.p_maxFeatures.value(), 123);
	// The copy's parameter names the copy as its parent, and its list holds all 13 parameters. Its
	// configuration therefore shows the copied 123 and the default minimum threshold of 5.
	EXPECT_EQ(copy.p_maxFeatures.parent(), &copy);
	EXPECT_EQ(copy.parameters().size(), 13u);
	Properties p;
	copy.configuration(&p);
	EXPECT_EQ(p.paramOr<int>("Max features", 0), 123);
	EXPECT_EQ(p.paramOr<double>("Minimum threshold", 0), 5.0);
}

// ---------------------------------------------------------------- samplers

namespace {
// Only location and response are set, the two values the sampler tests compare.
Keypoint at(double x, double y, double response)
{
	Keypoint k;
	k.location = Eigen::Vector2d(x, y);
	k.response = response;
	return k;
}
}    // namespace

TEST(FeatureSamplers, NmsKeepsTheStrongestOfEveryClosePair)
{
	NMSSampler nms;
	nms.p_radius = 5.0;
	// With radius 5, the 0.2 and 0.9 keypoints are 3 apart and the 0.5 and 0.1 keypoints about
	// 4.24 apart. The 0.3 at (100, 100) has no neighbour within reach.
	const std::vector<Keypoint> input{at(10, 10, 0.2), at(13, 10, 0.9), at(40, 40, 0.5), at(43, 43, 0.1), at(100, 100, 0.3)};
	const auto kept = nms.sample(input);
	ASSERT_EQ(kept.size(), 3u);
	EXPECT_EQ(kept[0].response, 0.9);    // beat the 0.2 at distance 3
	EXPECT_EQ(kept[1].response, 0.5);    // beat the 0.1 at distance 4.2
	EXPECT_EQ(kept[2].response, 0.3);
}

TEST(FeatureSamplers, NmsChainKeepsSuppressedNeighboursOutOfTheDecision)
{
	// a is strongest; b lies close to a and is removed; c lies close to b but
	// not to a: it stays, because only kept keypoints suppress.
	NMSSampler nms;
	nms.p_radius = 4.0;
	const auto kept = nms.sample({at(0, 0, 1.0), at(3, 0, 0.8), at(6, 0, 0.5)});
	ASSERT_EQ(kept.size(), 2u);
	EXPECT_EQ(kept[0].location.x(), 0.0);
	EXPECT_EQ(kept[1].location.x(), 6.0);
}

TEST(FeatureSamplers, NmsWithoutUsableRadiusKeepsEverything)
{
	// A radius of zero, below zero or NaN keeps everything, even two keypoints at the same place.
	for (double radius : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()})
	{
		NMSSampler nms;
		nms.p_radius = radius;
		EXPECT_EQ(nms.sample({at(0, 0, 1), at(0, 0, 2), at(1, 0, 3)}).size(), 3u);
	}
	NMSSampler tiny;
	tiny.p_radius = 1e-300;
	// A radius of 1e-300 is smaller than every distance here, the least being 1e-3, so no keypoint
	// suppresses another.
	EXPECT_EQ(tiny.sample({at(1e6, 1e6, 1), at(0, 0, 2), at(1e-3, 0, 3)}).size(), 3u);
}

TEST(FeatureSamplers, IdentityKeepsTheInputAsItIs)
{
	IdentitySampler identity;
	const std::vector<Keypoint> input{at(3, 3, 0.1), at(3, 3, 0.9)};
	// Both keypoints at the same place are kept, in their input order, so the weaker 0.1 stays
	// first.
	const auto out = identity.sample(input);
	ASSERT_EQ(out.size(), 2u);
	EXPECT_EQ(out[0].response, 0.1);
	EXPECT_EQ(identity.name(), "None");
}

TEST(FeatureDetectors, ShiTomasiTakesAnyMinimumDistance)
{
	// a distance beyond the image diagonal keeps the single strongest corner
	ShiTomasiFeatureDetector shiTomasi;
	// Each distance, up to 1e300, must be accepted. Every one lies beyond the 600-pixel diagonal
	// of the 480x360 scene, so exactly one corner survives.
	for (double distance : {1.0e4, 3.0e9, 1.0e300})
	{
		shiTomasi.p_minDistance = distance;
		EXPECT_EQ(shiTomasi.detect(view(scene())).size(), 1u) << distance;
	}
}

TEST(FeatureDetectors, SiftTakesAnyFiniteContrastThreshold)
{
	SIFTFeatureDetector sift;
	sift.p_contrastThreshold = 1.0e300;
	// A contrast threshold of 1e300 lets no keypoint through.
	EXPECT_TRUE(sift.detect(view(scene())).empty());
	sift.p_contrastThreshold = -1.0e300;
	// With p_numFeatures at 0, thresholds of -1e300 and -1 must give the same count.
	sift.p_numFeatures = 0;
	const size_t all = sift.detect(view(scene())).size();
	sift.p_contrastThreshold = -1.0;
	EXPECT_EQ(sift.detect(view(scene())).size(), all);
}

TEST(FeatureDetectors, TinyAndFlatImagesGiveFewOrNoKeypoints)
{
	const GreyImage tiny = Testing::texturedImage(16, 12);
	const GreyImage twoByTwo = Testing::texturedImage(2, 2);
	GreyImage flat = Testing::texturedImage(200, 100);
	std::fill(flat.pixels.begin(), flat.pixels.end(), uint8_t(90));
	ORBFeatureDetector orb, adaptiveOrb;
	SIFTFeatureDetector sift, adaptiveSift;
	adaptiveOrb.p_adaptThreshold = true;
	adaptiveSift.p_adaptThreshold = true;
	ShiTomasiFeatureDetector shiTomasi;
	// Every detector runs on a 16x12 image, a 2x2 image and a flat 200x100 image of grey 90. None
	// may throw, and the flat image must give no keypoints.
	for (const GreyImage* image : std::initializer_list<const GreyImage*>{&tiny, &twoByTwo, &flat})
	{
		for (const FeatureDetector* detector :
			 std::initializer_list<const FeatureDetector*>{&orb, &sift, &shiTomasi, &adaptiveOrb, &adaptiveSift})
		{
			SCOPED_TRACE(detector->name() + " on " + std::to_string(image->width) + "x" + std::to_string(image->height));
			std::vector<Keypoint> keypoints;
			EXPECT_NO_THROW(keypoints = detector->detect(view(*image)));
			if (image == &flat)
			{
				EXPECT_TRUE(keypoints.empty());
			}
		}
	}
	// An empty view is refused with invalid_argument rather than giving an empty result.
	EXPECT_THROW(orb.detect(GreyImageView{}), std::invalid_argument);
}
