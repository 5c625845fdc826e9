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

/// The box of the strong saddles in `window` grown, a step of one and a half
/// times their spacing at a time, while it takes in more: a board's corners
/// lie closer to each other than the photograph's strong saddles around it.
cv::Rect gatheredSaddles(const cv::Mat& strong, const cv::Rect& window)
{
	cv::Rect box = boxOfSaddles(strong, window);
	for (int growth = 0; growth < kMostGrowths && !box.empty(); ++growth)
	{
		const int step = static_cast<int>(std::ceil(1.5f * meanSpacing(strong, box)));
		const cv::Rect grown = boxOfSaddles(strong, cv::Rect(box.x - step, box.y - step, box.width + 2 * step,
															   box.height + 2 * step));
		if (grown == box)
			break;
		box = grown;
	}
	return box;
}

}    // namespace

std::optional<cv::Rect> strongSaddlesRegion(const cv::Mat& strengths, int reduction, const cv::Size& pattern,
											const cv::Size& viewSize)
{
	const int window = std::max(3, kCountingWindowSide / reduction);
	cv::Mat strong;
	cv::threshold(strengths, strong, kStrongShare * 255., 1., cv::THRESH_BINARY);
	// a window holds at most a quarter of its pixels as saddles: 16 bits hold its count
	cv::Mat count;
	cv::boxFilter(strong, count, CV_16U, cv::Size(window, window), cv::Point(-1, -1), false);
	double most = 0.;
	cv::Point at;
	cv::minMaxLoc(count, nullptr, &most, nullptr, &at);
	if (most < kLeastCornerShare * static_cast<double>(pattern.area()))
		return std::nullopt;
	const cv::Rect box = gatheredSaddles(strong, cv::Rect(at.x - window / 2, at.y - window / 2, window, window));
	// room for the outer squares and the finder's border checks: two squares
	// and more, in the view's pixels
	const float scale = static_cast<float>(reduction);
	const int margin = static_cast<int>(std::ceil(2.f * scale * meanSpacing(strong, box) + 16.f));
	const cv::Rect region(static_cast<int>(scale * static_cast<float>(box.x)) - margin,
						  static_cast<int>(scale * static_cast<float>(box.y)) - margin,
						  static_cast<int>(scale * static_cast<float>(box.width + 1)) + 2 * margin,
						  static_cast<int>(scale * static_cast<float>(box.height + 1)) + 2 * margin);
	return region & cv::Rect(cv::Point(), viewSize);
}

}    // namespace Kestrava
