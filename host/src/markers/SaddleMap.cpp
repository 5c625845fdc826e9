#include "SaddleMap.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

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

/// The shortest step between lattice neighbours: the 3x3 peak test keeps
/// saddles at least 2 pixels apart across, and 1.4 pixels apart diagonally
/// is one blurred corner.
constexpr float kShortestLatticeStep = 1.5f;
/// How far, beyond a quarter of the step, the saddle a step back may lie
/// from where the lattice puts it: saddles lie on whole pixels, and
/// perspective makes the steps either way differ.
constexpr float kLatticeSlack = 0.75f;
/// Two steps along directions whose cosine is above this are one direction.
constexpr float kSameDirection = 0.9f;

/// A pixel at which the saddle response is strongest in its 3x3 neighbourhood.
struct SaddleCandidate
{
	Saddle saddle;
	float response = 0.f;
};

/// The saddle response of a strip of the view: minus the Hessian's
/// determinant of the smoothed grey level (positive where the curvatures
/// have opposite signs), and the doubled angle of its axes as two images.
struct StripResponse
{
	cv::Mat response;
	cv::Mat turnX;
	cv::Mat turnY;
	/// the view's row of the images' first
	int firstRow = 0;
};

/// The saddle response on `rows` of `halfGrey` and the row beyond each end
/// that lies in the view.
StripResponse saddleResponse(const cv::Mat& halfGrey, const cv::Range& rows)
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
	StripResponse out;
	out.firstRow = std::max(0, rows.start - 1);
	const cv::Range kept(out.firstRow - top, std::min(halfGrey.rows, rows.end + 1) - top);
	out.response = xy.rowRange(kept).mul(xy.rowRange(kept)) - xx.rowRange(kept).mul(yy.rowRange(kept));
	out.turnX = xx.rowRange(kept) - yy.rowRange(kept);
	out.turnY = 2.f * xy.rowRange(kept);
	return out;
}

/// The saddle candidates of `rows`: strongest in their 3x3 neighbourhood and
/// above the least response that counts, given the `strongest` response so
/// far (which they raise).
void addSaddleCandidates(const cv::Mat& halfGrey, const cv::Range& rows, std::vector<SaddleCandidate>& candidates,
						 float& strongest)
{
	const StripResponse strip = saddleResponse(halfGrey, rows);
	cv::Mat peaks;
	// beyond the view, the dilation's border counts as lower than any response
	cv::dilate(strip.response, peaks, cv::Mat());
	for (int y = rows.start; y < rows.end; ++y)
	{
		const int row = y - strip.firstRow;
		const float* value = strip.response.ptr<float>(row);
		const float* peak = peaks.ptr<float>(row);
		for (int x = 0; x < strip.response.cols; ++x)
			if (value[x] >= peak[x] && value[x] > std::max(kSaddleFloor * strongest, 1e-3f))
			{
				const cv::Point2f turn(strip.turnX.at<float>(row, x), strip.turnY.at<float>(row, x));
				candidates.push_back({{cv::Point(x, y), turn}, value[x]});
				strongest = std::max(strongest, value[x]);
			}
	}
}

bool turnedApart(const Saddle& a, const Saddle& b)
{
	return a.turn.dot(b.turn) < 0.f;
}

/// The steps from `saddles[at]` to the saddles turned the other way from 1.5
/// to `longestStep` pixels off; `indexOf` holds each saddle's index at its pixel, -1 elsewhere.
void stepsToTurnedApart(const std::vector<Saddle>& saddles, const cv::Mat1i& indexOf, size_t at, int longestStep,
						std::vector<cv::Point>& steps)
{
	steps.clear();
	const Saddle& from = saddles[at];
	const int y0 = std::max(0, from.at.y - longestStep), y1 = std::min(indexOf.rows - 1, from.at.y + longestStep);
	const int x0 = std::max(0, from.at.x - longestStep), x1 = std::min(indexOf.cols - 1, from.at.x + longestStep);
	const int longest2 = longestStep * longestStep;
	for (int y = y0; y <= y1; ++y)
	{
		const int* index = indexOf[y];
		for (int x = x0; x <= x1; ++x)
		{
			if (index[x] < 0)
				continue;
			const cv::Point step(x - from.at.x, y - from.at.y);
			const int length2 = step.dot(step);
			if (length2 >= kShortestLatticeStep * kShortestLatticeStep && length2 <= longest2 &&
				turnedApart(from, saddles[static_cast<size_t>(index[x])]))
				steps.push_back(step);
		}
	}
}

