/*
 * Prunes matches by grid-based motion statistics: a match is kept when many other matches join the
 * same neighbourhood of source cells to the matching neighbourhood of target cells. prune divides
 * both endpoints of every match by its image size. MotionStatistics lays a fixed square grid over
 * the source and a square grid over the target whose size follows a scale factor. For each scale
 * and each 45-degree rotation it runs four half-cell shifts of the source grid. A match is an
 * inlier of a variant when its cell pair wins in any shift, and the variant with the most inliers
 * decides which matches are returned, in their input order.
 */
#include "features/PruningDetail.h"

#include <kestrava/algorithms/features/FeatureMatchPruner.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace Kestrava {

using namespace PruningDetail;

namespace {

/// One grid-based motion statistics evaluation over normalised points.
class MotionStatistics
{
public:
	MotionStatistics(std::vector<cv::Point2d> left, std::vector<cv::Point2d> right, int factor)
		: m_left(std::move(left))
		, m_right(std::move(right))
		, m_factor(factor)
		, m_leftNeighbours(neighbours(kGrid, kGrid))
	{
		buildRotationPatterns();
	}

	/// The inlier flags of the best variant.
	std::vector<char> inliers(bool withScale, bool withRotation)
	{
		// Each scale sets the target grid's size relative to the source grid.
		static const double kScales[] = {1.0, 0.5, std::sqrt(0.5), std::sqrt(2.0), 2.0};
		const int scaleCount = withScale ? 5 : 1;
		const int rotationCount = withRotation ? 8 : 1;
		std::vector<char> best(m_left.size(), 0);
		size_t bestCount = 0;
		bool first = true;
		for (int s = 0; s < scaleCount; ++s)
		{
			// The product is truncated and kept at least 1; a grid of 20 would give target sizes
			// 20, 10, 14, 28 and 40.
			setRightGrid(static_cast<int>(kGrid * kScales[s]));
			for (int r = 0; r < rotationCount; ++r)
			{
				std::vector<char> mask = run(r);
				const size_t count = static_cast<size_t>(std::count(mask.begin(), mask.end(), 1));
				// The first variant is taken even when it has no inliers; later ones must have
				// strictly more, so on a tie the earlier scale and rotation win.
				if (first || count > bestCount)
				{
					best = std::move(mask);
					bestCount = count;
					first = false;
				}
			}
		}
		return best;
	}

private:
	static constexpr int kGrid = GMSPruner::kGridSize;

	/// The 3x3 neighbourhood of every cell, row by row; -1 outside the grid.
	static std::vector<std::array<int, 9>> neighbours(int width, int height)
	{
		// Neighbour k lies at column offset k % 3 - 1 and row offset k / 3 - 1, so index 4 is the
		// cell itself.
		std::vector<std::array<int, 9>> out(static_cast<size_t>(width * height));
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				std::array<int, 9>& n = out[static_cast<size_t>(x + y * width)];
				for (int k = 0; k < 9; ++k)
				{
					const int nx = x + k % 3 - 1, ny = y + k / 3 - 1;
					n[static_cast<size_t>(k)] = (nx < 0 || ny < 0 || nx >= width || ny >= height) ? -1 : nx + ny * width;
				}
			}
		return out;
	}

	/// Rotating the image by multiples of 45 degrees moves the eight outer
	/// cells of a 3x3 neighbourhood around its centre.
	void buildRotationPatterns()
	{
		// The outer cells of a row-major 3x3 block, going once round the centre.
		static const int ring[8] = {0, 1, 2, 5, 8, 7, 6, 3};
		for (int r = 0; r < 8; ++r)
		{
			// The centre never moves. Pattern r sends the left neighbour at ring place k to the
			// right neighbour r places back, so pattern 0 is the identity and each step is one
			// neighbour, or 45 degrees.
			m_patterns[static_cast<size_t>(r)][4] = 4;
			for (int k = 0; k < 8; ++k)
				m_patterns[static_cast<size_t>(r)][static_cast<size_t>(ring[k])] = ring[(k - r + 8) % 8];
		}
	}

