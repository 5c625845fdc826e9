#pragma once
// Sub-pixel corners of square markers from their edges.
//
// A marker's corner is an L-shaped junction; a corner window large enough to
// settle on it also reaches into the marker's first cells on small markers,
// and OpenCV 4.6 then moves corners by pixels. Here each side of the marker
// is placed instead on the edge between its black border and the white
// around it (where brightness crosses halfway from dark to white, found to
// sub-pixel along many short profiles across the side and fitted with a
// line by least squares, without the profiles that caught another edge),
// and the corners where adjacent sides meet.

#include <kestrava/algorithms/markers/AprilTagLibrary.h>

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

/// Whether the square with `corners` (top-left, top-right, bottom-right and
/// bottom-left of the tag as drawn) could be a tag at all and shows the
/// cells `tag` of a tag of `squareCells` cells across: a plausible square
/// (below), every cell inside the image, black and white clearly apart, and
/// no cell read clearly on the wrong side of the threshold between them
/// (which follows uneven light across the tag; cells sharpened against blur).
bool cellsAgree(const cv::Mat& grey, const std::vector<cv::Point2f>& corners, const AprilTagLibrary::Cells& tag,
				int squareCells);

/// Whether `corners` can be the four corners of a square seen by a camera
/// from its printed side (convex and clockwise on the image, y down, as a
/// tag's corners are listed; a mirrored reading runs counter-clockwise) with
/// at least one pixel a cell along each side.
bool plausibleSquare(const std::vector<cv::Point2f>& corners, int squareCells);

}    // namespace Kestrava
