// Stereo matching: disparities of a pair shifted by a known amount, the
// settings refused before anything is allocated, the learned methods, and the
// reconstruction algorithm's choice of method through its configuration.

#include "StereoRig.h"

#include <kestrava/algorithms/stereo/StereoReconstruction.h>
#include <kestrava/algorithms/stereo/StereoReconstructionAlgorithm.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/algorithms/imaging/ImageOpenCV.h>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <random>

using namespace Kestrava;
using namespace Kestrava::StereoTest;

namespace {
/// Smooth random texture; the right view sees every point `shift` pixels
/// further left (disparity `shift`).
std::pair<std::shared_ptr<Image>, std::shared_ptr<Image>> shiftedPair(int width, int height, int channels, int shift)
{
	// The texture is shift columns wider than the views. Left takes columns 0 to width-1 and right
	// takes shift onward, so right pixel x shows what left pixel x + shift shows.
	cv::Mat noise(height, width + shift, CV_8UC(channels));
	// A fixed seed makes every run see the same texture.
	cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
	// Blurring with sigma 1.2 (kernel size derived from sigma) gives the matchers smooth texture
	// to correlate.
	cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.2);
	auto left = std::make_shared<Image>(PixelType::UByte, width, height, 1, channels);
	auto right = std::make_shared<Image>(PixelType::UByte, width, height, 1, channels);
	noise(cv::Rect(0, 0, width, height)).copyTo(ImageOpenCV::view(*left));
	noise(cv::Rect(shift, 0, width, height)).copyTo(ImageOpenCV::view(*right));
	return {left, right};
}

/// The share of pixels right of the search range (and away from the border)
/// that found `expected`, to a tenth of a pixel.
double shareAt(const Image& disparity, double expected, int searchRange)
{
	const cv::Mat d = ImageOpenCV::view(disparity);
	int hits = 0, total = 0;
	// A 10-pixel border is skipped, as are the searchRange leftmost columns. For 160 by 120 with
	// range 64 that leaves columns 74 to 149 and rows 10 to 109, which is 7600 pixels.
	for (int y = 10; y < d.rows - 10; ++y)
		for (int x = searchRange + 10; x < d.cols - 10; ++x, ++total)
			hits += std::abs(d.at<float>(y, x) - expected) < 0.1;
	return double(hits) / total;
}
}    // namespace

class Matchers : public ::testing::TestWithParam<std::tuple<std::string, int>>
{
};

TEST_P(Matchers, FindAKnownShiftInGreyAndColourPairs)
{
	// Each parameter is a method name and a channel count, 1 for grey or 3 for colour.
	const auto [name, channels] = GetParam();
	const auto method = StereoReconstruction::create(name);
	ASSERT_TRUE(method);
	EXPECT_EQ(method->name(), name);
	// The views are 160 by 120, and the shift of 21 is the disparity every checked pixel should
	// find.
	const auto [left, right] = shiftedPair(160, 120, channels, 21);
	const auto disparity = method->computeDisparity(*left, *right);
	ASSERT_EQ(disparity->pixelType(), PixelType::Float);
	ASSERT_EQ(disparity->channels(), 1);
	// More than 95 percent of the checked pixels must be within 0.1 of 21.
	EXPECT_GT(shareAt(*disparity, 21.0, 64), 0.95);
	// the columns left of the search range find nothing: NaN, not a number
	EXPECT_TRUE(std::isnan(ImageOpenCV::view(*disparity).at<float>(60, 2)));
}

INSTANTIATE_TEST_SUITE_P(
	BlockAndSemiGlobal, Matchers,
	::testing::Combine(::testing::Values("Stereo Block Matching", "Stereo Semi Global Block Matching"),
					   ::testing::Values(1, 3)),
	[](const auto& info) {
		// Turns each parameter pair into a readable test name such as BMGrey or SGBMColour.
		return std::string(std::get<0>(info.param) == "Stereo Block Matching" ? "BM" : "SGBM") +
			   (std::get<1>(info.param) == 1 ? "Grey" : "Colour");
	});

