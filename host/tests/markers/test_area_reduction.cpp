// A view reduced by a power of two is pixel for pixel what OpenCV's area
// interpolation gives, whatever the rounding each factor takes, on noise
// (where every rounding case occurs) and on a part of a larger view; other
// factors, and sizes the factor does not divide, are left to OpenCV.

#include "markers/AreaReduction.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

using namespace Kestrava;

namespace {

struct Reduction
{
	int factor;
	cv::Size reduced;
};

class AreaReductionTest : public ::testing::TestWithParam<Reduction>
{
};

TEST_P(AreaReductionTest, MatchesOpenCVsAreaInterpolation)
{
	const Reduction r = GetParam();
	cv::Mat noise(r.reduced.height * r.factor + 7, r.reduced.width * r.factor + 5, CV_8UC1);
	cv::RNG rng(static_cast<uint64>(r.factor * 1000 + r.reduced.width));
	rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
	// a part of a larger view: rows that do not follow each other in memory
	const cv::Mat part = noise(cv::Rect(3, 2, r.reduced.width * r.factor, r.reduced.height * r.factor));
	ASSERT_TRUE(reducesByArea(part.size(), r.factor));
	cv::Mat expected;
	cv::resize(part, expected, r.reduced, 0, 0, cv::INTER_AREA);
	const cv::Mat reduced = reducedByArea(part, r.factor);
	ASSERT_EQ(reduced.size(), r.reduced);
	EXPECT_EQ(cv::norm(reduced, expected, cv::NORM_INF), 0.);
}

INSTANTIATE_TEST_SUITE_P(Factors, AreaReductionTest,
						 ::testing::Values(Reduction{2, {321, 240}}, Reduction{4, {480, 270}}, Reduction{4, {1, 1}},
										   Reduction{8, {97, 61}}, Reduction{16, {20, 11}}));

TEST(AreaReduction, OtherFactorsAndSizesTheFactorDoesNotDivideAreNotReduced)
{
	EXPECT_FALSE(reducesByArea(cv::Size(1001, 1000), 4));
	EXPECT_FALSE(reducesByArea(cv::Size(1000, 1002), 4));
	EXPECT_FALSE(reducesByArea(cv::Size(640, 480), 1));
	EXPECT_FALSE(reducesByArea(cv::Size(960, 480), 3));
	EXPECT_FALSE(reducesByArea(cv::Size(640, 480), 32));
	EXPECT_TRUE(reducesByArea(cv::Size(1920, 1080), 4));
}

}    // namespace
