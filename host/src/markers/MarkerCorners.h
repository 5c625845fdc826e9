#pragma once
// Sub-pixel corners of square markers from their edges.
//
// A marker's corner is an L-shaped junction; a corner window large enough to
// settle on it also reaches into the marker's first cells on small markers,
// and OpenCV 4.6 then moves corners by pixels. Here each side of the marker
// is placed instead on the edge between its black border and the white
// around it (where brightness crosses halfway from dark to white, found to
// sub-pixel along many short profiles across the side and fitted with a
// line), and the corners where adjacent sides meet.

#include <opencv2/core.hpp>

#include <vector>

namespace Kestrava {

/// Refines the four corners of one marker (in the order the detector gives
/// them) that has `cellsPerSide` cells across, border included; with
/// `darkInside` false the border is white and the ring around it black (the
/// reversed AprilTag borders), and the edge between them is found. Corners are
/// kept where the edges cannot be measured (cells under 2.5 pixels, too
/// little contrast, a side out of the image) or where the fit moves them
/// farther than the profiles reach.
void refineMarkerCorners(const cv::Mat& grey, std::vector<cv::Point2f>& corners, int cellsPerSide,
						 bool darkInside = true);

}    // namespace Kestrava