TEST(StereoMatching, RefusesSettingsBeforeAllocatingForThem)
{
	// large enough that a refused setting would take gigabytes if it ran
	const auto [left, right] = shiftedPair(4096, 2160, 1, 8);
	using Change = std::function<void(StereoReconstruction&)>;
	// create returns the base type. These adapters cast it to the class the case's name selects,
	// so each case must pair a name with the matching adapter.
	const auto bm = [](std::function<void(StereoBlockMatchingReconstruction&)> f) {
		return Change([f](StereoReconstruction& m) { f(static_cast<StereoBlockMatchingReconstruction&>(m)); });
	};
	const auto sgbm = [](std::function<void(StereoSemiGlobalBlockMatchingReconstruction&)> f) {
		return Change([f](StereoReconstruction& m) { f(static_cast<StereoSemiGlobalBlockMatchingReconstruction&>(m)); });
	};
	// Each case is a method name, a change to its settings, and a word the refusal message must
	// contain.
	const std::vector<std::tuple<std::string, Change, std::string>> cases = {
		{"Stereo Block Matching", bm([](auto& m) { m.p_numDisparities = 4096; m.p_blockSize = 255; }), "working memory"},
		{"Stereo Block Matching", bm([](auto& m) { m.p_numDisparities = 4112; }), "number of disparities"},
		{"Stereo Block Matching", bm([](auto& m) { m.p_blockSize = 3; }), "block size"},
		{"Stereo Block Matching", bm([](auto& m) { m.p_preFilterSize = 4; }), "pre-filter size"},
		{"Stereo Block Matching", bm([](auto& m) { m.p_preFilterType = 2; }), "pre-filter type"},
		{"Stereo Block Matching", bm([](auto& m) { m.p_uniquenessRatio = 101; }), "uniqueness ratio"},
		{"Stereo Block Matching", bm([](auto& m) { m.p_textureThreshold = -1; }), "texture threshold"},
		{"Stereo Semi Global Block Matching", sgbm([](auto& m) { m.p_mode = 1; m.p_numDisparities = 4096; }),
		 "working memory"},
		{"Stereo Semi Global Block Matching", sgbm([](auto& m) { m.p_blockSize = 257; }), "block size"},
		{"Stereo Semi Global Block Matching", sgbm([](auto& m) { m.p_P2 = (1 << 20) + 1; }), "P2"},
		{"Stereo Semi Global Block Matching", sgbm([](auto& m) { m.p_speckleWindowSize = -1; }), "speckle window"},
		{"Stereo Semi Global Block Matching", sgbm([](auto& m) { m.p_minDisparity = -5000; }), "minimum disparity"},
	};
	for (const auto& [name, change, named] : cases)
	{
		auto method = StereoReconstruction::create(name);
		change(*method);
		// A call that returns is a failure. Only std::invalid_argument is caught, so any other
		// exception fails the test through gtest.
		try
		{
			method->computeDisparity(*left, *right);
			ADD_FAILURE() << name << ": refusal naming '" << named << "' expected";
		}
		catch (const std::invalid_argument& e)
		{
			EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
		}
	}
	// pairs that are not 8-bit grey or RGB, or not of one size
	const auto method = StereoReconstruction::create("Stereo Block Matching");
	const Image floats(PixelType::Float, 160, 120, 1, 1), smaller(PixelType::UByte, 150, 120, 1, 1);
	EXPECT_THROW(method->computeDisparity(floats, floats), std::invalid_argument);
	// The first image of a zero-shift pair is 160 by 120 grey, while the second is 150 wide.
	EXPECT_THROW(method->computeDisparity(*shiftedPair(160, 120, 1, 0).first, smaller), std::invalid_argument);
}

TEST(StereoMatching, LearnedMethodsNeedModelsThisBuildLacks)
{
	const auto [left, right] = shiftedPair(64, 48, 3, 4);
	// create still returns these methods. The failure only comes when they are asked for a
	// disparity.
	for (const char* name : {"Stereo CGI", "Stereo RAFT"})
		EXPECT_THROW(StereoReconstruction::create(name)->computeDisparity(*left, *right),
					 PySDKDevTools::IncompatibleError);
	// An unrecognised name gives no method at all, unlike the learned ones.
	EXPECT_EQ(StereoReconstruction::create("Unkown"), nullptr);
}

