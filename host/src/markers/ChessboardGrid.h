#pragma once
// How closely a chessboard's found inner corners follow the grid of a flat
// board as a camera sees it. Along a straight row the corners of a tilted
// board crowd together towards the far side, so the distance of a corner from
// the midpoint of its neighbours grows with foreshortening and says nothing
// about a misplaced corner; a homography through a corner's neighbours holds
// perspective exactly and the lens's bending nearly, over so short a reach.

#include <opencv2/core.hpp>

#include <vector>

namespace Kestrava {

/// The farthest any of `corners` (a board of `pattern` inner corners, across
/// and down, at least 3 each way, listed row by row) lies, in pixels, from
/// where the homography through the other corners of its 3x3 block of the
/// grid puts it, less `bendPerStep` of the shortest step between neighbours
/// in that block (what a lens may bend the board over it); the block of a
/// corner at the board's rim is the nearest one inside the board. Infinite
/// where a block's corners fix no homography.
double farthestOffGrid(const std::vector<cv::Point2f>& corners, const cv::Size& pattern, double bendPerStep = 0.);

/// Half the shortest distance, along x or y, between a corner and any of its
/// eight neighbours in the grid, in whole pixels: a refinement window of that
/// half-width (a box) holds no other corner with the edges that run to it,
/// also where a strong tilt shears the squares and brings a corner's diagonal
/// neighbour closer than its neighbours in the row and column.
int windowClearOfNeighbours(const std::vector<cv::Point2f>& corners, const cv::Size& pattern);

}    // namespace Kestrava
