// Splitting interlaced and side-by-side images.

#include "StereoRig.h"

#include <kestrava/algorithms/stereo/StereoConversion.h>

#include <gtest/gtest.h>

#include <tuple>

using namespace Kestrava;
using namespace Kestrava::StereoTest;

namespace {
/// A 16-bit image whose pixel (x, y) holds 100 * y + x.
std::shared_ptr<SharedImage> numbered(int width, int height)
{
	// The image is single-channel 16-bit. While the width stays under 100, a value reads as its
	// row and column; for example, 203 is x = 3, y = 2.
	auto shared = image(PixelType::UShort, width, height, 1);
	auto* pixels = static_cast<uint16_t*>(shared->img()->data());
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			pixels[y * width + x] = static_cast<uint16_t>(100 * y + x);
	// The spacing differs along the two axes so that any change to it shows. Taking every second
	// row should double y, and cropping columns should keep it.
	shared->img()->setSpacing(Eigen::Vector3d(0.5, 0.25, 1));
	return shared;
}

uint16_t at(const SharedImageSet& set, int x, int y)
{
	const Image& image = *set.get(0)->img();
	// Reads the first image of the set as row-major single-channel data.
	return static_cast<const uint16_t*>(image.data())[y * image.width() + x];
}

/// A set of one numbered image with a camera calibration.
std::shared_ptr<SharedImageSet> numberedSet(int width, int height)
{
	auto set = std::make_shared<SharedImageSet>();
	set->add(numbered(width, height));
	StereoCalibration::Camera camera;
	// The principal point is at the image centre and the two focal lengths differ, so mixing up x
	// and y, or failing to shift or scale K, moves the rays compared below.
	camera.K << 400, 0, 0.5 * width, 0, 380, 0.5 * height, 0, 0, 1;
	camera.imageSize = Eigen::Vector2i(width, height);
	StereoCalibration::writeCamera(*set, camera);
	// The name is set so that split can check it is carried over to the stereo output.
	set->setName("combined");
	return set;
}

/// Runs `algorithm` and returns its outputs as (left, right) image sets.
template <typename A>
std::pair<std::shared_ptr<SharedImageSet>, std::shared_ptr<SharedImageSet>> split(A& algorithm)
{
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	OwningDataList outputs = algorithm.takeOutput();
	// There are two output forms. One is a single stereo set holding both views; the other is two
	// plain image sets, taken as left then right.
	if (algorithm.p_createStereoImageSet)
	{
		auto stereo = outputs.extractFirst<StereoSharedImageSet>(Data::Any);
		// The stereo set must be the only output.
		EXPECT_TRUE(stereo && outputs.empty());
		EXPECT_EQ(stereo->name(), "combined");
		return {stereo->leftImageSet(), stereo->rightImageSet()};
	}
	auto sets = outputs.extractAllImages(Data::Any, Data::Undefined);
	EXPECT_EQ(sets.size(), 2u);
	return {std::move(sets[0]), std::move(sets[1])};
}

/// The camera's view of a pixel: the ray through it (z = 1).
Eigen::Vector2d rayOf(const SharedImageSet& set, double u, double v)
{
	const Eigen::Matrix3d K = set.components().get<CameraCalibrationDataComponent>()->K.value();
	// The normalised ray through pixel (u, v). Matching rays between a view and the input shows
	// that K was adjusted for the crop or subsampling.
	return (K.inverse() * Eigen::Vector3d(u, v, 1)).head<2>();
}
}    // namespace

class Interlaced : public ::testing::TestWithParam<std::tuple<int, bool, bool>>
{
};

TEST_P(Interlaced, RowsGoToTheirViewAndTheCalibrationFollows)
{
	// The parameters are the input height, whether the first row goes to the left view, and which
	// output form is used.
	const auto [height, firstLineIsLeft, stereoSet] = GetParam();
	auto input = numberedSet(6, height);
	InterlacedToStereoAlgorithm algorithm(input.get());
	algorithm.p_firstLineIsLeft = firstLineIsLeft;
	algorithm.p_createStereoImageSet = stereoSet;
	const auto [left, right] = split(algorithm);
	// firstRow is the input row that becomes row 0 of the view.
	for (const auto& [view, firstRow] : {std::pair{left, firstLineIsLeft ? 0 : 1}, {right, firstLineIsLeft ? 1 : 0}})
	{
		const Image& image = *view->get(0)->img();
		ASSERT_EQ(image.height(), height / 2) << "a last row without partner is dropped";
		EXPECT_EQ(image.width(), 6);
		for (int r = 0; r < image.height(); ++r)
			EXPECT_EQ(at(*view, 3, r), 100 * (2 * r + firstRow) + 3);
		// The y spacing doubles from 0.25 to 0.5 because only every second row is kept.
		EXPECT_EQ(image.spacing(), Eigen::Vector3d(0.5, 0.5, 1));
		// view row r is input row 2r + firstRow: both see the same ray
		EXPECT_LT((rayOf(*view, 2, 1) - rayOf(*input, 2, 2 + firstRow)).norm(), 1e-12);
		EXPECT_EQ(view->components().get<CameraCalibrationDataComponent>()->imageSize.value(),
				  Eigen::Vector2i(6, height / 2));
	}
}

INSTANTIATE_TEST_SUITE_P(Heights, Interlaced,
						 ::testing::Combine(::testing::Values(4, 5, 2), ::testing::Bool(), ::testing::Bool()));

