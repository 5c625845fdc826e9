/*
 * Picks a spread-out subset of calibration views. Each view becomes five numbers: the target's
 * mean image position as fractions of width and height, its image extent, and two doubled
 * perspective terms of a normalised homography. Views are then taken greedily, each new one the
 * farthest, in squared feature distance, from all views already taken. The start is the view with
 * the most image points, and the result comes back sorted.
 */
#include "ViewSelection.h"

#include "CameraModel.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace Kestrava {

namespace {

/// What distinguishes a view for the selection: where the target lies in the
/// image, how large it appears and how it is tilted.
std::vector<double> viewFeatures(const std::vector<cv::Point3f>& object, const std::vector<cv::Point2f>& image,
								 const cv::Size& size)
{
	const double diagonal = std::hypot(size.width, size.height);
	cv::Point2f centre(0, 0);
	for (const cv::Point2f& p : image)
		centre += p;
	centre *= 1.0f / static_cast<float>(image.size());
	std::vector<cv::Point2f> hull;
	cv::convexHull(image, hull);
	// Square root of the hull area over the image diagonal, so extent grows with side length
	// rather than area: a 100x100 pixel hull in a 640x480 image (diagonal 800) gives 100/800 =
	// 0.125.
	const double extent = std::sqrt(std::max(0.0, cv::contourArea(hull))) / diagonal;

	// the perspective terms of the target-to-image homography, both sides
	// centred and scaled to unit size, grow with the tilt
	double tiltX = 0.0, tiltY = 0.0;
	// Targets that are not planar keep both tilt terms at 0.
	if (isPlanar(object))
	{
		cv::Point2f low(FLT_MAX, FLT_MAX), high(-FLT_MAX, -FLT_MAX);
		for (const cv::Point3f& p : object)
		{
			low = cv::Point2f(std::min(low.x, p.x), std::min(low.y, p.y));
			high = cv::Point2f(std::max(high.x, p.x), std::max(high.y, p.y));
		}
		const cv::Point2f mid = (low + high) * 0.5f;
		// Half the larger side, so the target fits in [-1,1] with its aspect kept: low (0,0) and
		// high (8,6) give mid (4,3) and half 4, so the corner (8,6) maps to (1, 0.75).
		const float half = std::max(high.x - low.x, high.y - low.y) / 2;
		std::vector<cv::Point2f> source, target;
		for (size_t i = 0; i < object.size(); ++i)
		{
			source.emplace_back((object[i].x - mid.x) / half, (object[i].y - mid.y) / half);
			// Image points are paired with object points by index, relative to their mean and
			// divided by the diagonal.
			target.push_back((image[i] - centre) * static_cast<float>(1.0 / diagonal));
		}
		// Method 0 fits all points by least squares, with no outlier rejection.
		const cv::Mat H = cv::findHomography(source, target, 0);
		// An empty result or a vanishing H(2,2) leaves the tilt at 0.
		if (!H.empty() && std::abs(H.at<double>(2, 2)) > 1e-12)
		{
			tiltX = H.at<double>(2, 0) / H.at<double>(2, 2);
			tiltY = H.at<double>(2, 1) / H.at<double>(2, 2);
		}
	}
	// Doubling the tilt terms gives them four times the weight in the squared distance.
	return {centre.x / size.width, centre.y / size.height, extent, 2.0 * tiltX, 2.0 * tiltY};
}

}    // namespace

std::vector<int> selectDistinctViews(const std::vector<std::vector<cv::Point3f>>& objectPoints,
									 const std::vector<std::vector<cv::Point2f>>& imagePoints, const cv::Size& size,
									 int count)
{
	const int n = static_cast<int>(imagePoints.size());
	std::vector<int> chosen;
	// When every view fits, all indices are returned in order without computing features.
	if (count >= n)
	{
		for (int v = 0; v < n; ++v)
			chosen.push_back(v);
		return chosen;
	}
	std::vector<std::vector<double>> features;
	for (int v = 0; v < n; ++v)
		features.push_back(viewFeatures(objectPoints[static_cast<size_t>(v)],
										imagePoints[static_cast<size_t>(v)], size));
	int first = 0;
	// Ties keep the lower index.
	for (int v = 1; v < n; ++v)
		if (imagePoints[static_cast<size_t>(v)].size() > imagePoints[static_cast<size_t>(first)].size())
			first = v;
	// Holds each view's squared distance to its nearest chosen view; -1 marks a chosen view, so
	// max_element never returns it while any unchosen view remains. A count of 0 or less returns
	// an empty list.
	std::vector<double> nearest(static_cast<size_t>(n), HUGE_VAL);
	for (int next = first; static_cast<int>(chosen.size()) < count;)
	{
		chosen.push_back(next);
		nearest[static_cast<size_t>(next)] = -1.0;
		for (int v = 0; v < n; ++v)
		{
			if (nearest[static_cast<size_t>(v)] < 0)
				continue;
			double d = 0.0;
			for (size_t f = 0; f < features[0].size(); ++f)
			{
				const double diff = features[static_cast<size_t>(v)][f] - features[static_cast<size_t>(next)][f];
				d += diff * diff;
			}
			nearest[static_cast<size_t>(v)] = std::min(nearest[static_cast<size_t>(v)], d);
		}
		// The farthest view from the chosen set is taken next, the lowest index on ties.
		next = static_cast<int>(std::max_element(nearest.begin(), nearest.end()) - nearest.begin());
	}
	std::sort(chosen.begin(), chosen.end());
	return chosen;
}

}    // namespace Kestrava
