// Modes of dense clouds, on the image of their valid pixels: border removal,
// small connected components and flying pixels. Sparse clouds pass through
// unchanged. Erosion and dilation go through distance transforms, so that
// their cost does not grow with the radius.

#include "FilterModes.h"

#include <kestrava/algorithms/parallel/ParallelFor.h>

#include <opencv2/imgproc.hpp>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace Kestrava {
namespace Filtering {

namespace {

/// 255 where the dense cloud has a valid point, 0 elsewhere.
cv::Mat validMask(const PointCloud& cloud)
{
	cv::Mat mask(cloud.height(), cloud.width(), CV_8U);
	for (int y = 0; y < cloud.height(); ++y)
	{
		uint8_t* row = mask.ptr<uint8_t>(y);
		for (int x = 0; x < cloud.width(); ++x)
			row[x] = cloud.isValidPoint(y * cloud.width() + x) ? 255 : 0;
	}
	return mask;
}

std::vector<uint8_t> flagsOf(const cv::Mat& mask)
{
	std::vector<uint8_t> flags(static_cast<size_t>(mask.rows) * static_cast<size_t>(mask.cols));
	for (int y = 0; y < mask.rows; ++y)
		for (int x = 0; x < mask.cols; ++x)
			flags[static_cast<size_t>(y) * static_cast<size_t>(mask.cols) + static_cast<size_t>(x)] = mask.at<uint8_t>(y, x) != 0;
	return flags;
}

}    // namespace

FilteredCloud removeBorders(const PointCloud& cloud, const Settings& s)
{
	if (!cloud.isDense())
		return unchanged(cloud);
	const int w = cloud.width(), h = cloud.height();
	cv::Mat mask = validMask(cloud);
	if (s.borderPixels > 0)
	{
		// erosion by a (2b+1) square: a pixel stays when no invalid pixel, nor
		// the outside of the image, is within chessboard distance b
		cv::Mat padded;
		cv::copyMakeBorder(mask, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
		cv::Mat distance;
		cv::distanceTransform(padded, distance, cv::DIST_C, 3, CV_32F);
		const float limit = static_cast<float>(std::min(s.borderPixels, std::max(w, h) + 1));
		cv::Mat eroded = distance(cv::Rect(1, 1, w, h)) > limit;
		mask &= eroded;
	}
	// then the crop, each side clamped to the image
	const Eigen::Vector4i& crop = s.borderCrop;
	auto clampTo = [](int value, int size) { return std::min(value, size); };
	mask.colRange(0, clampTo(crop[0], w)).setTo(0);
	mask.colRange(w - clampTo(crop[1], w), w).setTo(0);
	mask.rowRange(0, clampTo(crop[2], h)).setTo(0);
	mask.rowRange(h - clampTo(crop[3], h), h).setTo(0);
	return removeUnflagged(cloud, flagsOf(mask));
}

FilteredCloud removeSmallComponents(const PointCloud& cloud, const Settings& s)
{
	if (!cloud.isDense())
		return unchanged(cloud);
	const int w = cloud.width(), h = cloud.height();
	const cv::Mat valid = validMask(cloud);
	cv::Mat joined = valid.clone();
	if (s.connectedComponentDilationRadius > 0)
	{
		// dilation by a disc: invalid pixels within the radius of a valid one
		cv::Mat distance;
		cv::distanceTransform(~valid, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
		joined |= distance <= static_cast<float>(s.connectedComponentDilationRadius);
	}
	cv::Mat labels;
	const int labelCount = cv::connectedComponents(joined, labels, 8, CV_32S);

	// size of a component: its valid points (not the pixels dilation added)
	std::vector<int> points(static_cast<size_t>(labelCount), 0);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			if (valid.at<uint8_t>(y, x))
				++points[static_cast<size_t>(labels.at<int>(y, x))];
	std::vector<int> ranked;
	for (int label = 1; label < labelCount; ++label)
		if (points[static_cast<size_t>(label)] > 0 && points[static_cast<size_t>(label)] >= s.connectedComponentMinSize)
			ranked.push_back(label);
	std::stable_sort(ranked.begin(), ranked.end(),
					 [&points](int a, int b) { return points[static_cast<size_t>(a)] > points[static_cast<size_t>(b)]; });
	if (static_cast<int>(ranked.size()) > s.connectedComponentMaxNumber)
		ranked.resize(static_cast<size_t>(s.connectedComponentMaxNumber));
	std::vector<uint8_t> keepLabel(static_cast<size_t>(labelCount), 0);
	for (int label : ranked)
		keepLabel[static_cast<size_t>(label)] = 1;

	std::vector<uint8_t> keep(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			keep[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
				valid.at<uint8_t>(y, x) && keepLabel[static_cast<size_t>(labels.at<int>(y, x))];
	return removeUnflagged(cloud, keep);
}

FilteredCloud flyingPixelFilter(const PointCloud& cloud, const Settings& s)
{
	if (!cloud.isDense())
		return unchanged(cloud);
	const int w = cloud.width(), h = cloud.height();
	// the window must be odd: an even size loses one pixel
	const int size = s.flyingPixelWindowSize % 2 ? s.flyingPixelWindowSize : s.flyingPixelWindowSize - 1;
	const int half = std::min(size / 2, std::max(w, h));
	checkNeighbourWork(static_cast<double>(cloud.size()), std::pow(2.0 * half + 1.0, 2.0), "The flying pixel filter");

	// depth along the camera's axis (NaN where there is no point)
	const Eigen::FullPivLU<Eigen::Matrix4d> camera(cloud.cameraTransform());
	if (!cloud.cameraTransform().allFinite() || !camera.isInvertible())
		throw Refusal("The camera transform of the dense cloud cannot be inverted");
	const Eigen::Matrix4d toCamera = camera.inverse();
	std::vector<double> depth(cloud.points().size(), std::numeric_limits<double>::quiet_NaN());
	for (size_t i = 0; i < depth.size(); ++i)
		if (cloud.isValidPoint(cloud.points()[i]))
			depth[i] = toCamera.row(2).dot(cloud.points()[i].homogeneous());

	const double limit = s.flyingPixelMaxAllowedDepthVar;
	std::vector<uint8_t> keep(depth.size(), 0);
	Parallel::forChunks(static_cast<size_t>(h), 4, [&](size_t rowBegin, size_t rowEnd) {
		for (int y = static_cast<int>(rowBegin); y < static_cast<int>(rowEnd); ++y)
			for (int x = 0; x < w; ++x)
			{
				const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
				const double centre = depth[i];
				if (std::isnan(centre))
					continue;
				double sum = 0.0;
				int count = 0;
				for (int v = std::max(0, y - half); v <= std::min(h - 1, y + half); ++v)
					for (int u = std::max(0, x - half); u <= std::min(w - 1, x + half); ++u)
					{
						const double other = depth[static_cast<size_t>(v) * static_cast<size_t>(w) + static_cast<size_t>(u)];
						if (!std::isnan(other) && (u != x || v != y))
						{
							sum += std::abs(other - centre);
							++count;
						}
					}
				keep[i] = count == 0 || sum / count <= limit;
			}
	});
	return removeUnflagged(cloud, keep);
}

}    // namespace Filtering
}    // namespace Kestrava
