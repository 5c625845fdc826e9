/*
 * Tests FeatureDetectionAlgorithm end to end on synthetic textured images. The tests cover which
 * inputs createCompatible accepts, how configuration writes a block for each named detector,
 * sampler, matcher and pruner, and how configure builds those objects. They also cover what
 * compute produces for good, unusual and broken input: one keypoint list per image and a status,
 * with the lists cleared on failure. The helpers build image sets from Testing::texturedImage,
 * either as grey 8-bit images or converted to other pixel types and channel counts.
 */
#include "features/SyntheticScene.h"

#include <kestrava/algorithms/features/FeatureDetectionAlgorithm.h>
#include <kestrava/core/Exceptions.h>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using namespace Kestrava;

namespace {

std::unique_ptr<SharedImageSet> textureSet(int count, int width = 320, int height = 240)
{
	auto set = std::make_unique<SharedImageSet>();
	for (int i = 0; i < count; ++i)
		set->add(Testing::toSharedImage(Testing::texturedImage(width, height, 20 + static_cast<unsigned>(i))));
	return set;
}

/// The grey texture in another pixel layout: `channels` equal channels of
/// `type`, scaled by `scale`.
std::shared_ptr<SharedImage> convertedImage(PixelType type, int channels, double scale)
{
	const Testing::GreyImage g = Testing::texturedImage(320, 240, 3);
	// The image is one slice (depth 1) of the grey image's size. Channels are interleaved, so
	// pixel i, channel c sits at index i * channels + c.
	auto image = std::make_shared<Image>(type, g.width, g.height, 1, channels);
	for (size_t i = 0; i < g.pixels.size(); ++i)
		for (int c = 0; c < channels; ++c)
		{
			const double v = g.pixels[i] * scale;
			const size_t at = i * static_cast<size_t>(channels) + static_cast<size_t>(c);
			switch (type)
			{
				case PixelType::UByte: static_cast<uint8_t*>(image->data())[at] = static_cast<uint8_t>(v); break;
				case PixelType::UShort: static_cast<uint16_t*>(image->data())[at] = static_cast<uint16_t>(v); break;
				// Short values are shifted down by 1000. With scale 10, a grey value of 50 becomes
				// -500 and 255 becomes 1550, so the image holds negative values.
				case PixelType::Short: static_cast<int16_t*>(image->data())[at] = static_cast<int16_t>(v - 1000); break;
				case PixelType::Float: static_cast<float*>(image->data())[at] = static_cast<float>(v); break;
				default: break;
			}
		}
	return std::make_shared<SharedImage>(image);
}

}    // namespace

TEST(FeatureDetectionAlgorithm, AcceptsExactlyOneSetOfUsable2DImages)
{
	auto good = textureSet(2);
	SharedImageSet empty;
	SharedImageSet volume;
	volume.add(std::make_shared<SharedImage>(std::make_shared<Image>(PixelType::UByte, 8, 8, 2, 1)));
	SharedImageSet twoChannels;
	twoChannels.add(std::make_shared<SharedImage>(std::make_shared<Image>(PixelType::UByte, 8, 8, 1, 2)));
	SharedImageSet doubles;
	doubles.add(std::make_shared<SharedImage>(std::make_shared<Image>(PixelType::Double, 8, 8, 1, 1)));
	SharedImageSet withHole;
	withHole.add(nullptr);

	// Accepted: exactly one image set whose images are single-slice, single-channel and of a
	// supported pixel type, and an empty set counts. Refused: no input, a null input, two inputs,
	// a volume, two channels, Double pixels and a null image.
	EXPECT_TRUE(FeatureDetectionAlgorithm::createCompatible(DataList{good.get()}, nullptr));
	EXPECT_TRUE(FeatureDetectionAlgorithm::createCompatible(DataList{&empty}, nullptr));
	EXPECT_FALSE(FeatureDetectionAlgorithm::createCompatible(DataList{}, nullptr));
	EXPECT_FALSE(FeatureDetectionAlgorithm::createCompatible(DataList{nullptr}, nullptr));
	EXPECT_FALSE(FeatureDetectionAlgorithm::createCompatible(DataList{good.get(), good.get()}, nullptr));
	for (SharedImageSet* bad : {&volume, &twoChannels, &doubles, &withHole})
		EXPECT_FALSE(FeatureDetectionAlgorithm::createCompatible(DataList{bad}, nullptr));

	Algorithm* created = nullptr;
	// Given an output pointer, createCompatible also creates the algorithm. The caller owns it,
	// here through unique_ptr.
	ASSERT_TRUE(FeatureDetectionAlgorithm::createCompatible(DataList{good.get()}, &created));
	std::unique_ptr<Algorithm> owned(created);
	ASSERT_NE(dynamic_cast<FeatureDetectionAlgorithm*>(created), nullptr);
	EXPECT_EQ(static_cast<FeatureDetectionAlgorithm*>(created)->images(), good.get());
}

