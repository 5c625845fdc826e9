#pragma once
// Where a chessboard too small for the chessboard search's reduced copies of
// a view may be: whether the view's saddle points (SaddleMap.h) gather
// anywhere as densely as the board's inner corners would, the few places
// where they do, and the crops of each place that the sector-based finder
// looks at. On squares of a few pixels its success turns on the crop's
// framing and on enlarging the crop.

#include <opencv2/core.hpp>

#include <vector>

namespace Kestrava {

/// A part of the view for the sector-based finder, enlarged `enlargement`
/// times before it looks.
struct PlaceCrop
{
	cv::Rect crop;
	int enlargement = 1;
};

/// True when the saddles of `half` (the view halved, INTER_AREA, at least one
/// pixel each way) gather somewhere as densely as the inner corners of a
/// board of `pattern` whose squares are under 8 pixels of the view, and as
/// on a board: a window of that board's extent holds at least as many
/// saddles as the board has inner corners, and such a window holds saddles
/// on a board's lattice (latticeSaddleMap) for a good share of them, on the
/// half or the quarter of the view.
bool saddlesGatherAsOnSmallBoard(const cv::Mat& half, const cv::Size& pattern);

/// The crops, in the order they are searched, of up to three places of a
/// view of `viewSize` that may hold a board of `pattern` inner corners whose
/// squares are under 8 pixels of a copy of the view reduced `reduction`
/// times: most saddles first, each around a window of the board's longest
/// extent that holds saddles for most of its inner corners, and at most a
/// square of twice that extent. `half` is the view halved (INTER_AREA), at
/// least one pixel each way.
std::vector<PlaceCrop> smallBoardCrops(const cv::Mat& half, const cv::Size& viewSize, float reduction,
									   const cv::Size& pattern);

}    // namespace Kestrava