/// Whether `steps` hold, for two directions, a step and one about back.
bool stepsFormLattice(const std::vector<cv::Point>& steps)
{
	cv::Point2f firstDirection;
	bool haveFirst = false;
	for (const cv::Point& step : steps)
	{
		const float length = std::sqrt(static_cast<float>(step.dot(step)));
		const float slack = 0.25f * length + kLatticeSlack;
		const bool stepBack = std::any_of(steps.begin(), steps.end(), [&](const cv::Point& back) {
			const cv::Point sum = step + back;
			return static_cast<float>(sum.dot(sum)) <= slack * slack;
		});
		if (!stepBack)
			continue;
		const cv::Point2f direction(static_cast<float>(step.x) / length, static_cast<float>(step.y) / length);
		if (!haveFirst)
		{
			firstDirection = direction;
			haveFirst = true;
		}
		else if (std::abs(direction.dot(firstDirection)) <= kSameDirection)
			return true;
	}
	return false;
}

}    // namespace

std::vector<Saddle> findSaddles(const cv::Mat& halfGrey)
{
	std::vector<SaddleCandidate> candidates;
	float strongest = 0.f;
	for (int row = 0; row < halfGrey.rows; row += kSaddleStripRows)
		addSaddleCandidates(halfGrey, cv::Range(row, std::min(halfGrey.rows, row + kSaddleStripRows)), candidates,
							strongest);
	const float floor = std::max(kSaddleFloor * strongest, 1e-3f);
	std::vector<Saddle> saddles;
	for (const SaddleCandidate& c : candidates)
		if (c.response > floor)
		{
			saddles.push_back(c.saddle);
			saddles.back().strength = c.response / strongest;
		}
	return saddles;
}

cv::Mat saddleMap(const std::vector<Saddle>& saddles, const cv::Size& size)
{
	cv::Mat points = cv::Mat::zeros(size, CV_8U);
	for (const Saddle& s : saddles)
		points.at<uchar>(s.at) = 1;
	return points;
}

cv::Mat saddlePoints(const cv::Mat& halfGrey)
{
	return saddleMap(findSaddles(halfGrey), halfGrey.size());
}

cv::Mat saddleStrengths(const cv::Mat& halfGrey)
{
	cv::Mat strengths = cv::Mat::zeros(halfGrey.size(), CV_8U);
	for (const Saddle& s : findSaddles(halfGrey))
		strengths.at<uchar>(s.at) = cv::saturate_cast<uchar>(std::max(1.f, 255.f * s.strength));
	return strengths;
}

cv::Mat latticeSaddleMap(const std::vector<Saddle>& saddles, const cv::Size& size, int longestStep)
{
	cv::Mat1i indexOf(size, -1);
	for (size_t i = 0; i < saddles.size(); ++i)
		indexOf(saddles[i].at) = static_cast<int>(i);
	cv::Mat points = cv::Mat::zeros(size, CV_8U);
	std::vector<cv::Point> steps;
	for (size_t i = 0; i < saddles.size(); ++i)
	{
		stepsToTurnedApart(saddles, indexOf, i, longestStep, steps);
		if (steps.size() >= 4 && stepsFormLattice(steps))
			points.at<uchar>(saddles[i].at) = 1;
	}
	return points;
}

}    // namespace Kestrava
