#pragma once
// Where a view's grey level has saddle points, which the chessboard search
// counts to find the places a board too small for its other looks may be in.
// A chessboard's inner corners, where two dark and two light squares meet,
// are saddles four times as strong as the corner of a square of the same
// contrast (of a tile, a letter); texture has saddles too, so where they
// gather densely a board may be, no more.

#include <opencv2/core.hpp>

namespace Kestrava {

/// One saddle point of the grey level of `halfGrey` (8-bit, one channel, a
/// half-size copy of the view) per pixel: 1 where minus the Hessian's
/// determinant of the grey level smoothed at sigma 1 is strongest in its 3x3
/// neighbourhood and above a twentieth of the view's strongest, else 0. The
/// map has the size of `halfGrey`, whatever its size.
cv::Mat saddlePoints(const cv::Mat& halfGrey);

/// The saddle points of saddlePoints() with their strength: at each, its
/// response as a share of the view's strongest, scaled to 1..255 (255 the
/// strongest); 0 elsewhere.
cv::Mat saddleStrengths(const cv::Mat& halfGrey);

}    // namespace Kestrava