	void setRightGrid(int size)
	{
		m_rightSize = std::max(1, size);
		// The target neighbour tables must be rebuilt after every size change, before run uses
		// them.
		m_rightNeighbours = neighbours(m_rightSize, m_rightSize);
	}

	/// Cell of a normalised point; `shift` 1 to 4 moves the grid by half a
	/// cell along none, x, y or both axes. A shifted grid has no cells for
	/// the half cells at the image borders (they would be judged on half
	/// the area): points there get -1, as do points outside the image.
	static int cellIndex(const cv::Point2d& p, int size, int shift)
	{
		const bool shiftX = shift == 2 || shift == 4, shiftY = shift == 3 || shift == 4;
		const double x = p.x * size + (shiftX ? 0.5 : 0.0), y = p.y * size + (shiftY ? 0.5 : 0.0);
		const double minX = shiftX ? 1.0 : 0.0, minY = shiftY ? 1.0 : 0.0;
		// With size 20 and shift 2, x = 0.01 maps to 0.2 + 0.5 = 0.7, below 1, so it gets -1; x =
		// 0.99 maps to 20.3, past the grid, and also gets -1.
		if (!(x >= minX && y >= minY && x < size && y < size))
			return -1;
		return static_cast<int>(x) + static_cast<int>(y) * size;
	}

	std::vector<char> run(int rotation)
	{
		const size_t n = m_left.size();
		const int leftCells = kGrid * kGrid;
		const int rightCells = m_rightSize * m_rightSize;
		const std::array<int, 9>& pattern = m_patterns[static_cast<size_t>(rotation)];
		std::vector<char> inlier(n, 0);
		// This is a dense left-by-right table of match counts, allocated once per rotation and
		// reused across the four shifts.
		std::vector<int> counts(static_cast<size_t>(leftCells) * static_cast<size_t>(rightCells), 0);
		std::vector<std::pair<int, int>> cellPairOfMatch(n);

		for (int shift = 1; shift <= 4; ++shift)
		{
			std::vector<std::vector<int>> touched(static_cast<size_t>(leftCells));
			std::vector<int> pointsInLeftCell(static_cast<size_t>(leftCells), 0);
			for (size_t i = 0; i < n; ++i)
			{
				const int l = cellIndex(m_left[i], kGrid, shift);
				// Only the source grid is shifted; the target always uses the unshifted grid.
				const int r = cellIndex(m_right[i], m_rightSize, 1);
				cellPairOfMatch[i] = {l, r};
				if (l < 0 || r < 0)
					continue;
				int& c = counts[static_cast<size_t>(l) * static_cast<size_t>(rightCells) + static_cast<size_t>(r)];
				// The first match of a cell pair records that pair, so only touched pairs are
				// scanned and later cleared.
				if (c++ == 0)
					touched[static_cast<size_t>(l)].push_back(r);
				++pointsInLeftCell[static_cast<size_t>(l)];
			}

			std::vector<int> cellPair(static_cast<size_t>(leftCells), -1);
			for (int l = 0; l < leftCells; ++l)
			{
				const std::vector<int>& rights = touched[static_cast<size_t>(l)];
				if (rights.empty())
					continue;
				int bestRight = -1, bestCount = 0;
				for (int r : rights)
				{
					const int c = counts[static_cast<size_t>(l) * static_cast<size_t>(rightCells) + static_cast<size_t>(r)];
					// Every recorded count is at least 1, so the first pair always replaces the -1
					// start; on equal counts the lower target cell wins.
					if (c > bestCount || (c == bestCount && r < bestRight))
					{
						bestCount = c;
						bestRight = r;
					}
				}
				const std::array<int, 9>& nl = m_leftNeighbours[static_cast<size_t>(l)];
				const std::array<int, 9>& nr = m_rightNeighbours[static_cast<size_t>(bestRight)];
				double score = 0, support = 0;
				int pairs = 0;
				for (size_t k = 0; k < 9; ++k)
				{
					const int ll = nl[k];
					// The rotation pattern chooses which target neighbour pairs with source
					// neighbour k.
					const int rr = nr[static_cast<size_t>(pattern[k])];
					if (ll < 0 || rr < 0)
						continue;
					score += counts[static_cast<size_t>(ll) * static_cast<size_t>(rightCells) + static_cast<size_t>(rr)];
					support += pointsInLeftCell[static_cast<size_t>(ll)];
					++pairs;
				}
				// For example, a factor of 6 with 45 points over 9 neighbour pairs gives 6 ×
				// sqrt(5) ≈ 13.4. A score below that marks the cell -2, which equals no target
				// cell, so none of its matches pass.
				const double threshold = m_factor * std::sqrt(support / std::max(pairs, 1));
				cellPair[static_cast<size_t>(l)] = score < threshold ? -2 : bestRight;
			}

			for (size_t i = 0; i < n; ++i)
			{
				const auto [l, r] = cellPairOfMatch[i];
				// Flags are only ever set, so a match that wins in any shift stays an inlier.
				if (l >= 0 && r >= 0 && cellPair[static_cast<size_t>(l)] == r)
					inlier[i] = 1;
			}
			// clear only what this shift counted
			for (int l = 0; l < leftCells; ++l)
				for (int r : touched[static_cast<size_t>(l)])
					counts[static_cast<size_t>(l) * static_cast<size_t>(rightCells) + static_cast<size_t>(r)] = 0;
		}
		return inlier;
	}