TEST(StereoReconstructionAlgorithm, TheMethodNameChoosesTheMethodItsSettingsConfigure)
{
	const StereoCalibration::Rig rig = makeRig(Lens::Standard);
	const auto left = calibratedSet(rig.left), right = calibratedSet(rig.right);
	// nullptr means no mask. The method starts as the block matcher shown below.
	StereoReconstructionAlgorithm algorithm(left.get(), right.get(), nullptr);
	EXPECT_EQ(algorithm.method()->name(), "Stereo Block Matching");

	// the tree names the method's settings: the defaults of a method it does not hold yet
	algorithm.p_methodName = "Stereo Semi Global Block Matching";
	Properties tree;
	// configuration fills the tree from p_methodName, even though the held method is still the
	// block matcher.
	algorithm.configuration(&tree);
	Properties* settings = tree.subProperties("Stereo Reconstruction Parameters", false);
	ASSERT_TRUE(settings);
	// The value written out equals the default of a freshly made semi-global matcher.
	EXPECT_EQ(settings->paramOr<int>("P1", 0), StereoSemiGlobalBlockMatchingReconstruction().p_P1.value());
	settings->setParam<int>("P1", 77);
	// configure swaps in the named method and applies the edited P1 to it.
	algorithm.configure(&tree);
	const auto* sgbm = dynamic_cast<const StereoSemiGlobalBlockMatchingReconstruction*>(algorithm.method());
	ASSERT_TRUE(sgbm);
	EXPECT_EQ(sgbm->p_P1.value(), 77);
	// configuring again keeps the method (and what it was told)
	Properties again;
	algorithm.configuration(&again);
	EXPECT_EQ(again.subProperties("Stereo Reconstruction Parameters", false)->paramOr<int>("P1", 0), 77);

	// With an unrecognised name, the settings subtree is present but empty. configure then clears
	// the method, and compute refuses to run and produces no output.
	algorithm.p_methodName = "Unkown";
	Properties unknown;
	algorithm.configuration(&unknown);
	ASSERT_TRUE(unknown.subProperties("Stereo Reconstruction Parameters", false));
	EXPECT_TRUE(unknown.subProperties("Stereo Reconstruction Parameters", false)->empty());
	algorithm.configure(&unknown);
	EXPECT_EQ(algorithm.method(), nullptr);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(algorithm.takeOutput().empty());
}

TEST(StereoReconstructionAlgorithm, AcceptsCalibratedEightBitPairsAndAnOptionalMask)
{
	const StereoCalibration::Rig rig = makeRig(Lens::Standard);
	const auto left = calibratedSet(rig.left), right = calibratedSet(rig.right);
	auto mask = std::make_shared<SharedImageSet>();
	mask->add(image(PixelType::UByte, 320, 240, 1));
	auto colourMask = std::make_shared<SharedImageSet>();
	colourMask->add(image(PixelType::UByte, 320, 240, 3));
	// A copy of the calibrated right set whose components are then removed, so only the
	// calibration is missing.
	const auto uncalibrated = std::make_shared<SharedImageSet>(*right);
	uncalibrated->components().clear();
	auto floats = std::make_shared<SharedImageSet>();
	floats->add(image(PixelType::Float, 320, 240, 1));
	// The calibration is present, but the pixels are float rather than 8-bit.
	StereoCalibration::writeCamera(*floats, rig.right);
	auto stereo = std::make_shared<StereoSharedImageSet>(left, right);
	StereoCalibration::writeRig(*stereo, rig);

	// Two sets, with or without an explicit null mask or a single-channel mask, are accepted. So
	// is one stereo set with a null or real mask.
	EXPECT_TRUE(StereoReconstructionAlgorithm::createCompatible({left.get(), right.get()}, nullptr));
	EXPECT_TRUE(StereoReconstructionAlgorithm::createCompatible({left.get(), right.get(), nullptr}, nullptr));
	EXPECT_TRUE(StereoReconstructionAlgorithm::createCompatible({left.get(), right.get(), mask.get()}, nullptr));
	EXPECT_TRUE(StereoReconstructionAlgorithm::createCompatible({stereo.get(), nullptr}, nullptr));
	EXPECT_TRUE(StereoReconstructionAlgorithm::createCompatible({stereo.get(), mask.get()}, nullptr));
	// Refused lists: a missing side, a missing calibration, float pixels, a three-channel mask, a
	// stereo set used as a mask, a stereo set followed by two sets, two masks, and a lone null.
	for (const DataList& refused : std::vector<DataList>{
			 {left.get(), nullptr},
			 {nullptr, right.get()},
			 {left.get(), uncalibrated.get()},
			 {left.get(), floats.get()},
			 {left.get(), right.get(), colourMask.get()},
			 {left.get(), right.get(), stereo.get()},
			 {stereo.get(), left.get(), right.get()},
			 {left.get(), right.get(), mask.get(), mask.get()},
			 {nullptr},
		 })
		EXPECT_FALSE(StereoReconstructionAlgorithm::createCompatible(refused, nullptr));
	Algorithm* made = nullptr;
	// Given a non-null pointer, createCompatible also builds the algorithm. The test takes
	// ownership of it through unique_ptr.
	ASSERT_TRUE(StereoReconstructionAlgorithm::createCompatible({stereo.get(), mask.get()}, &made));
	std::unique_ptr<Algorithm> owned(made);
	EXPECT_EQ(owned->name(), "Stereo Reconstruction");
}
