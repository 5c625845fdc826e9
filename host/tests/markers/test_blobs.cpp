// Blobs found with the thresholds searched side by side are the blobs
// OpenCV's detector finds, keypoint for keypoint and bit for bit, on views
// of many blobs, of none, and of a board, under every filter setting.

#include "markers/MarkerBlobs.h"

#include <kestrava/algorithms/markers/MarkerOpenCV.h>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace Kestrava;
using Parameters = MarkerConfiguration::CircleBoardDetectorParameters;

namespace {

/// Random grey squares of `block` pixels: a thousand blobs and more.
cv::Mat squareNoise(int block, unsigned seed)
{
	cv::Mat small(600 / block, 800 / block, CV_8UC1);
	cv::RNG rng(seed);
	rng.fill(small, cv::RNG::UNIFORM, 0, 256);
	cv::Mat out;
	cv::resize(small, out, cv::Size(800, 600), 0, 0, cv::INTER_NEAREST);
	return out;
}

cv::Mat blurredNoise(unsigned seed)
{
	cv::Mat out(480, 640, CV_8UC1);
	cv::RNG rng(seed);
	rng.fill(out, cv::RNG::UNIFORM, 0, 256);
	cv::GaussianBlur(out, out, cv::Size(5, 5), 1.5);
	return out;
}

/// Dark and light discs and ellipses of many sizes on a grey ramp, touching
/// the border too, with noise: blobs of every colour, shape and contrast.
cv::Mat discs(unsigned seed)
{
	cv::Mat out(480, 640, CV_8UC1);
	for (int y = 0; y < out.rows; ++y)
		out.row(y).setTo(cv::Scalar(100 + y / 4));
	cv::RNG rng(seed);
	for (int i = 0; i < 150; ++i)
	{
		const cv::Point centre(rng.uniform(-10, 650), rng.uniform(-10, 490));
		const cv::Size axes(rng.uniform(2, 30), rng.uniform(2, 30));
		cv::ellipse(out, centre, axes, rng.uniform(0.0, 180.0), 0, 360, cv::Scalar(rng.uniform(0, 256)), cv::FILLED,
					cv::LINE_AA);
	}
	cv::Mat noise(out.size(), CV_8UC1);
	rng.fill(noise, cv::RNG::NORMAL, 0, 4);
	cv::add(out, noise, out);
	return out;
}

/// A grid of 7 by 9 dark discs in mild perspective, blurred.
cv::Mat circleGrid()
{
	cv::Mat flat(420, 540, CV_8UC1, cv::Scalar(230));
	for (int r = 0; r < 7; ++r)
		for (int c = 0; c < 9; ++c)
			cv::circle(flat, cv::Point(50 + 55 * c, 45 + 55 * r), 16, cv::Scalar(30), cv::FILLED, cv::LINE_AA);
	const cv::Point2f from[] = {{0, 0}, {540, 0}, {540, 420}, {0, 420}};
	const cv::Point2f to[] = {{60, 40}, {590, 70}, {570, 440}, {40, 420}};
	cv::Mat out;
	cv::warpPerspective(flat, out, cv::getPerspectiveTransform(from, to), cv::Size(640, 480), cv::INTER_LINEAR,
						cv::BORDER_CONSTANT, cv::Scalar(200));
	cv::GaussianBlur(out, out, cv::Size(3, 3), 0.8);
	return out;
}

struct Setting
{
	std::string name;
	std::function<void(Parameters&)> change;
};

const std::vector<Setting>& settings()
{
	static const std::vector<Setting> all = {
		{"defaults", [](Parameters&) {}},
		{"circularity", [](Parameters& p) { p.filterByCircularity = true; }},
		{"noInertia", [](Parameters& p) { p.filterByInertia = false; }},
		{"noConvexity", [](Parameters& p) { p.filterByConvexity = false; p.minInertiaRatio = 0.5f; }},
		{"brightBlobs", [](Parameters& p) { p.blobColor = 255; }},
		{"noColour", [](Parameters& p) { p.filterByColor = false; p.filterByArea = false; }},
		{"fineSteps", [](Parameters& p) { p.thresholdStep = 3.0f; p.minRepeatability = 4; }},
		{"oneThreshold", [](Parameters& p) { p.minThreshold = 120.0f; p.maxThreshold = 125.0f; p.minRepeatability = 1; }},
		{"farApart", [](Parameters& p) { p.minDistBetweenBlobs = 40.0f; p.maxArea = 20000.0f; }},
	};
	return all;
}

struct View
{
	std::string name;
	cv::Mat image;
};

const std::vector<View>& views()
{
	static const std::vector<View> all = {
		{"squares4", squareNoise(4, 7)}, {"squares6", squareNoise(6, 11)}, {"blurredNoise", blurredNoise(3)},
		{"discs", discs(5)},			 {"circleGrid", circleGrid()},	   {"blank", cv::Mat(240, 320, CV_8UC1, cv::Scalar(128))},
	};
	return all;
}

}    // namespace

TEST(MarkerBlobs, EveryKeypointIsOpenCVsBitForBit)
{
	for (const View& view : views())
		for (const Setting& setting : settings())
		{
			Parameters p;
			setting.change(p);
			std::vector<cv::KeyPoint> expected;
			MarkerOpenCV::blobDetector(p)->detect(view.image, expected);
			const std::vector<cv::KeyPoint> found = detectBlobs(view.image, p);
			SCOPED_TRACE(view.name + ", " + setting.name);
			ASSERT_EQ(found.size(), expected.size());
			for (size_t i = 0; i < found.size(); ++i)
			{
				EXPECT_EQ(found[i].pt.x, expected[i].pt.x) << i;
				EXPECT_EQ(found[i].pt.y, expected[i].pt.y) << i;
				EXPECT_EQ(found[i].size, expected[i].size) << i;
			}
		}
}

TEST(MarkerBlobs, ViewsTheDetectorRefusesAreRefused)
{
	Parameters p;
	EXPECT_THROW(detectBlobs(cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(0)), p), std::invalid_argument);
	EXPECT_THROW(detectBlobs(cv::Mat(10, 10, CV_16UC1, cv::Scalar(0)), p), std::invalid_argument);
	p.thresholdStep = 0.0f;
	EXPECT_THROW(detectBlobs(cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)), p), std::invalid_argument);
}