	std::vector<cv::Point2d> m_left, m_right;
	int m_factor;
	std::vector<std::array<int, 9>> m_leftNeighbours, m_rightNeighbours;
	int m_rightSize = kGrid;
	std::array<std::array<int, 9>, 8> m_patterns{};
};

}    // namespace

std::vector<FeatureMatch> GMSPruner::prune(const std::vector<Keypoint>& source, const std::vector<Keypoint>& target,
										   const std::vector<FeatureMatch>& matches, Eigen::Matrix<int, 2, 1> sourceSize,
										   Eigen::Matrix<int, 2, 1> targetSize) const
{
	// Without usable sizes the points cannot be normalised, so every match is kept as it was.
	if (sourceSize.x() <= 0 || sourceSize.y() <= 0 || targetSize.x() <= 0 || targetSize.y() <= 0)
	{
		logInfo("motion statistics need positive image sizes: the matches are kept unchanged");
		return matches;
	}
	std::vector<cv::Point2f> src, dst;
	// This throws on a match whose index lies outside its list, even before the empty check below.
	matchedPoints(source, target, matches, src, dst);
	if (matches.empty())
		return {};
	std::vector<cv::Point2d> left(src.size()), right(dst.size());
	for (size_t i = 0; i < src.size(); ++i)
	{
		// A point inside the image maps into [0, 1) on each axis; points outside get no cell and
		// cannot become inliers.
		left[i] = {src[i].x / static_cast<double>(sourceSize.x()), src[i].y / static_cast<double>(sourceSize.y())};
		right[i] = {dst[i].x / static_cast<double>(targetSize.x()), dst[i].y / static_cast<double>(targetSize.y())};
	}
	MotionStatistics statistics(std::move(left), std::move(right), p_thresholdFactor);
	const std::vector<char> inlier = statistics.inliers(p_considerScale, p_considerRotation);
	std::vector<FeatureMatch> kept;
	// Flag i belongs to match i because matchedPoints emits one point pair per match, in order.
	for (size_t i = 0; i < matches.size(); ++i)
		if (inlier[i])
			kept.push_back(matches[i]);
	return kept;
}

}    // namespace Kestrava
