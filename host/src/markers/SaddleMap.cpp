#include "SaddleMap.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

namespace Kestrava {

namespace {

/// Saddles weaker than this share of the view's strongest are not counted.
constexpr float kSaddleFloor = 0.05f;
/// Rows of the half-size view whose saddle response is worked out at a time:
/// the filters' images stay a few hundred kilobytes, used again strip after
/// strip, where view-sized float images would cost more in fresh pages than
/// the filtering itself.
constexpr int kSaddleStripRows = 64;
/// Rows a strip's filters read beyond it: the Gaussian's reach at sigma 1
/// (4), the second derivatives' (1) and the 3x3 peak test's (1), rounded up.
constexpr int kSaddleStripMargin = 8;

/// A pixel at which the saddle response is strongest in its 3x3 neighbourhood.
struct SaddleCandidate
{
	int x = 0;
	int y = 0;
	float response = 0.f;
};

/// Minus the Hessian's determinant of the smoothed grey level (positive where
/// the curvatures have opposite signs) on `rows` of `halfGrey` and the row
/// beyond each end that lies in the view; `firstRow` is the view's row of
/// the result's first.
cv::Mat saddleResponse(const cv::Mat& halfGrey, const cv::Range& rows, int& firstRow)
{
	const int top = std::max(0, rows.start - kSaddleStripMargin);
	const int bottom = std::min(halfGrey.rows, rows.end + kSaddleStripMargin);
	cv::Mat smooth;
	halfGrey.rowRange(top, bottom).convertTo(smooth, CV_32F);
	// the strip's own border rows are reflected: wrong only within the margin,
	// except at the view's border, which the whole view reflects the same way
	cv::GaussianBlur(smooth, smooth, cv::Size(0, 0), 1.0);
	cv::Mat xx, yy, xy;
	cv::Sobel(smooth, xx, CV_32F, 2, 0, 3);
	cv::Sobel(smooth, yy, CV_32F, 0, 2, 3);
	cv::Sobel(smooth, xy, CV_32F, 1, 1, 3);
	firstRow = std::max(0, rows.start - 1);
	const cv::Range kept(firstRow - top, std::min(halfGrey.rows, rows.end + 1) - top);
	return xy.rowRange(kept).mul(xy.rowRange(kept)) - xx.rowRange(kept).mul(yy.rowRange(kept));
}

/// The saddle candidates of `rows`: strongest in their 3x3 neighbourhood and
/// above the least response that counts, given the `strongest` response so
/// far (which they raise).
void addSaddleCandidates(const cv::Mat& halfGrey, const cv::Range& rows, std::vector<SaddleCandidate>& candidates,
						 float& strongest)
{
	int firstRow = 0;
	const cv::Mat response = saddleResponse(halfGrey, rows, firstRow);
	cv::Mat peaks;
	// beyond the view, the dilation's border counts as lower than any response
	cv::dilate(response, peaks, cv::Mat());
	for (int y = rows.start; y < rows.end; ++y)
	{
		const float* value = response.ptr<float>(y - firstRow);
		const float* peak = peaks.ptr<float>(y - firstRow);
		for (int x = 0; x < response.cols; ++x)
			if (value[x] >= peak[x] && value[x] > std::max(kSaddleFloor * strongest, 1e-3f))
			{
				candidates.push_back({x, y, value[x]});
				strongest = std::max(strongest, value[x]);
			}
	}
}

}    // namespace

cv::Mat saddleStrengths(const cv::Mat& halfGrey)
{
	std::vector<SaddleCandidate> candidates;
	float strongest = 0.f;
	for (int row = 0; row < halfGrey.rows; row += kSaddleStripRows)
		addSaddleCandidates(halfGrey, cv::Range(row, std::min(halfGrey.rows, row + kSaddleStripRows)), candidates,
							strongest);
	const float floor = std::max(kSaddleFloor * strongest, 1e-3f);
	cv::Mat strengths = cv::Mat::zeros(halfGrey.size(), CV_8U);
	for (const SaddleCandidate& c : candidates)
		if (c.response > floor)
			strengths.at<uchar>(c.y, c.x) = cv::saturate_cast<uchar>(std::max(1.f, 255.f * c.response / strongest));
	return strengths;
}

cv::Mat saddlePoints(const cv::Mat& halfGrey)
{
	cv::Mat points;
	cv::min(saddleStrengths(halfGrey), 1, points);
	return points;
}

}    // namespace Kestrava
