// The saddle map marks each inner corner of a drawn chessboard once, at the
// corner, for squares from a few pixels up and at any turn; it is the same
// whether worked out strip by strip or over the whole view at once, for
// views of any height; a flat view, and views down to one pixel across,
// give a map of their size without saddles; the strengths of its saddles
// put a drawn board's corners among the strongest. Inside a board of short
// enough squares, its inner corners are the saddles on the lattice, and only
// they.

#include "markers/SaddleMap.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

using namespace Kestrava;

namespace {

struct DrawnBoard
{
	cv::Mat1b half;                    // the view halved, as the chessboard search reads it
	std::vector<cv::Point2f> corners;    // the inner corners, in pixels of `half`
};

/// A board of `across` x `down` inner corners and squares of `square` pixels,
/// turned by `degrees` about its first inner corner at `origin`, on a white
/// margin in a grey view of 640x480 (each pixel the mean of 4x4 samples),
/// slightly blurred and halved.
DrawnBoard drawBoard(int across, int down, double square, double degrees, cv::Point2d origin)
{
	const double c = std::cos(degrees * CV_PI / 180.), s = std::sin(degrees * CV_PI / 180.);
	cv::Mat1f view(480, 640);
	for (int y = 0; y < view.rows; ++y)
		for (int x = 0; x < view.cols; ++x)
		{
			float sum = 0.f;
			for (int k = 0; k < 16; ++k)
			{
				const double dx = x + (k % 4 + 0.5) / 4. - 0.5 - origin.x, dy = y + (k / 4 + 0.5) / 4. - 0.5 - origin.y;
				const double u = (c * dx + s * dy) / square, v = (-s * dx + c * dy) / square;
				if (u < -2. || v < -2. || u > across + 1. || v > down + 1.)
					sum += 110.f;    // the background beyond the margin
				else if (u < -1. || v < -1. || u > across || v > down)
					sum += 230.f;    // the margin
				else
					sum += (static_cast<int>(std::floor(u)) + static_cast<int>(std::floor(v))) % 2 == 0 ? 30.f : 230.f;
			}
			view(y, x) = sum / 16.f;
		}
	cv::GaussianBlur(view, view, cv::Size(0, 0), 0.7);
	DrawnBoard out;
	cv::Mat1b bytes;
	view.convertTo(bytes, CV_8U);
	cv::resize(bytes, out.half, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
	for (int j = 0; j < down; ++j)
		for (int i = 0; i < across; ++i)
		{
			const cv::Point2d p = origin + cv::Point2d(c * i * square - s * j * square, s * i * square + c * j * square);
			out.corners.emplace_back(static_cast<float>((p.x + 0.5) / 2. - 0.5), static_cast<float>((p.y + 0.5) / 2. - 0.5));
		}
	return out;
}

std::vector<cv::Point> saddlesOf(const cv::Mat& map)
{
	std::vector<cv::Point> saddles;
	cv::findNonZero(map, saddles);
	return saddles;
}

/// The map worked out over the whole view at once, as the header states it.
cv::Mat wholeViewMap(const cv::Mat& half)
{
	cv::Mat smooth, xx, yy, xy, peaks;
	half.convertTo(smooth, CV_32F);
	cv::GaussianBlur(smooth, smooth, cv::Size(0, 0), 1.0);
	cv::Sobel(smooth, xx, CV_32F, 2, 0, 3);
	cv::Sobel(smooth, yy, CV_32F, 0, 2, 3);
	cv::Sobel(smooth, xy, CV_32F, 1, 1, 3);
	const cv::Mat response = xy.mul(xy) - xx.mul(yy);
	cv::dilate(response, peaks, cv::Mat());
	double strongest = 0.;
	cv::minMaxLoc(response, nullptr, &strongest);
	const float floor = std::max(0.05f * static_cast<float>(strongest), 1e-3f);
	cv::Mat out = cv::Mat::zeros(half.size(), CV_8U);
	for (int y = 0; y < half.rows; ++y)
		for (int x = 0; x < half.cols; ++x)
			if (response.at<float>(y, x) >= peaks.at<float>(y, x) && response.at<float>(y, x) > floor)
				out.at<uchar>(y, x) = 1;
	return out;
}

struct BoardCase
{
	std::string name;
	double square;
	double degrees;
};

void PrintTo(const BoardCase& board, std::ostream* out)
{
	*out << board.name;
}

class DrawnChessboard : public ::testing::TestWithParam<BoardCase>
{
};

}    // namespace

TEST_P(DrawnChessboard, EachInnerCornerIsOneSaddleAtTheCorner)
{
	const BoardCase& board = GetParam();
	const DrawnBoard drawn = drawBoard(9, 6, board.square, board.degrees, cv::Point2d(203.3, 151.7));
	const cv::Mat map = saddlePoints(drawn.half);
	ASSERT_EQ(map.size(), drawn.half.size());
	ASSERT_EQ(map.type(), CV_8U);
	const std::vector<cv::Point> saddles = saddlesOf(map);
	for (const cv::Point2f& corner : drawn.corners)
	{
		int near = 0;
		for (const cv::Point& saddle : saddles)
			if (cv::norm(cv::Point2f(saddle) - corner) < 1.5)
				++near;
		EXPECT_EQ(near, 1) << "corner at " << corner;
	}
}

TEST_P(DrawnChessboard, InnerCornersWithinStepsSitOnTheLattice)
{
	const BoardCase& board = GetParam();
	const DrawnBoard drawn = drawBoard(9, 6, board.square, board.degrees, cv::Point2d(203.3, 151.7));
	const int longestStep = 8;
	const cv::Mat lattice = latticeSaddleMap(findSaddles(drawn.half), drawn.half.size(), longestStep);
	ASSERT_EQ(lattice.size(), drawn.half.size());
	const std::vector<cv::Point> onLattice = saddlesOf(lattice);
	if (board.square / 2. > longestStep)
	{
		// the board's steps in the half-size view are longer than looked for
		EXPECT_TRUE(onLattice.empty());
		return;
	}
	for (size_t i = 0; i < drawn.corners.size(); ++i)
	{
		const size_t across = i % 9, down = i / 9;
		if (across == 0 || across == 8 || down == 0 || down == 5)
			continue;    // the outer inner corners' neighbours beyond the board are not saddles
		const cv::Point2f& corner = drawn.corners[i];
		EXPECT_TRUE(std::any_of(onLattice.begin(), onLattice.end(),
								[&](const cv::Point& p) { return cv::norm(cv::Point2f(p) - corner) < 1.5; }))
			<< "corner at " << corner;
	}
	for (const cv::Point& p : onLattice)
		EXPECT_TRUE(std::any_of(drawn.corners.begin(), drawn.corners.end(),
								[&](const cv::Point2f& corner) { return cv::norm(cv::Point2f(p) - corner) < 1.5; }))
			<< "a saddle on the lattice at " << p << " is no inner corner";
}

INSTANTIATE_TEST_SUITE_P(SquaresAndTurns, DrawnChessboard,
						 ::testing::Values(BoardCase{"Squares8px", 8., 0.}, BoardCase{"Squares8pxTurned", 8., 17.},
										   BoardCase{"Squares14pxTurned", 14., -31.},
										   BoardCase{"Squares24pxTurned", 24., 40.}),
						 [](const ::testing::TestParamInfo<BoardCase>& info) { return info.param.name; });

TEST(SaddleMap, IsTheSameStripByStripAsOverTheWholeView)
{
	// heights below, at and across the strips' boundaries, each with saddles everywhere
	for (const int rows : {1, 2, 9, 63, 64, 65, 127, 128, 130, 257})
	{
		cv::Mat half(rows, 150, CV_8UC1);
		cv::RNG rng(static_cast<uint64_t>(rows));
		rng.fill(half, cv::RNG::UNIFORM, 0, 256);
		cv::GaussianBlur(half, half, cv::Size(5, 5), 1.2);
		const cv::Mat map = saddlePoints(half);
		ASSERT_EQ(map.size(), half.size()) << rows;
		EXPECT_EQ(cv::countNonZero(map != wholeViewMap(half)), 0) << rows << " rows";
		if (rows >= 9)
		{
			EXPECT_GT(cv::countNonZero(map), rows) << rows << " rows";
		}
	}
}

TEST(SaddleMap, FlatAndThinViewsHaveNoSaddles)
{
	const cv::Size sizes[] = {{1, 1}, {1, 750}, {750, 1}, {2, 2}, {2, 500}, {500, 2}, {320, 240}};
	for (const cv::Size& size : sizes)
	{
		const cv::Mat map = saddlePoints(cv::Mat(size, CV_8UC1, cv::Scalar(128)));
		EXPECT_EQ(map.size(), size);
		EXPECT_EQ(cv::countNonZero(map), 0) << size;
	}
	// stripes along a view one pixel thin vary one way only: no saddle
	cv::Mat stripes(1, 750, CV_8UC1);
	for (int x = 0; x < stripes.cols; ++x)
		stripes.at<uchar>(0, x) = x / 4 % 2 ? 255 : 0;
	EXPECT_EQ(cv::countNonZero(saddlePoints(stripes)), 0);
	EXPECT_EQ(cv::countNonZero(saddlePoints(stripes.t())), 0);
}

TEST(SaddleMap, StrengthsMarkTheSaddlesWithTheBoardsCornersAmongTheStrongest)
{
	// on a drawn board every inner corner is about as strong as the strongest
	// saddle: the strong share a board's corners are told by (a fifth) holds them all
	const DrawnBoard drawn = drawBoard(9, 6, 14., -31., cv::Point2d(203.3, 151.7));
	const cv::Mat strengths = saddleStrengths(drawn.half);
	ASSERT_EQ(strengths.size(), drawn.half.size());
	ASSERT_EQ(strengths.type(), CV_8U);
	EXPECT_EQ(cv::countNonZero((strengths > 0) != (saddlePoints(drawn.half) > 0)), 0);
	double strongest = 0.;
	cv::minMaxLoc(strengths, nullptr, &strongest);
	EXPECT_EQ(strongest, 255.);
	for (const cv::Point2f& corner : drawn.corners)
	{
		double strength = 0.;
		const cv::Rect near(cvRound(corner.x) - 1, cvRound(corner.y) - 1, 3, 3);
		cv::minMaxLoc(strengths(near), nullptr, &strength);
		EXPECT_GE(strength, 0.2 * 255.) << "corner at " << corner;
	}
}