TEST(InterlacedToStereoAlgorithm, ResamplingRestoresTheHeightAndKeepsTheCalibrationTrue)
{
	// An odd height first loses its unpaired last row: 9 gives 4 rows per view, which are then
	// stretched back to 9.
	for (int height : {8, 9})
	{
		auto input = numberedSet(4, height);
		InterlacedToStereoAlgorithm algorithm(input.get());
		algorithm.p_resampleToOriginalSize = true;
		algorithm.p_createStereoImageSet = false;
		const auto [left, right] = split(algorithm);
		const Image& image = *right->get(0)->img();
		ASSERT_EQ(image.height(), height);
		// right holds rows 0, 2, 4, ... (first line to the right view); linear
		// rows interpolate linearly: output row y is input row (y + 0.5) * 2r/h - 0.5 of the view
		const int rows = height / 2;
		const double s = static_cast<double>(height) / rows;
		// For height 8: rows = 4, s = 2, viewRow = 3.5 / 2 - 0.5 = 1.25, which is input row 2.5,
		// so the expected value is 251. For height 9: s = 2.25 and viewRow is about 1.056, so the
		// expected value is about 212.1. The tolerance of 1.0 allows for rounding to 16-bit
		// integers.
		const double viewRow = (3 + 0.5) / s - 0.5;
		EXPECT_NEAR(at(*right, 1, 3), 100 * 2 * viewRow + 1, 1.0);
		// The y spacing is 0.25 * 8 / 8 = 0.25 for height 8, and 0.25 * 8 / 9, about 0.222, for
		// height 9.
		EXPECT_NEAR(image.spacing().y(), 0.25 * 2 * rows / height, 1e-12);
		EXPECT_LT((rayOf(*right, 1, 3) - rayOf(*input, 1, 2 * viewRow)).norm(), 1e-12);
		// The left view holds the odd input rows, so its rows are offset by one input row.
		EXPECT_LT((rayOf(*left, 1, 3) - rayOf(*input, 1, 2 * viewRow + 1)).norm(), 1e-12);
	}
}

class SideBySide : public ::testing::TestWithParam<std::tuple<int, bool>>
{
};

TEST_P(SideBySide, HalvesGoToTheirViewAndTheCalibrationFollows)
{
	const auto [width, swap] = GetParam();
	auto input = numberedSet(width, 3);
	SideBySideToStereoAlgorithm algorithm(input.get());
	algorithm.p_swapLeftAndRight = swap;
	const auto [left, right] = split(algorithm);
	const int half = width / 2;
	// firstColumn is the input column that becomes column 0 of the view; swapping gives the left
	// half to the right view.
	for (const auto& [view, firstColumn] : {std::pair{left, swap ? half : 0}, {right, swap ? 0 : half}})
	{
		const Image& image = *view->get(0)->img();
		// With width 7 each view gets 3 columns and column 6 is dropped. With width 2 each view
		// gets one column.
		ASSERT_EQ(image.width(), half) << "a last column without partner is dropped";
		EXPECT_EQ(image.height(), 3);
		for (int c = 0; c < half; ++c)
			EXPECT_EQ(at(*view, c, 2), 200 + firstColumn + c);
		// The spacing is unchanged because columns are cropped, not subsampled.
		EXPECT_EQ(image.spacing(), Eigen::Vector3d(0.5, 0.25, 1));
		// The view's principal point must shift by firstColumn so that view pixel (1, 1) sees the
		// same ray as input pixel (1 + firstColumn, 1).
		EXPECT_LT((rayOf(*view, 1, 1) - rayOf(*input, 1 + firstColumn, 1)).norm(), 1e-12);
	}
}

INSTANTIATE_TEST_SUITE_P(Widths, SideBySide, ::testing::Combine(::testing::Values(6, 7, 2), ::testing::Bool()));

TEST(StereoConversion, RefusesWhatCannotBeSplit)
{
	// Calls createCompatible with the given data list and a null second argument. A result that
	// converts to true means the input is accepted.
	auto compatible = [](auto create, std::initializer_list<Data*> data) { return create(DataList(data), nullptr); };
	const auto interlaced = &InterlacedToStereoAlgorithm::createCompatible;
	const auto sideBySide = &SideBySideToStereoAlgorithm::createCompatible;
	EXPECT_FALSE(compatible(interlaced, {nullptr}));
	EXPECT_FALSE(compatible(sideBySide, {nullptr}));
	EXPECT_FALSE(compatible(interlaced, {numberedSet(4, 1).get()})) << "one row holds one view";
	EXPECT_FALSE(compatible(sideBySide, {numberedSet(1, 4).get()})) << "one column holds one view";
	// The smallest inputs accepted are two rows for interlaced images and two columns for
	// side-by-side images.
	EXPECT_TRUE(compatible(interlaced, {numberedSet(1, 2).get()}));
	EXPECT_TRUE(compatible(sideBySide, {numberedSet(2, 1).get()}));

	auto mixed = numberedSet(4, 4);
	mixed->add(numbered(4, 6));
	EXPECT_FALSE(compatible(interlaced, {mixed.get()})) << "one calibration cannot describe two sizes";
	SharedImageSet empty;
	EXPECT_FALSE(compatible(sideBySide, {&empty}));
	SharedImageSet wrongType;
	// A set with an image of UInt pixels is refused.
	wrongType.add(image(PixelType::UInt, 4, 4, 1));
	EXPECT_FALSE(compatible(sideBySide, {&wrongType}));
	// Two sets are refused even though each one alone is accepted.
	EXPECT_FALSE(compatible(interlaced, {numberedSet(4, 4).get(), numberedSet(4, 4).get()}));

	// a set that changed after the check fails the run instead of being read
	auto changing = numberedSet(4, 4);
	InterlacedToStereoAlgorithm algorithm(changing.get());
	// Adding a 4 x 1 image after construction gives the set two image sizes. compute must then
	// report InvalidInput and produce no output.
	changing->add(image(PixelType::UByte, 4, 1, 1));
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(algorithm.takeOutput().empty());
}