TEST(FeatureDetectionAlgorithm, ConfigurationHoldsABlockPerNamedObject)
{
	auto set = textureSet(1);
	FeatureDetectionAlgorithm algorithm(set.get());
	Properties p;
	algorithm.configuration(&p);
	// By default the detector is ORB and the sampler and pruner are "None". No block is written
	// for a sampler or pruner while it is None, but the matcher block is present here.
	EXPECT_EQ(p.paramOr<std::string>("Detector", ""), "ORB");
	EXPECT_EQ(p.paramOr<std::string>("Sampler", ""), "None");
	EXPECT_EQ(p.paramOr<std::string>("Pruner", ""), "None");
	ASSERT_NE(p.subProperties("ORB Detector Parameters"), nullptr);
	EXPECT_EQ(p.subProperties("ORB Detector Parameters")->paramOr<int>("Max features", 0), 500);
	EXPECT_NE(p.subProperties("Matcher Parameters"), nullptr);
	EXPECT_EQ(p.subProperties("Sampler Parameters"), nullptr);
	EXPECT_EQ(p.subProperties("Pruner Parameters"), nullptr);

	// the blocks follow the type names just set
	algorithm.p_detectorType.setValue("SIFT");
	algorithm.p_samplerType.setValue("Non Maximum Suppression");
	algorithm.p_matcherType.setValue("Grid-based");
	algorithm.p_prunerType.setValue("Grid-based Motion Statistics");
	Properties q;
	algorithm.configuration(&q);
	// The detector block's name carries the detector type, so the ORB block disappears once SIFT
	// is set. The other blocks keep fixed names and now show the new objects' defaults.
	EXPECT_NE(q.subProperties("SIFT Detector Parameters"), nullptr);
	EXPECT_EQ(q.subProperties("ORB Detector Parameters"), nullptr);
	EXPECT_EQ(q.subProperties("Sampler Parameters")->paramOr<double>("Radius", 0), 5.0);
	EXPECT_EQ(q.subProperties("Matcher Parameters")->paramOr<int>("Window size", 0), 20);
	EXPECT_EQ(q.subProperties("Pruner Parameters")->paramOr<int>("Threshold factor", 0), 6);
}

TEST(FeatureDetectionAlgorithm, ConfigureMakesAndConfiguresTheNamedObjects)
{
	auto set = textureSet(1);
	FeatureDetectionAlgorithm algorithm(set.get());
	Properties p;
	p.setParam<std::string>("Detector", "ShiTomasi");
	p.setParam<std::string>("Sampler", "Non Maximum Suppression");
	p.setParam<std::string>("Pruner", "Match score");
	p.addSubProperties("ShiTomasi Detector Parameters").setParam<int>("Max features", 77);
	p.addSubProperties("Sampler Parameters").setParam<double>("Radius", 2.5);
	p.addSubProperties("Pruner Parameters").setParam<int>("Max number of matches", -5);
	// Only the keys given change. The matcher type is not set, so it stays Brute Force, and the
	// pruner's -5 is passed on as it is.
	algorithm.configure(&p);

	auto* shiTomasi = dynamic_cast<ShiTomasiFeatureDetector*>(algorithm.detector());
	ASSERT_NE(shiTomasi, nullptr);
	EXPECT_EQ(shiTomasi->p_numFeatures.value(), 77);
	ASSERT_EQ(algorithm.sampler()->name(), "Non Maximum Suppression");
	EXPECT_EQ(static_cast<NMSSampler*>(algorithm.sampler())->p_radius.value(), 2.5);
	EXPECT_EQ(static_cast<MatchScorePruner*>(algorithm.pruner())->p_maxNumber.value(), -5);
	EXPECT_EQ(algorithm.matcher()->name(), "Brute Force");
}

TEST(FeatureDetectionAlgorithm, UnknownTypeNamesAreErrors)
{
	auto set = textureSet(1);
	for (const char* key : {"Detector", "Sampler", "Matcher", "Pruner"})
	{
		FeatureDetectionAlgorithm algorithm(set.get());
		Properties p;
		p.setParam<std::string>(key, "Nonexistent");
		// configure throws invalid_argument for an unknown name under any of the four keys. A
		// fresh algorithm is made for each key.
		EXPECT_THROW(algorithm.configure(&p), std::invalid_argument) << key;
	}
	FeatureDetectionAlgorithm algorithm(set.get());
	// Set directly on the parameter, an unknown name does not throw. compute instead reports
	// InvalidInput and leaves no detector.
	algorithm.p_detectorType.setValue("Nonexistent");
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	EXPECT_EQ(algorithm.detector(), nullptr);
}

