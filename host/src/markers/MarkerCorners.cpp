#include "MarkerCorners.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <limits>
#include <utility>

namespace Kestrava {

namespace {

constexpr double kMinCellPixels = 2.5;
constexpr double kMaxReach = 4.0;
/// Readings along a profile across a side lie at most this far apart
/// (pixels), evenly from one end to the other; the crossing found between two
/// readings is narrowed by halving the gap between them this many times.
constexpr double kProfileStep = 1.0;
constexpr int kCrossingHalvings = 2;
constexpr int kMaxProfileSamples = static_cast<int>(2 * kMaxReach / kProfileStep) + 1;
/// Profiles across each side: one per two pixels of its length, within these.
constexpr int kMinSideSamples = 6;
constexpr int kMaxSideSamples = 40;
/// Least rise of brightness (grey levels per pixel) that counts as an edge,
/// and least difference between the two sides of it.
constexpr double kMinContrast = 4.0;
constexpr double kMinStep = 16.0;
/// A cell is read from points this far (in cells) around its middle, clear
/// of the blur from its neighbours.
constexpr double kCellSpread = 0.2;
/// Blur pulls a cell towards its neighbours: it is pushed back by this
/// share of its difference from each, as the AprilTag library does.
constexpr double kSharpening = 0.25;
/// Least difference (grey levels) between the black and the white of a tag.
constexpr double kMinTagContrast = 16.0;
/// How far (in steps from black to white) a cell may read past the threshold
/// on the wrong side. Read back on rendered tags under blur, noise, JPEG and
/// uneven light, no cell of a true tag came past -0.81; the Tag16h5 tags read
/// in views of texture and noise without any, with the same contrast, had a
/// cell at -1.15 or beyond.
constexpr double kMinCellAgreement = -0.9;

/// Bilinear brightness at (x, y), which must lie inside the image.
inline double brightness(const cv::Mat& grey, double x, double y)
{
	// both are at least 0, where truncation is the floor
	const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
	const double fx = x - x0, fy = y - y0;
	const uchar* top = grey.ptr<uchar>(y0) + x0;
	const uchar* bottom = top + grey.step[0];
	return (1 - fy) * ((1 - fx) * top[0] + fx * top[1]) + fy * ((1 - fx) * bottom[0] + fx * bottom[1]);
}

/// Where brightness crosses `middle` between `from`, of brightness `before`
/// (at most `middle`), and `from + step`, of brightness `after` (above it),
/// as a share of `step`: the gap halved kCrossingHalvings times around the
/// crossing, then read linearly.
double crossing(const cv::Mat& grey, const cv::Point2d& from, const cv::Point2d& step, double before, double after,
				double middle)
{
	double low = 0.0, high = 1.0;
	for (int k = 0; k < kCrossingHalvings; ++k)
	{
		const double half = (low + high) / 2;
		const cv::Point2d p = from + step * half;
		const double value = brightness(grey, p.x, p.y);
		if (value > middle)
			std::tie(high, after) = std::make_pair(half, value);
		else
			std::tie(low, before) = std::make_pair(half, value);
	}
	return low + (middle - before) / (after - before) * (high - low);
}

/// Where brightness rises from the dark marker border to the white around it
/// along `normal` from `start`, within `reach`: where the profile crosses
/// the level halfway between its darkest and brightest values, next to its
/// steepest rise. (For a blurred step this is the edge; the crossing, unlike
/// the peak of the rise, keeps its sub-pixel position when the profile runs
/// along a pixel row, where bilinear sampling makes the rise flat between
/// pixel centres.) The profile is read as far out on either side, so that
/// the halfway level is not pulled towards one side; the crossing is read
/// finer than the profile only where it lies. False when there is no clear
/// rise.
bool edgeAlong(const cv::Mat& grey, const cv::Point2d& start, const cv::Point2d& normal, double reach,
			   cv::Point2d& edge)
{
	for (const double side : {-(reach + 1), reach + 1})
	{
		const cv::Point2d p = start + normal * side;
		if (!(p.x >= 0 && p.x <= grey.cols - 2 && p.y >= 0 && p.y <= grey.rows - 2))
			return false;
	}
	const int n = std::min(static_cast<int>(std::ceil(2 * reach / kProfileStep)) + 1, kMaxProfileSamples);
	const double gap = 2 * reach / (n - 1);
	const cv::Point2d first = start - normal * reach, step = normal * gap;
	double profile[kMaxProfileSamples];
	for (int i = 0; i < n; ++i)
		profile[i] = brightness(grey, first.x + i * step.x, first.y + i * step.y);
	double darkest = profile[0], brightest = profile[0], steepestRise = -std::numeric_limits<double>::infinity();
	int steepest = 1;
	for (int i = 1; i < n; ++i)
	{
		darkest = std::min(darkest, profile[i]);
		brightest = std::max(brightest, profile[i]);
		if (profile[i] - profile[i - 1] > steepestRise)
		{
			steepestRise = profile[i] - profile[i - 1];
			steepest = i;
		}
	}
	if (steepestRise / gap < kMinContrast || brightest - darkest < kMinStep)
		return false;
	const double middle = (darkest + brightest) / 2;
	// the crossing nearest to the steepest rise
	for (int reachOut = 0; reachOut < n; ++reachOut)
		for (const int i : {steepest - reachOut, steepest + reachOut})
			if (i >= 1 && i < n && profile[i - 1] <= middle && profile[i] > middle)
			{
				const double share = crossing(grey, first + step * (i - 1), step, profile[i - 1], profile[i], middle);
				edge = first + step * (i - 1 + share);
				return true;
			}
	return false;
}

/// A straight line through `point` along the unit vector `direction`.
struct Line
{
	cv::Point2d point, direction;
};

/// An edge point is taken to lie on another edge (a smudge beside the side,
/// a cell within reach) when it lies farther from the line than this many
/// spreads of the points about it, and farther than kMinOutlierDistance
/// pixels. The spread is taken from the median distance, as the standard
/// deviation of normal scatter is that median times kSpreadPerMedian.
constexpr double kOutlierSpreads = 3.0;
constexpr double kSpreadPerMedian = 1.4826;
constexpr double kMinOutlierDistance = 0.5;
constexpr int kMaxLineFits = 10;

/// The line through the points with `kept` set with the least sum of squared
/// distances: through their mean, along the long axis of their spread.
Line lineThrough(const cv::Point2d* points, const bool* kept, int count)
{
	int used = 0;
	cv::Point2d mean(0, 0);
	for (int i = 0; i < count; ++i)
		if (kept[i])
		{
			mean += points[i];
			++used;
		}
	mean *= 1.0 / used;
	double xx = 0.0, xy = 0.0, yy = 0.0;
	for (int i = 0; i < count; ++i)
		if (kept[i])
		{
			const cv::Point2d d = points[i] - mean;
			xx += d.x * d.x;
			xy += d.x * d.y;
			yy += d.y * d.y;
		}
	const double angle = 0.5 * std::atan2(2 * xy, xx - yy);
	return {mean, cv::Point2d(std::cos(angle), std::sin(angle))};
}

/// The line fitted to edge points by least squares, refitted without the
/// points that lie on another edge until those stay the same. At least half
/// the points are kept: the limit lies beyond their median distance.
Line fitEdgeLine(const cv::Point2d* points, int count)
{
	bool kept[kMaxSideSamples];
	std::fill(kept, kept + count, true);
	Line line = lineThrough(points, kept, count);
	double distances[kMaxSideSamples], sorted[kMaxSideSamples];
	for (int fit = 1; fit < kMaxLineFits; ++fit)
	{
		for (int i = 0; i < count; ++i)
		{
			const cv::Point2d d = points[i] - line.point;
			distances[i] = std::abs(d.x * line.direction.y - d.y * line.direction.x);
		}
		std::copy(distances, distances + count, sorted);
		std::nth_element(sorted, sorted + count / 2, sorted + count);
		const double limit = std::max(kOutlierSpreads * kSpreadPerMedian * sorted[count / 2], kMinOutlierDistance);
		bool changed = false;
		for (int i = 0; i < count; ++i)
		{
			changed = changed || kept[i] != (distances[i] <= limit);
			kept[i] = distances[i] <= limit;
		}
		if (!changed)
			break;
		line = lineThrough(points, kept, count);
	}
	return line;
}

/// The line (point, direction) along which the side from `a` to `b` meets
/// the white outside the marker (on the side away from `centre`).
bool sideLine(const cv::Mat& grey, const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& centre,
			  double reach, bool darkInside, Line& line)
{
	const cv::Point2d along = cv::Point2d(b - a);
	const double length = std::hypot(along.x, along.y);
	cv::Point2d normal(along.y / length, -along.x / length);
	// profiles run from dark to bright: outwards, or inwards for a white border
	if ((normal.dot(cv::Point2d(a - centre)) < 0) == darkInside)
		normal = -normal;
	const int samples = std::clamp(static_cast<int>(length / 2), kMinSideSamples, kMaxSideSamples);
	cv::Point2d edges[kMaxSideSamples];
	int found = 0;
	for (int i = 0; i < samples; ++i)
	{
		// keep clear of the corners, where the two sides blend
		const double t = 0.15 + 0.7 * i / (samples - 1);
		if (edgeAlong(grey, cv::Point2d(a) + along * t, normal, reach, edges[found]))
			++found;
	}
	if (found < std::max(4, samples / 2))
		return false;
	line = fitEdgeLine(edges, found);
	return true;
}

bool intersect(const Line& l1, const Line& l2, cv::Point2f& out)
{
	const cv::Point2d d1 = l1.direction, d2 = l2.direction;
	const double det = d1.x * d2.y - d1.y * d2.x;
	if (std::abs(det) < 1e-6)
		return false;
	const cv::Point2d between = l2.point - l1.point;
	const double t = (between.x * d2.y - between.y * d2.x) / det;
	out = cv::Point2f(static_cast<float>(l1.point.x + t * d1.x), static_cast<float>(l1.point.y + t * d1.y));
	return true;
}

/// The brightness of black and of white across a tag: each even but for one
/// slope they share (uneven light), fitted to the cells (u, v, brightness)
/// of either colour. Blur spreads each colour's cells over brightness; the
/// slope, fitted to all cells, stays steady.
struct Lighting
{
	double black = 0.0, white = 0.0, perU = 0.0, perV = 0.0;

