#include "ChessboardPlaces.h"

#include "SaddleMap.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace Kestrava {

namespace {

/// A board the reduced copies miss has squares of at most this many of the
/// finest copy's pixels: too few for the sector-based finder under blur and
/// noise.
constexpr float kMissedSquareSide = 8.f;
/// How many places of the view that look most like a small board are searched.
constexpr int kSmallBoardPlaces = 3;
/// Of the board's inner corners, the share a place must show as saddles.
constexpr float kSaddleShare = 0.6f;
/// Saddles per inner corner of a small board that a window of its extent
/// must hold for saddles to gather as on the board: a board's window holds
/// more, its rim's corners being saddles too (72 to 84 for a board of 9x6
/// inner corners, 28 to 37 for 5x4, on degraded views of squares of 5 to 10
/// pixels), a window on floor tiles fewer (at most 39 and 18 at 640x480).
constexpr float kGatheredSaddlesPerCorner = 1.f;
/// Saddles on a lattice (latticeSaddleMap) per inner corner of a small board
/// that a window of its extent must hold besides: on real boards of 6 to 10
/// px squares placed in photographs at 640x480 and 800x600, 0.65 and more
/// (the rim's saddles count, the outer inner corners' may not), and 0.7 and
/// more at a quarter of the size for 13 to 22 px squares; on photographs of
/// texture where saddles gather as densely, sheet music 0.2 (0.3 at a
/// quarter), a grid of lines 0.6, most others under 0.5, and up to 4 on a
/// page of printed digits.
constexpr float kLatticeSaddlesPerCorner = 0.4f;
/// The longest step between neighbouring inner corners of a small board, in
/// pixels of the half-size saddle map: twice the side of its squares, for
/// the squares a board is seen with at a slant.
constexpr int kLongestLatticeStep = static_cast<int>(kMissedSquareSide);
/// How much shorter than its place the box around a place's saddles must be
/// to be searched instead of the place; the place's middle of this share is
/// its closer look.
constexpr float kLookCloserShare = 0.8f;
/// How much shorter than its place a box around saddles must be to get one
/// more look, framed wider: no more pixels are searched than for the place.
constexpr float kLookWiderShare = 0.5f;
/// A crop with a longer side than this is not enlarged for the finder: its
/// squares are large enough, and the finder's cost grows with the pixels.
constexpr int kLargestCropToEnlarge = 400;

int longerSide(const cv::Rect& rect)
{
	return std::max(rect.width, rect.height);
}

/// `rect` shrunk about its centre to `share` of its width and height.
cv::Rect shrunk(const cv::Rect& rect, float share)
{
	const int width = static_cast<int>(share * static_cast<float>(rect.width));
	const int height = static_cast<int>(share * static_cast<float>(rect.height));
	return cv::Rect(rect.x + (rect.width - width) / 2, rect.y + (rect.height - height) / 2, width, height);
}

/// `rect` grown about its centre by `share` of its width and height on each side.
cv::Rect grown(const cv::Rect& rect, float share)
{
	const int dx = static_cast<int>(share * static_cast<float>(rect.width));
	const int dy = static_cast<int>(share * static_cast<float>(rect.height));
	return cv::Rect(rect.x - dx, rect.y - dy, rect.width + 2 * dx, rect.height + 2 * dy);
}

/// The extent, in pixels of the view, of a board of `pattern` inner corners
/// whose squares are kMissedSquareSide pixels of a copy reduced `reduction` times.
float smallBoardExtent(const cv::Size& pattern, float reduction)
{
	return static_cast<float>(std::max(pattern.width, pattern.height) + 1) * kMissedSquareSide * reduction;
}

/// The side of the window of the half-size saddle map over which the
/// saddles of a board of `extent` pixels of the view are counted.
int countingWindow(float extent)
{
	return std::max(3, static_cast<int>(extent / 2.f));
}

/// The saddles of the half-size saddle map `points` in the `window` around each pixel.
cv::Mat saddleCounts(const cv::Mat& points, int window)
{
	// a window holds at most a quarter of its pixels as saddles: 16 bits hold its count
	cv::Mat count;
	cv::boxFilter(points, count, CV_16U, cv::Size(window, window), cv::Point(-1, -1), false);
	return count;
}

/// The most saddles of the saddle map `points` in any `window`.
double mostInWindow(const cv::Mat& points, int window)
{
	double most = 0.;
	cv::minMaxLoc(saddleCounts(points, window), nullptr, &most);
	return most;
}

/// Whether a `window` of the saddle map of `size` holds saddles on a board's
/// lattice for kLatticeSaddlesPerCorner of a board's `corners`.
bool latticeGathers(const std::vector<Saddle>& saddles, const cv::Size& size, int window, double corners)
{
	return mostInWindow(latticeSaddleMap(saddles, size, kLongestLatticeStep), window) >=
		   kLatticeSaddlesPerCorner * corners;
}

int enlargementOf(const cv::Rect& crop)
{
	return longerSide(crop) <= kLargestCropToEnlarge ? 2 : 1;
}

/// The part of the view a board whose saddles gather in `window` (of the
/// half-size saddle map `points`) may cover: the saddles' box with room for
/// the outer squares, the saddles the map may lack at the board's rim and
/// the finder's border checks; within `place`.
cv::Rect aroundSaddles(const cv::Mat& points, const cv::Rect& window, const cv::Size& pattern, const cv::Rect& place)
{
	const cv::Rect inside = window & cv::Rect(0, 0, points.cols, points.rows);
	std::vector<cv::Point> saddles;
	cv::findNonZero(points(inside), saddles);
	if (saddles.empty())
		return place;
	const cv::Rect box = cv::boundingRect(saddles) + inside.tl();
	// the longest the squares can be if the saddles span the board's inner corners
	const float square = 2.f * static_cast<float>(std::max(box.width, box.height)) /
						 static_cast<float>(std::max(1, std::max(pattern.width, pattern.height) - 1));
	const int margin = static_cast<int>(std::ceil(3.f * square)) + 16;
	const cv::Rect around(2 * box.x - margin, 2 * box.y - margin, 2 * box.width + 2 * margin,
						  2 * box.height + 2 * margin);
	return around & place;
}

/// The crops of a place that reaches `whole`, whose saddles lie in `gathered`.
void addCrops(const cv::Rect& whole, const cv::Rect& gathered, std::vector<PlaceCrop>& crops)
{
	if (longerSide(gathered) > kLookCloserShare * longerSide(whole))
	{
		// saddles spread over most of the place: the place, then its middle
		const cv::Rect middle = shrunk(whole, kLookCloserShare);
		crops.push_back({whole, 1});
		crops.push_back({middle, enlargementOf(middle)});
		return;
	}
	// saddles gathered in a part of the place: that part, enlarged when small
	crops.push_back({gathered, 1});
	if (enlargementOf(gathered) > 1)
		crops.push_back({gathered, 2});
	// on squares of a few pixels the finder's success turns on the crop's
	// framing: a small box gets one more look, framed wider
	if (longerSide(gathered) > kLookWiderShare * longerSide(whole))
		return;
	const cv::Rect wider = grown(gathered, 0.25f) & whole;
	if (wider != gathered && longerSide(wider) <= kLargestCropToEnlarge)
		crops.push_back({wider, 2});
}

}    // namespace

