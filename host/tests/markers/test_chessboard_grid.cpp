// The grid check of a found chessboard: the corners a camera sees of a flat
// board lie on the grid through their neighbours however far the board is
// tilted (where the distance of a corner from its neighbours' midpoint grows
// with the tilt), and within a share of a step under a strong lens; a corner
// moved off it is measured by how far it moved. The refinement window clear
// of the neighbours stays short of a sheared square's diagonal neighbour.

#include "markers/ChessboardGrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

using namespace Kestrava;

namespace {

const cv::Size kPattern(9, 6);

/// The inner corners of a board of 30 mm squares, row by row, as a camera of
/// focal length `focal` px at 640x480 sees it from 400 mm, tilted `degrees`
/// about the board's x axis, with radial distortion `k1` on the normalised
/// image coordinates.
std::vector<cv::Point2f> seenCorners(double degrees, double focal, double k1)
{
	const double c = std::cos(degrees * CV_PI / 180.), s = std::sin(degrees * CV_PI / 180.);
	std::vector<cv::Point2f> corners;
	for (int down = 0; down < kPattern.height; ++down)
		for (int across = 0; across < kPattern.width; ++across)
		{
			const double x = 30. * (across - 4), y = 30. * (down - 2.5);
			const double cx = x, cy = c * y, cz = 400. + s * y;
			const double u = cx / cz, v = cy / cz, bend = 1. + k1 * (u * u + v * v);
			corners.emplace_back(static_cast<float>(319.5 + focal * u * bend), static_cast<float>(239.5 + focal * v * bend));
		}
	return corners;
}

/// The largest distance of a corner from the midpoint of its neighbours in
/// its column, which runs away from a camera tilted about the board's x axis.
double farthestFromMidpoints(const std::vector<cv::Point2f>& corners)
{
	double farthest = 0.;
	const size_t step = static_cast<size_t>(kPattern.width);
	for (size_t i = step; i + step < corners.size(); ++i)
		farthest = std::max(farthest, cv::norm(corners[i] - 0.5f * (corners[i - step] + corners[i + step])));
	return farthest;
}

struct TiltCase
{
	double degrees;
	double focal;
	double k1;
	double most;    // how far the check may measure the true corners off the grid, px
	friend std::ostream& operator<<(std::ostream& out, const TiltCase& c)
	{
		return out << c.degrees << " deg, f " << c.focal << ", k1 " << c.k1;
	}
};

class ChessboardGridOfASeenBoard : public ::testing::TestWithParam<TiltCase>
{
};

TEST_P(ChessboardGridOfASeenBoard, HoldsTheTrueCornersAndMeasuresAMovedOne)
{
	const TiltCase& c = GetParam();
	std::vector<cv::Point2f> corners = seenCorners(c.degrees, c.focal, c.k1);
	EXPECT_LT(farthestOffGrid(corners, kPattern), c.most);
	// a corner moved 2 px along its row, at the rim and inside
	for (const size_t moved : {size_t{0}, size_t{22}})
	{
		std::vector<cv::Point2f> off = corners;
		const cv::Point2f along = corners[moved + 1] - corners[moved];
		off[moved] += 2.f * along / static_cast<float>(cv::norm(along));
		EXPECT_GT(farthestOffGrid(off, kPattern), 1.5) << "corner " << moved;
	}
}

INSTANTIATE_TEST_SUITE_P(Tilts, ChessboardGridOfASeenBoard,
						 ::testing::Values(TiltCase{0., 830., 0., 1e-3}, TiltCase{65., 830., 0., 1e-3},
										   TiltCase{70., 1200., 0., 1e-3}, TiltCase{40., 600., -0.25, 0.6}));

TEST(ChessboardGrid, ForeshorteningBendsMidpointsButNotTheGrid)
{
	// the tilted board's columns are straight, yet its corners lie pixels
	// from their neighbours' midpoints
	const std::vector<cv::Point2f> corners = seenCorners(65., 830., 0.);
	EXPECT_GT(farthestFromMidpoints(corners), 1.);
	EXPECT_LT(farthestOffGrid(corners, kPattern), 1e-3);
}

TEST(ChessboardGrid, LensAllowanceIsAShareOfTheShortestStep)
{
	std::vector<cv::Point2f> corners = seenCorners(0., 830., 0.);
	// squares of 62 px: an allowance of a tenth of a step takes 6 px off
	corners[22].x += 7.f;
	const double off = farthestOffGrid(corners, kPattern);
	EXPECT_NEAR(farthestOffGrid(corners, kPattern, 0.1), off - 0.1 * cv::norm(corners[1] - corners[0]), 1.);
}

TEST(ChessboardGrid, CollapsedCornersAreOffTheGrid)
{
	const std::vector<cv::Point2f> corners(static_cast<size_t>(kPattern.area()), cv::Point2f(10.f, 10.f));
	EXPECT_TRUE(std::isinf(farthestOffGrid(corners, kPattern)));
	EXPECT_TRUE(std::isinf(farthestOffGrid(std::vector<cv::Point2f>(3), kPattern)));
}

TEST(ChessboardGrid, WindowStaysShortOfTheDiagonalNeighbourOfShearedSquares)
{
	// rows 40 px apart along x, each row shifted 34 px: a corner's neighbour
	// below left lies 6 px across and 10 px down, nearer than its row and
	// column neighbours
	std::vector<cv::Point2f> corners;
	for (int down = 0; down < kPattern.height; ++down)
		for (int across = 0; across < kPattern.width; ++across)
			corners.emplace_back(100.f + 40.f * across + 34.f * down, 50.f + 10.f * down);
	EXPECT_EQ(windowClearOfNeighbours(corners, kPattern), 5);
	EXPECT_EQ(windowClearOfNeighbours(std::vector<cv::Point2f>(3), kPattern), 0);
}

}    // namespace
