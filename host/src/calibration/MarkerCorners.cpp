#include "MarkerCorners.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace Kestrava {

namespace {

constexpr double kMinCellPixels = 2.5;
constexpr double kMaxReach = 4.0;
constexpr double kStep = 0.25;
/// Least rise of brightness (grey levels per pixel) that counts as an edge.
constexpr double kMinContrast = 4.0;

/// Bilinear brightness at (x, y), which must lie inside the image.
double brightness(const cv::Mat& grey, double x, double y)
{
	const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
	const double fx = x - x0, fy = y - y0;
	const uchar* top = grey.ptr<uchar>(y0);
	const uchar* bottom = grey.ptr<uchar>(y0 + 1);
	return (1 - fy) * ((1 - fx) * top[x0] + fx * top[x0 + 1]) + fy * ((1 - fx) * bottom[x0] + fx * bottom[x0 + 1]);
}

/// Where brightness rises most steeply along `normal` from `start`, within
/// `reach`; false when there is no clear rise.
bool edgeAlong(const cv::Mat& grey, const cv::Point2d& start, const cv::Point2d& normal, double reach,
			   cv::Point2d& edge)
{
	const cv::Point2d far1 = start - normal * (reach + 1), far2 = start + normal * (reach + 1);
	const double lowX = 0, highX = grey.cols - 2, lowY = 0, highY = grey.rows - 2;
	for (const cv::Point2d& p : {far1, far2})
		if (p.x < lowX || p.x > highX || p.y < lowY || p.y > highY)
			return false;
	const int n = static_cast<int>(std::round(2 * reach / kStep)) + 1;
	std::vector<double> rise(static_cast<size_t>(n));
	for (int i = 0; i < n; ++i)
	{
		const double s = -reach + i * kStep;
		const cv::Point2d ahead = start + normal * (s + kStep), behind = start + normal * (s - kStep);
		rise[static_cast<size_t>(i)] =
			(brightness(grey, ahead.x, ahead.y) - brightness(grey, behind.x, behind.y)) / (2 * kStep);
	}
	const auto peak = std::max_element(rise.begin() + 1, rise.end() - 1);
	if (*peak < kMinContrast)
		return false;
	// the vertex of the parabola through the peak and its neighbours
	const double left = *(peak - 1), right = *(peak + 1);
	const double curvature = left - 2 * *peak + right;
	const double offset = curvature < 0 ? 0.5 * (left - right) / curvature : 0.0;
	const double s = -reach + (static_cast<double>(peak - rise.begin()) + offset) * kStep;
	edge = start + normal * s;
	return true;
}

/// The line (point, direction) along which the side from `a` to `b` meets
/// the white outside the marker (on the side away from `centre`).
bool sideLine(const cv::Mat& grey, const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& centre,
			  double reach, cv::Vec4f& line)
{
	const cv::Point2d along = cv::Point2d(b - a);
	const double length = std::hypot(along.x, along.y);
	cv::Point2d normal(along.y / length, -along.x / length);
	if (normal.dot(cv::Point2d(a - centre)) < 0)
		normal = -normal;
	const int samples = std::clamp(static_cast<int>(length / 2), 6, 40);
	std::vector<cv::Point2f> edges;
	for (int i = 0; i < samples; ++i)
	{
		// keep clear of the corners, where the two sides blend
		const double t = 0.15 + 0.7 * i / (samples - 1);
		cv::Point2d edge;
		if (edgeAlong(grey, cv::Point2d(a) + along * t, normal, reach, edge))
			edges.emplace_back(static_cast<float>(edge.x), static_cast<float>(edge.y));
	}
	if (static_cast<int>(edges.size()) < std::max(4, samples / 2))
		return false;
	cv::fitLine(edges, line, cv::DIST_HUBER, 0, 0.01, 0.01);
	return true;
}

bool intersect(const cv::Vec4f& l1, const cv::Vec4f& l2, cv::Point2f& out)
{
	const double d1x = l1[0], d1y = l1[1], d2x = l2[0], d2y = l2[1];
	const double det = d1x * d2y - d1y * d2x;
	if (std::abs(det) < 1e-6)
		return false;
	const double dx = l2[2] - l1[2], dy = l2[3] - l1[3];
	const double t = (dx * d2y - dy * d2x) / det;
	out = cv::Point2f(static_cast<float>(l1[2] + t * d1x), static_cast<float>(l1[3] + t * d1y));
	return true;
}

}    // namespace

void refineMarkerCorners(const cv::Mat& grey, std::vector<cv::Point2f>& corners, int cellsPerSide)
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

	cv::Vec4f lines[4];
	for (size_t k = 0; k < 4; ++k)
		if (!sideLine(grey, corners[k], corners[(k + 1) % 4], centre, reach, lines[k]))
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