bool saddlesGatherAsOnSmallBoard(const cv::Mat& half, const cv::Size& pattern)
{
	const std::vector<Saddle> saddles = findSaddles(half);
	const int window = countingWindow(smallBoardExtent(pattern, 1.f));
	const double corners = static_cast<double>(pattern.area());
	if (mostInWindow(saddleMap(saddles, half.size()), window) < kGatheredSaddlesPerCorner * corners)
		return false;
	// the lattice tests cost more than the count; most views where saddles do
	// not gather never reach them
	if (latticeGathers(saddles, half.size(), window, corners))
		return true;
	// The sector-based finder on the halved copy misses some boards of 17 to
	// 22 px squares seen at a slant, which the view itself shows it: their
	// steps are too long for the half size, and their lattice is looked for
	// on the quarter, over a window as much larger.
	if (half.cols < 2 || half.rows < 2)
		return false;
	cv::Mat quarter;
	cv::resize(half, quarter, cv::Size(half.cols / 2, half.rows / 2), 0, 0, cv::INTER_AREA);
	return latticeGathers(findSaddles(quarter), quarter.size(), window, corners);
}

std::vector<PlaceCrop> smallBoardCrops(const cv::Mat& half, const cv::Size& viewSize, float reduction,
									   const cv::Size& pattern)
{
	const float extent = smallBoardExtent(pattern, reduction);
	const int window = countingWindow(extent);
	const cv::Mat points = saddlePoints(half);
	cv::Mat count = saddleCounts(points, window);
	const double least = kSaddleShare * static_cast<double>(pattern.area());
	const cv::Rect view(cv::Point(), viewSize);
	std::vector<PlaceCrop> crops;
	for (int place = 0; place < kSmallBoardPlaces; ++place)
	{
		double most = 0.;
		cv::Point at;
		cv::minMaxLoc(count, nullptr, &most, nullptr, &at);
		if (most < least)
			break;
		const int reach = static_cast<int>(std::ceil(1.25f * extent));
		const cv::Rect whole = cv::Rect(2 * at.x - reach, 2 * at.y - reach, 2 * reach, 2 * reach) & view;
		const cv::Rect counted(at.x - window / 2, at.y - window / 2, window, window);
		addCrops(whole, aroundSaddles(points, counted, pattern, whole), crops);
		// the next place must not show the same saddles
		cv::rectangle(count, cv::Rect(at.x - window, at.y - window, 2 * window + 1, 2 * window + 1), cv::Scalar(0),
					  cv::FILLED);
	}
	return crops;
}

}    // namespace Kestrava
