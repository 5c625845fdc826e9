// Whether saddles gather as on a small chessboard decides whether the view
// itself is searched for one by the sector-based finder: real boards of the
// chessboard stereo series, reduced until their squares are 6 to 10 px and
// placed in real photographs at 640x480 and 800x600, must each pass; sheet
// music, whose saddles gather as densely but on no board's lattice, must not.

#include "SamplePhotos.h"
#include "markers/ChessboardPlaces.h"
#include "markers/SaddleMap.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace Kestrava;
using kestrava::testing::kSamplePhotosMissing;
using kestrava::testing::samplePhoto;

namespace {

const cv::Size kPattern(9, 6);
const std::vector<cv::Size> kViewSizes{{640, 480}, {800, 600}};
const std::vector<std::string> kBackgrounds{"building.jpg", "baboon.jpg", "notes.png", "board.jpg", "stuff.jpg"};
const std::vector<double> kSquares{6., 8., 10.};

std::optional<cv::Mat> grey(const std::string& name)
{
	const std::optional<std::string> path = samplePhoto(name);
	if (!path)
		return std::nullopt;
	cv::Mat image = cv::imread(*path, cv::IMREAD_GRAYSCALE);
	if (image.empty())
		return std::nullopt;
	return image;
}

cv::Mat resized(const cv::Mat& image, const cv::Size& size)
{
	cv::Mat out;
	cv::resize(image, out, size, 0, 0, cv::INTER_AREA);
	return out;
}

cv::Mat halved(const cv::Mat& view)
{
	return resized(view, cv::Size(view.cols / 2, view.rows / 2));
}

/// A photographed board: its part of the photograph, two squares beyond its
/// inner corners, and the median side of its squares in pixels.
struct RealBoard
{
	cv::Mat part;
	double square = 0.;
};

std::optional<RealBoard> realBoard(const std::string& name)
{
	const std::optional<cv::Mat> photo = grey(name);
	std::vector<cv::Point2f> corners;
	if (!photo || !cv::findChessboardCorners(*photo, kPattern, corners))
		return std::nullopt;
	std::vector<double> sides;
	for (int j = 0; j < kPattern.height; ++j)
		for (int i = 0; i < kPattern.width; ++i)
		{
			const cv::Point2f& c = corners[static_cast<size_t>(j * kPattern.width + i)];
			if (i > 0)
				sides.push_back(cv::norm(c - corners[static_cast<size_t>(j * kPattern.width + i - 1)]));
			if (j > 0)
				sides.push_back(cv::norm(c - corners[static_cast<size_t>((j - 1) * kPattern.width + i)]));
		}
	std::nth_element(sides.begin(), sides.begin() + static_cast<long>(sides.size() / 2), sides.end());
	RealBoard board;
	board.square = sides[sides.size() / 2];
	const cv::Rect box = cv::boundingRect(corners);
	const int margin = static_cast<int>(std::ceil(2.2 * board.square));
	const cv::Rect around(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin);
	board.part = (*photo)(around & cv::Rect(0, 0, photo->cols, photo->rows)).clone();
	return board;
}

/// `board` reduced until its squares are `square` px, in `background` at one
/// of several places picked by `place`.
cv::Mat placed(const RealBoard& board, double square, const cv::Mat& background, int place)
{
	cv::Mat small;
	const double scale = square / board.square;
	cv::resize(board.part, small, cv::Size(), scale, scale, cv::INTER_AREA);
	cv::Mat view = background.clone();
	const int x = (view.cols - small.cols) * (place % 5 + 1) / 6, y = (view.rows - small.rows) * (place % 4 + 1) / 5;
	small.copyTo(view(cv::Rect(x, y, small.cols, small.rows)));
	return view;
}

class RealBoardOfSmallSquares : public ::testing::TestWithParam<std::string>
{
};

}    // namespace

TEST_P(RealBoardOfSmallSquares, ShowsItsLatticeInEveryPhotograph)
{
	const std::optional<RealBoard> board = realBoard(GetParam());
	if (!board)
		GTEST_SKIP() << kSamplePhotosMissing;
	for (const cv::Size& size : kViewSizes)
		for (size_t b = 0; b < kBackgrounds.size(); ++b)
		{
			const std::optional<cv::Mat> photo = grey(kBackgrounds[b]);
			if (!photo)
				GTEST_SKIP() << kSamplePhotosMissing;
			const cv::Mat background = resized(*photo, size);
			for (const double square : kSquares)
			{
				const cv::Mat view = placed(*board, square, background, static_cast<int>(b + square));
				EXPECT_TRUE(saddlesGatherAsOnSmallBoard(halved(view), kPattern))
					<< "squares of " << square << " px in " << kBackgrounds[b] << " at " << size;
			}
		}
}

INSTANTIATE_TEST_SUITE_P(StereoSeries, RealBoardOfSmallSquares,
						 ::testing::Values("left01.jpg", "left02.jpg", "left03.jpg", "left04.jpg", "left05.jpg",
										   "left06.jpg", "left07.jpg", "left08.jpg", "left09.jpg", "left11.jpg",
										   "left12.jpg", "left13.jpg", "left14.jpg"),
						 [](const ::testing::TestParamInfo<std::string>& info) {
							 return info.param.substr(0, info.param.find('.'));
						 });

TEST(SmallBoardSaddles, SheetMusicGathersSaddlesOnNoBoardsLattice)
{
	const std::optional<cv::Mat> notes = grey("notes.png");
	if (!notes)
		GTEST_SKIP() << kSamplePhotosMissing;
	for (const cv::Size& size : kViewSizes)
	{
		const cv::Mat half = halved(resized(*notes, size));
		// as many saddles as a board's window holds: only their lattice tells
		double most = 0.;
		cv::Mat count;
		cv::boxFilter(saddlePoints(half), count, CV_32F, cv::Size(40, 40), cv::Point(-1, -1), false);
		cv::minMaxLoc(count, nullptr, &most);
		EXPECT_GE(most, kPattern.area()) << size;
		EXPECT_FALSE(saddlesGatherAsOnSmallBoard(half, kPattern)) << size;
	}
}
