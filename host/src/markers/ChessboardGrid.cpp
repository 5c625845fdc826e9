#include "ChessboardGrid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrava {

namespace {

/// The first row (or column) of the 3-long block of a grid `count` long that
/// holds `index`, as near centred on it as the grid allows.
int blockStart(int index, int count)
{
	return std::clamp(index - 1, 0, count - 3);
}

/// The shortest step between neighbours in a row or column of the block of
/// `pattern` whose first corner is (`firstColumn`, `firstRow`).
double shortestStep(const std::vector<cv::Point2f>& corners, const cv::Size& pattern, int firstColumn, int firstRow)
{
	double shortest = std::numeric_limits<double>::infinity();
	for (int row = firstRow; row < firstRow + 3; ++row)
		for (int column = firstColumn; column < firstColumn + 3; ++column)
		{
			const cv::Point2f& c = corners[static_cast<size_t>(row * pattern.width + column)];
			if (column > firstColumn)
				shortest = std::min(shortest, cv::norm(c - corners[static_cast<size_t>(row * pattern.width + column - 1)]));
			if (row > firstRow)
				shortest = std::min(shortest, cv::norm(c - corners[static_cast<size_t>((row - 1) * pattern.width + column)]));
		}
	return shortest;
}

/// How far the corner at (`across`, `down`) lies from where the homography
/// through the other eight corners of its block puts it, less `bendPerStep`
/// of the block's shortest step between neighbours. The homography maps
/// grid steps from that corner (so the corner itself sits at the origin,
/// where it maps to its last column) to the block's pixels about their mean,
/// in units of their spread, which keeps the least-squares system well scaled.
double offBlock(const std::vector<cv::Point2f>& corners, const cv::Size& pattern, int across, int down,
				double bendPerStep)
{
	const int firstColumn = blockStart(across, pattern.width), firstRow = blockStart(down, pattern.height);
	struct Pair
	{
		double x, y, u, v;
	};
	Pair pairs[8];
	int count = 0;
	cv::Point2d mean(0., 0.);
	for (int row = firstRow; row < firstRow + 3; ++row)
		for (int column = firstColumn; column < firstColumn + 3; ++column)
			if (row != down || column != across)
			{
				const cv::Point2f& c = corners[static_cast<size_t>(row * pattern.width + column)];
				pairs[count++] = {static_cast<double>(column - across), static_cast<double>(row - down), c.x, c.y};
				mean += cv::Point2d(c.x, c.y);
			}
	mean *= 1. / count;
	double spread = 0.;
	for (const Pair& p : pairs)
		spread += std::hypot(p.u - mean.x, p.v - mean.y);
	spread /= count;
	if (!(spread > 0.))
		return std::numeric_limits<double>::infinity();
	// u (g x + h y + 1) = a x + b y + c, v (g x + h y + 1) = d x + e y + f, in
	// the least-squares sense over the eight pairs
	cv::Matx<double, 8, 8> normal = cv::Matx<double, 8, 8>::zeros();
	cv::Matx<double, 8, 1> right = cv::Matx<double, 8, 1>::zeros();
	for (const Pair& p : pairs)
	{
		const double u = (p.u - mean.x) / spread, v = (p.v - mean.y) / spread;
		const cv::Matx<double, 8, 1> rowU(p.x, p.y, 1., 0., 0., 0., -p.x * u, -p.y * u);
		const cv::Matx<double, 8, 1> rowV(0., 0., 0., p.x, p.y, 1., -p.x * v, -p.y * v);
		normal += rowU * rowU.t() + rowV * rowV.t();
		right += rowU * u + rowV * v;
	}
	cv::Matx<double, 8, 1> h;
	if (!cv::solve(normal, right, h, cv::DECOMP_CHOLESKY))
		return std::numeric_limits<double>::infinity();
	const cv::Point2f& c = corners[static_cast<size_t>(down * pattern.width + across)];
	return std::hypot(mean.x + spread * h(2) - c.x, mean.y + spread * h(5) - c.y) -
		   bendPerStep * shortestStep(corners, pattern, firstColumn, firstRow);
}

}    // namespace

double farthestOffGrid(const std::vector<cv::Point2f>& corners, const cv::Size& pattern, double bendPerStep)
{
	if (pattern.width < 3 || pattern.height < 3 || corners.size() != static_cast<size_t>(pattern.area()))
		return std::numeric_limits<double>::infinity();
	double farthest = 0.;
	for (int down = 0; down < pattern.height; ++down)
		for (int across = 0; across < pattern.width; ++across)
		{
			const double off = offBlock(corners, pattern, across, down, bendPerStep);
			// NaN counts as off the grid
			if (!(off <= farthest))
				farthest = std::isnan(off) ? std::numeric_limits<double>::infinity() : off;
		}
	return farthest;
}

int windowClearOfNeighbours(const std::vector<cv::Point2f>& corners, const cv::Size& pattern)
{
	if (corners.size() != static_cast<size_t>(pattern.area()))
		return 0;
	double shortest = std::numeric_limits<double>::infinity();
	const auto at = [&](int across, int down) { return corners[static_cast<size_t>(down * pattern.width + across)]; };
	// each pair once: the neighbours to the right, below, below right and below left
	const int steps[4][2] = {{1, 0}, {0, 1}, {1, 1}, {-1, 1}};
	for (int down = 0; down < pattern.height; ++down)
		for (int across = 0; across < pattern.width; ++across)
			for (const auto& step : steps)
			{
				const int column = across + step[0], row = down + step[1];
				if (column < 0 || column >= pattern.width || row >= pattern.height)
					continue;
				const cv::Point2f gap = at(column, row) - at(across, down);
				shortest = std::min(shortest, static_cast<double>(std::max(std::abs(gap.x), std::abs(gap.y))));
			}
	return static_cast<int>(std::min(0.5 * shortest, static_cast<double>(std::numeric_limits<int>::max())));
}

}    // namespace Kestrava
