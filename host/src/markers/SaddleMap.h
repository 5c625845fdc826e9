#pragma once
// Where a view's grey level has saddle points, which the chessboard search
// counts to find the places a board too small for its other looks may be in.
// A chessboard's inner corners, where two dark and two light squares meet,
// are saddles four times as strong as the corner of a square of the same
// contrast (of a tile, a letter); texture has saddles too, so where they
// gather densely a board may be, no more. A board's saddles also sit on a
// lattice: each inner corner has neighbours at two steps either way, and at
// each of them dark and light squares have swapped places.

#include <opencv2/core.hpp>

#include <vector>

namespace Kestrava {

/// One saddle point of a view's grey level.
struct Saddle
{
	/// its pixel
	cv::Point at;
	/// the axes of the grey level's curvature there, in doubled angles: (the
	/// second derivative across minus that down, twice the mixed one). The
	/// saddles at two neighbouring inner corners of a chessboard, where dark
	/// and light squares have swapped places, turn the other way: this points
	/// the opposite way.
	cv::Point2f turn;
	/// its response as a share of the view's strongest, in (0, 1]
	float strength = 0.f;
};

/// The saddle points of the grey level of `halfGrey` (8-bit, one channel, a
/// half-size copy of the view), row by row: where minus the Hessian's
/// determinant of the grey level smoothed at sigma 1 is strongest in its 3x3
/// neighbourhood and above a twentieth of the view's strongest.
std::vector<Saddle> findSaddles(const cv::Mat& halfGrey);

/// `saddles` as a map of `size`: 1 at each saddle, else 0.
cv::Mat saddleMap(const std::vector<Saddle>& saddles, const cv::Size& size);

/// The saddle map of `halfGrey` (saddleMap of findSaddles): the map has the
/// size of `halfGrey`, whatever its size.
cv::Mat saddlePoints(const cv::Mat& halfGrey);

/// The map of `size` of those of `saddles` that sit as a chessboard's inner
/// corners do: with saddles turned the other way at about +d and -d for two
/// steps d of other directions, 1.5 to `longestStep` pixels long. A drawn
/// grid of lines has such saddles at every crossing; photographed texture
/// mostly has fewer than a board where its saddles gather as densely (sheet
/// music a fifth as many).
cv::Mat latticeSaddleMap(const std::vector<Saddle>& saddles, const cv::Size& size, int longestStep);

/// The saddle points of saddlePoints() with their strength: at each, its
/// response as a share of the view's strongest, scaled to 1..255 (255 the
/// strongest); 0 elsewhere.
cv::Mat saddleStrengths(const cv::Mat& halfGrey);

}    // namespace Kestrava
