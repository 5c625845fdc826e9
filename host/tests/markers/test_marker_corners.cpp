// A marker's corners are refined onto the edges of its border: a marker
// rendered in perspective with known corners, started a pixel off, ends on
// its true corners, with a black border on white or a white border in a
// black ring, and with a smudge beside a side that some profiles across that
// side catch; corners whose sides cannot be measured are kept.

#include "markers/MarkerCorners.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace Kestrava;

namespace {

/// Cells across the marker, its one-cell border included (a 4x4 dictionary).
constexpr int kCells = 6;
constexpr int kSubsamples = 8;
constexpr double kDark = 30.0, kBright = 220.0;

/// The marker's true corners (clockwise from top-left, pixel centres at
/// integers) in a 160x120 view, seen in perspective.
std::vector<cv::Point2f> trueCorners()
{
	return {{40.3f, 22.7f}, {121.6f, 30.2f}, {114.1f, 101.9f}, {35.8f, 93.4f}};
}

/// Whether the marker's cell (column, row) is dark: the border and a few
/// inner cells, reversed for a white border.
bool darkCell(int column, int row, bool darkBorder)
{
	const bool border = column == 0 || row == 0 || column == kCells - 1 || row == kCells - 1;
	const bool dark = border || (column * 3 + row) % 4 == 0;
	return dark == darkBorder;
}

/// The view of the marker with `corners`, each pixel the mean of a grid of
/// points inside it; the ground beyond the marker is the opposite of its
/// border, and `smudge` may darken any point of the view.
cv::Mat1b render(const std::vector<cv::Point2f>& corners, bool darkBorder,
				 const std::function<bool(double, double)>& smudge)
{
	const float side = static_cast<float>(kCells);
	const cv::Point2f square[4] = {{0, 0}, {side, 0}, {side, side}, {0, side}};
	const cv::Matx33d toMarker(cv::getPerspectiveTransform(corners.data(), square));
	cv::Mat1b view(120, 160);
	for (int y = 0; y < view.rows; ++y)
		for (int x = 0; x < view.cols; ++x)
		{
			int dark = 0;
			for (int j = 0; j < kSubsamples; ++j)
				for (int i = 0; i < kSubsamples; ++i)
				{
					const double px = x - 0.5 + (i + 0.5) / kSubsamples, py = y - 0.5 + (j + 0.5) / kSubsamples;
					const cv::Vec3d m = toMarker * cv::Vec3d(px, py, 1.0);
					const double u = m[0] / m[2], v = m[1] / m[2];
					const bool inside = u >= 0 && v >= 0 && u < kCells && v < kCells;
					const bool isDark = inside ? darkCell(static_cast<int>(u), static_cast<int>(v), darkBorder)
											   : !darkBorder;
					dark += isDark || smudge(px, py) ? 1 : 0;
				}
			const double share = static_cast<double>(dark) / (kSubsamples * kSubsamples);
			view(y, x) = cv::saturate_cast<uchar>(kBright + share * (kDark - kBright));
		}
	return view;
}

/// Corners a pixel or so off the true ones, as the contour finder gives them.
std::vector<cv::Point2f> roughly(const std::vector<cv::Point2f>& corners)
{
	const cv::Point2f offsets[4] = {{0.8f, -0.6f}, {-0.7f, -0.5f}, {0.6f, 0.9f}, {-0.9f, 0.4f}};
	std::vector<cv::Point2f> out(corners);
	for (size_t k = 0; k < 4; ++k)
		out[k] += offsets[k];
	return out;
}

double farthest(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b)
{
	double out = 0.0;
	for (size_t k = 0; k < a.size(); ++k)
		out = std::max(out, std::hypot(static_cast<double>(a[k].x) - b[k].x, static_cast<double>(a[k].y) - b[k].y));
	return out;
}

struct Case
{
	std::string name;
	bool darkBorder;
	std::function<bool(double, double)> smudge;
	double tolerance;
};

}    // namespace

TEST(MarkerCorners, CornersAreRefinedOntoTheTrueCorners)
{
	const auto clean = [](double, double) { return false; };
	// a dark blot of two pixels across in the white, a pixel and a half beyond
	// the middle of the top side: profiles there rise out of it instead
	const auto blot = [](double x, double y) { return std::hypot(x - 81.0, y - 25.2) < 1.6; };
	const Case cases[] = {
		{"black border on white", true, clean, 0.03},
		{"white border in a black ring", false, clean, 0.03},
		{"blot beside the top side", true, blot, 0.06},
	};
	const std::vector<cv::Point2f> truth = trueCorners();
	for (const Case& c : cases)
	{
		const cv::Mat1b view = render(truth, c.darkBorder, c.smudge);
		std::vector<cv::Point2f> corners = roughly(truth);
		refineMarkerCorners(view, corners, kCells, c.darkBorder);
		EXPECT_LT(farthest(corners, truth), c.tolerance) << c.name;
	}
}

TEST(MarkerCorners, CornersWhoseSidesCannotBeMeasuredAreKept)
{
	const std::vector<cv::Point2f> truth = trueCorners();
	const cv::Mat1b view = render(truth, true, [](double, double) { return false; });
	const cv::Mat1b flat(view.size(), uchar(128));
	// cells under 2.5 pixels, a view without edges, a side beyond the view
	std::vector<cv::Point2f> tiny = {{50, 50}, {60, 50}, {60, 60}, {50, 60}};
	std::vector<cv::Point2f> shifted = roughly(truth);
	for (cv::Point2f& p : shifted)
		p.y -= 30.0f;
	const std::pair<const cv::Mat1b*, std::vector<cv::Point2f>> kept[] = {
		{&view, tiny}, {&flat, roughly(truth)}, {&view, shifted}};
	for (const auto& [image, corners] : kept)
	{
		std::vector<cv::Point2f> refined = corners;
		refineMarkerCorners(*image, refined, kCells);
		EXPECT_EQ(refined, corners);
	}
}