TEST(FeatureDetectionAlgorithm, ComputeGivesOneSampledListPerImage)
{
	auto set = textureSet(3);
	FeatureDetectionAlgorithm algorithm(set.get());
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	ASSERT_EQ(algorithm.keypoints().size(), 3u);
	for (const auto& list : algorithm.keypoints())
		EXPECT_GT(list.size(), 100u);

	algorithm.p_samplerType.setValue("Non Maximum Suppression");
	// The cast works right after setValue, so setting the type creates the NMSSampler at once. A
	// radius of 20 then means no two kept keypoints lie closer than 20 pixels, which the loop
	// checks pair by pair.
	static_cast<NMSSampler*>(algorithm.sampler())->p_radius = 20.0;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	for (const auto& list : algorithm.keypoints())
		for (size_t i = 0; i < list.size(); ++i)
			for (size_t j = i + 1; j < list.size(); ++j)
				ASSERT_GE((list[i].location - list[j].location).norm(), 20.0);
}

TEST(FeatureDetectionAlgorithm, ReadsColourSixteenBitAndFloatImages)
{
	struct Case
	{
		PixelType type;
		int channels;
		double scale;
	};
	// Each case changes the pixel layout or range: colour with 3 or 4 channels, UShort scaled by
	// 200 (up to 51000), Short shifted into negative values, and Float scaled to 0..1. Every case
	// must still give more than 100 keypoints.
	for (const Case& c : {Case{PixelType::UByte, 3, 1.0}, Case{PixelType::UByte, 4, 1.0}, Case{PixelType::UShort, 1, 200.0},
						  Case{PixelType::Short, 3, 10.0}, Case{PixelType::Float, 1, 1.0 / 255.0}})
	{
		SharedImageSet set;
		set.add(convertedImage(c.type, c.channels, c.scale));
		FeatureDetectionAlgorithm algorithm(&set);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		EXPECT_GT(algorithm.keypoints()[0].size(), 100u);
	}
	// non-finite values do not poison the stretch to 8 bits
	SharedImageSet set;
	auto image = convertedImage(PixelType::Float, 1, 1.0 / 255.0);
	// The first two pixels become NaN and infinity.
	static_cast<float*>(image->img()->data())[0] = std::numeric_limits<float>::quiet_NaN();
	static_cast<float*>(image->img()->data())[1] = std::numeric_limits<float>::infinity();
	set.add(image);
	FeatureDetectionAlgorithm algorithm(&set);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_GT(algorithm.keypoints()[0].size(), 100u);
}

TEST(FeatureDetectionAlgorithm, FailuresGiveAStatusAndNoKeypoints)
{
	auto set = textureSet(2);
	FeatureDetectionAlgorithm algorithm(set.get());
	algorithm.compute();
	ASSERT_EQ(algorithm.keypoints().size(), 2u);

	// The detector refuses zero pyramid levels, so compute reports InvalidInput and clears the
	// keypoints left from the earlier successful run.
	static_cast<ORBFeatureDetector*>(algorithm.detector())->p_numLevels = 0;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(algorithm.keypoints().empty());

	// an image removed from the set after construction
	auto holes = textureSet(1);
	FeatureDetectionAlgorithm late(holes.get());
	// The null image is added after construction, and compute still notices it and fails. The set
	// is therefore read when compute runs.
	holes->add(nullptr);
	late.compute();
	EXPECT_EQ(late.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(late.keypoints().empty());

	// The constructor accepts a null set, and compute reports InvalidInput.
	FeatureDetectionAlgorithm none(nullptr);
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::InvalidInput);
}

TEST(FeatureDetectionAlgorithm, RideRaisesIncompatibleError)
{
	auto set = textureSet(1);
	FeatureDetectionAlgorithm algorithm(set.get());
	algorithm.p_detectorType.setValue("RIDE");
	// Unlike the failures above, selecting RIDE makes compute throw IncompatibleError instead of
	// setting a status.
	EXPECT_THROW(algorithm.compute(), PySDKDevTools::IncompatibleError);
}

TEST(FeatureDetectionAlgorithm, EmptySetComputesNothing)
{
	SharedImageSet empty;
	FeatureDetectionAlgorithm algorithm(&empty);
	algorithm.compute();
	// An empty set succeeds and gives no lists, which matches createCompatible accepting it.
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_TRUE(algorithm.keypoints().empty());
}
