#pragma once
// Where a chessboard lies in a view of little texture, from the saddle points
// of a reduced copy (SaddleMap.h): a board's inner corners, where two dark
// and two light squares meet, are the view's strongest saddles, and they
// gather within the board's extent, where the saddles of windows, tiles or
// foliage are weaker or spread out. So the view's part around the window
// that holds most strong saddles is where OpenCV's classic finder at full
// size looks first, at a fraction of what it spends on the whole view.

#include <opencv2/core.hpp>

#include <vector>

namespace Kestrava {

/// The strong saddles of a copy of a view reduced `reduction` times (from
/// its saddleStrengths()), and the window of the copy that holds the most of
/// them. Worked out once per view: both questions below ask it.
struct DensestStrongSaddles
{
	cv::Mat strong;    // 1 at a strong saddle, else 0
	cv::Rect window;
	double saddles = 0.;
	int reduction = 1;
};

DensestStrongSaddles densestStrongSaddles(const cv::Mat& strengths, int reduction);

/// Whether the strongest saddles gather in a window as densely as the
/// corners of a board of `pattern` whose squares are too small for the
/// view's reduced copies.
bool strongSaddlesGather(const DensestStrongSaddles& densest, const cv::Size& pattern);

/// The part of a view of `viewSize` pixels around the window where the most
/// of the strongest saddles gather, when they are as many as a good share of
/// the inner corners of a board of `pattern` and no more than such a board
/// shows: framed closely, then more widely. None where they do not gather so.
std::vector<cv::Rect> strongSaddlesRegions(const DensestStrongSaddles& densest, const cv::Size& pattern,
										   const cv::Size& viewSize);

}    // namespace Kestrava
