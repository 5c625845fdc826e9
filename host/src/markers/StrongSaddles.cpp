#include "StrongSaddles.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Kestrava {

namespace {

/// Saddles at least this share of the view's strongest count as strong: on
/// real boards placed in a photograph, the board's inner corners mostly are,
/// and few of the photograph's saddles.
constexpr double kStrongShare = 0.2;
/// The side, in pixels of the view, of the window strong saddles are counted
/// in: a board of 9x6 inner corners and squares up to 20 px fits it whole, a
/// larger board shows it most of its corners.
constexpr int kCountingWindowSide = 192;
/// Of a board's inner corners, the share the window must hold as strong
/// saddles: boards of 29 px squares (left01-05) show 25 to 42 of their 54
/// there, boards of 10 to 14 px squares 70 and more.
constexpr double kLeastCornerShare = 0.4;
/// Of a board's inner corners, the share the window must hold as strong
/// saddles for a board too small for a view's reduced copies to be looked
/// for: boards of 10 to 14 px squares show 70 to 86 of their 54 (the
/// corners of its rim and of the photograph of the board besides), board-free
/// photographs of 1600x1200 mostly fewer than 43 (19 of OpenCV's 65 sample
/// photographs more: text, a mandrill's fur, a circuit board, windows).
constexpr double kGatherCornerShare = 0.8;
/// How many strong saddles, for each of a board's inner corners, the box
/// around the gathered saddles holds at least and at most where it may be a
/// board: 1.3 to 1.9 on real and rendered boards of 10 to 29 px squares in
/// photographs of 1920x1080 and 3840x2160 (with the corners the photograph
/// of the board shows besides); more on a textured part of a photograph
/// (letters, foliage, a circuit board), where the classic finder spends
/// long and finds nothing.
constexpr double kLeastSaddlesPerCorner = 1.;
constexpr double kMostSaddlesPerCorner = 2.2;

/// How many times the box around a board's strong saddles is grown by the
/// saddles' spacing to take in those of a board larger than the window.
constexpr int kMostGrowths = 8;

cv::Rect boxOfSaddles(const cv::Mat& strong, const cv::Rect& within)
{
	const cv::Rect inside = within & cv::Rect(0, 0, strong.cols, strong.rows);
	std::vector<cv::Point> saddles;
	cv::findNonZero(strong(inside), saddles);
	return saddles.empty() ? cv::Rect() : cv::boundingRect(saddles) + inside.tl();
}

/// The mean spacing of the strong saddles in `box`, as if they lay on a square grid.
float meanSpacing(const cv::Mat& strong, const cv::Rect& box)
{
	const int saddles = std::max(1, cv::countNonZero(strong(box)));
	return std::sqrt(static_cast<float>(box.area()) / static_cast<float>(saddles));
}

/// The box of the strong saddles in `window` grown while it takes in more,
/// a step of one and a half times their spacing in the window at a time: a
/// board's corners lie closer to each other than the photograph's strong
/// saddles around it. The step stays that of the window, where the board's
/// corners are most of the saddles; worked out again on a box that has
/// taken in sparser saddles, it would grow with each step.
cv::Rect gatheredSaddles(const cv::Mat& strong, const cv::Rect& window)
{
	cv::Rect box = boxOfSaddles(strong, window);
	if (box.empty())
		return box;
	const int step = static_cast<int>(std::ceil(1.5f * meanSpacing(strong, box)));
	for (int growth = 0; growth < kMostGrowths; ++growth)
	{
		const cv::Rect grown = boxOfSaddles(strong, cv::Rect(box.x - step, box.y - step, box.width + 2 * step,
															   box.height + 2 * step));
		if (grown == box)
			break;
		box = grown;
	}
	return box;
}

}    // namespace

DensestStrongSaddles densestStrongSaddles(const cv::Mat& strengths, int reduction)
{
	DensestStrongSaddles densest;
	densest.reduction = reduction;
	const int side = std::max(3, kCountingWindowSide / reduction);
	cv::threshold(strengths, densest.strong, kStrongShare * 255., 1., cv::THRESH_BINARY);
	// a window holds at most a quarter of its pixels as saddles: 16 bits hold its count
	cv::Mat count;
	cv::boxFilter(densest.strong, count, CV_16U, cv::Size(side, side), cv::Point(-1, -1), false);
	cv::Point at;
	cv::minMaxLoc(count, nullptr, &densest.saddles, nullptr, &at);
	densest.window = cv::Rect(at.x - side / 2, at.y - side / 2, side, side);
	return densest;
}

bool strongSaddlesGather(const DensestStrongSaddles& densest, const cv::Size& pattern)
{
	return densest.saddles >= kGatherCornerShare * static_cast<double>(pattern.area());
}

std::vector<cv::Rect> strongSaddlesRegions(const DensestStrongSaddles& densest, const cv::Size& pattern,
										   const cv::Size& viewSize)
{
	const int reduction = densest.reduction;
	if (densest.saddles < kLeastCornerShare * static_cast<double>(pattern.area()))
		return {};
	const cv::Mat& strong = densest.strong;
	const cv::Rect& window = densest.window;
	const cv::Rect box = gatheredSaddles(strong, window);
	const double saddles = box.empty() ? 0. : static_cast<double>(cv::countNonZero(strong(box)));
	const double corners = static_cast<double>(pattern.area());
	if (saddles < kLeastSaddlesPerCorner * corners || saddles > kMostSaddlesPerCorner * corners)
		return {};
	// room for the outer squares and the finder's border checks, in the
	// view's pixels: the saddles' spacing, which the photograph's own saddles
	// in the box stretch beyond the board's squares, one and a half times and
	// a little more. A wider part shows the classic finder more of the
	// photograph, whose grey levels can draw its global threshold off the
	// board (on left05 placed in a 1920x1080 view: 13 ms to find the board
	// in a part 24 px wider each way, 2 ms in this one); where this one cuts
	// into the board's outer squares, the wider one holds them.
	const float scale = static_cast<float>(reduction);
	const float spacing = scale * meanSpacing(strong, box);
	const cv::Rect inView(reduction * box.x, reduction * box.y, reduction * (box.width + 1), reduction * (box.height + 1));
	std::vector<cv::Rect> framings;
	for (const float margin : {std::ceil(1.5f * spacing + 8.f), std::ceil(2.f * spacing + 16.f)})
	{
		const int m = static_cast<int>(margin);
		framings.push_back(cv::Rect(inView.x - m, inView.y - m, inView.width + 2 * m, inView.height + 2 * m) &
						   cv::Rect(cv::Point(), viewSize));
	}
	return framings;
}

}    // namespace Kestrava