	Lighting(const std::vector<cv::Vec3d>& cells, const std::vector<uint8_t>& values)
	{
		cv::Mat1d a(static_cast<int>(cells.size()), 4), b(static_cast<int>(cells.size()), 1);
		for (int i = 0; i < a.rows; ++i)
		{
			const cv::Vec3d& c = cells[static_cast<size_t>(i)];
			const bool bright = values[static_cast<size_t>(i)] != 0;
			a(i, 0) = bright ? 0.0 : 1.0;
			a(i, 1) = bright ? 1.0 : 0.0;
			a(i, 2) = c[0];
			a(i, 3) = c[1];
			b(i, 0) = c[2];
		}
		cv::Mat1d fit;
		if (cv::solve(a, b, fit, cv::DECOMP_SVD))
			std::tie(black, white, perU, perV) = std::make_tuple(fit(0, 0), fit(1, 0), fit(2, 0), fit(3, 0));
	}

	double contrast() const { return white - black; }
	/// Where brightness at (u, v) turns from black to white.
	double threshold(double u, double v) const { return (black + white) / 2 + perU * u + perV * v; }
};

}    // namespace

bool plausibleSquare(const std::vector<cv::Point2f>& corners, int squareCells)
{
	if (corners.size() != 4)
		return false;
	for (size_t k = 0; k < 4; ++k)
	{
		const cv::Point2d a(corners[k]), b(corners[(k + 1) % 4]), c(corners[(k + 2) % 4]);
		const cv::Point2d ab = b - a, bc = c - b;
		// corners go clockwise on the image (y down) for a tag seen from its printed side
		if (!(std::hypot(ab.x, ab.y) >= squareCells) || !(ab.x * bc.y - ab.y * bc.x > 0))
			return false;
	}
	return true;
}

bool cellsAgree(const cv::Mat& grey, const std::vector<cv::Point2f>& corners, const AprilTagLibrary::Cells& tag,
				int squareCells)
{
	if (!plausibleSquare(corners, squareCells) || tag.side <= 0 ||
		tag.values.size() != static_cast<size_t>(tag.side) * static_cast<size_t>(tag.side))
		return false;
	const float low = static_cast<float>(tag.margin), high = static_cast<float>(tag.margin + squareCells);
	const cv::Point2f square[4] = {{low, low}, {high, low}, {high, high}, {low, high}};
	const cv::Matx33d toImage(cv::getPerspectiveTransform(square, corners.data()));

	// (u, v, brightness) of each cell's middle, u and v in cells
	const int n = tag.side;
	std::vector<cv::Vec3d> read(tag.values.size());
	for (int row = 0; row < n; ++row)
		for (int column = 0; column < n; ++column)
		{
			const double u = column + 0.5, v = row + 0.5;
			double sum = 0.0;
			for (const double dv : {-kCellSpread, 0.0, kCellSpread})
				for (const double du : {-kCellSpread, 0.0, kCellSpread})
				{
					const cv::Vec3d p = toImage * cv::Vec3d(u + du, v + dv, 1.0);
					const double x = p[0] / p[2], y = p[1] / p[2];
					if (!(x >= 0 && y >= 0 && x <= grey.cols - 2 && y <= grey.rows - 2))
						return false;
					sum += brightness(grey, x, y);
				}
			read[static_cast<size_t>(row * n + column)] = cv::Vec3d(u, v, sum / 9.0);
		}
	const Lighting lighting(read, tag.values);
	if (!(lighting.contrast() >= kMinTagContrast))
		return false;
	// each cell's brightness above the threshold, in steps from black to white
	std::vector<double> above(read.size());
	for (size_t i = 0; i < read.size(); ++i)
		above[i] = (read[i][2] - lighting.threshold(read[i][0], read[i][1])) / lighting.contrast();
	// sharpened against blur (the cells beyond the tag unknown)
	std::vector<double> sharpened(above);
	for (int row = 0; row < n; ++row)
		for (int column = 0; column < n; ++column)
		{
			const size_t i = static_cast<size_t>(row * n + column);
			for (const auto& [dr, dc] : {std::pair{-1, 0}, std::pair{1, 0}, std::pair{0, -1}, std::pair{0, 1}})
				if (row + dr >= 0 && row + dr < n && column + dc >= 0 && column + dc < n)
					sharpened[i] += kSharpening * (above[i] - above[static_cast<size_t>((row + dr) * n + column + dc)]);
		}
	double worst = std::numeric_limits<double>::infinity();
	for (size_t i = 0; i < read.size(); ++i)
		worst = std::min(worst, tag.values[i] ? sharpened[i] : -sharpened[i]);
	return worst >= kMinCellAgreement;
}

void refineMarkerCorners(const cv::Mat& grey, std::vector<cv::Point2f>& corners, int cellsPerSide, bool darkInside)
{
	if (corners.size() != 4 || cellsPerSide < 1)
		return;
	double perimeter = 0.0;
	cv::Point2f centre(0, 0);
	for (size_t k = 0; k < 4; ++k)
	{
		const cv::Point2f d = corners[(k + 1) % 4] - corners[k];
		perimeter += std::hypot(d.x, d.y);
		centre += corners[k] * 0.25f;
	}
	const double cell = perimeter / 4 / cellsPerSide;
	if (cell < kMinCellPixels)
		return;
	// profiles stay within half a cell, clear of the edges of the inner cells
	const double reach = std::min(0.45 * cell, kMaxReach);

	Line lines[4];
	for (size_t k = 0; k < 4; ++k)
		if (!sideLine(grey, corners[k], corners[(k + 1) % 4], centre, reach, darkInside, lines[k]))
			return;
	for (size_t k = 0; k < 4; ++k)
	{
		cv::Point2f refined;
		// corner k is where the side ending at it meets the side starting at it
		if (intersect(lines[(k + 3) % 4], lines[k], refined) &&
			std::hypot(refined.x - corners[k].x, refined.y - corners[k].y) <= reach + 1.0)
			corners[k] = refined;
	}
}

}    // namespace Kestrava
