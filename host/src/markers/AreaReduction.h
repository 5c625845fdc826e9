#pragma once
// A view reduced by a power of two, each pixel the mean of the block of
// pixels it covers, exactly as OpenCV's area interpolation gives it (its
// means rounded half up on halving, else to the nearest even value) at a
// fraction of its cost on larger factors: OpenCV gathers each block pixel by
// pixel there, which on a 3840x2160 view reduced four times takes half of
// what its quickest chessboard search spends on that view.

#include <opencv2/core.hpp>

namespace Kestrava {

/// Whether reducedByArea() reduces `size` by `factor`: a power of two from 2
/// to 16 that divides both sides.
bool reducesByArea(const cv::Size& size, int factor);

/// `grey` (8-bit, one channel) reduced `factor` times each way, as
/// cv::resize with INTER_AREA gives it; `grey`'s size as reducesByArea() asks.
cv::Mat reducedByArea(const cv::Mat& grey, int factor);

}    // namespace Kestrava
