#include "MarkerBlobs.h"

#include <kestrava/algorithms/markers/MarkerOpenCV.h>
#include <kestrava/algorithms/parallel/ParallelFor.h>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace Kestrava {

namespace {

/// One blob of one threshold; the arithmetic on it follows the detector's
/// own step for step, so that the centres come out bit for bit the same.
struct Blob
{
	cv::Point2d location;
	double radius = 0.0;
	double confidence = 1.0;
};

/// The ratio of the blob's least to its greatest moment of inertia (1 for a
/// disc, and where the moments are too small to tell).
double inertiaRatio(const cv::Moments& m)
{
	const double denominator = std::sqrt(std::pow(2 * m.mu11, 2) + std::pow(m.mu20 - m.mu02, 2));
	if (!(denominator > 1e-2))
		return 1.0;
	const double cosMin = (m.mu20 - m.mu02) / denominator;
	const double sinMin = 2 * m.mu11 / denominator;
	const double iMin = 0.5 * (m.mu20 + m.mu02) - 0.5 * (m.mu20 - m.mu02) * cosMin - m.mu11 * sinMin;
	const double iMax = 0.5 * (m.mu20 + m.mu02) - 0.5 * (m.mu20 - m.mu02) * -cosMin - m.mu11 * -sinMin;
	return iMin / iMax;
}

/// The median distance of the contour's points from `centre`.
double medianRadius(const std::vector<cv::Point>& contour, const cv::Point2d& centre, std::vector<double>& distances)
{
	distances.clear();
	for (const cv::Point& p : contour)
		distances.push_back(cv::norm(centre - cv::Point2d(p)));
	std::sort(distances.begin(), distances.end());
	return (distances[(distances.size() - 1) / 2] + distances[distances.size() / 2]) / 2.;
}

/// The blobs of one threshold that pass every filter of `p`.
std::vector<Blob> thresholdBlobs(const cv::Mat& grey, double threshold, const cv::SimpleBlobDetector::Params& p)
{
	cv::Mat binary;
	cv::threshold(grey, binary, threshold, 255, cv::THRESH_BINARY);
	std::vector<std::vector<cv::Point>> contours;
	cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
	std::vector<Blob> blobs;
	std::vector<cv::Point> hull;
	std::vector<double> distances;
	for (const std::vector<cv::Point>& contour : contours)
	{
		Blob blob;
		const cv::Moments m = cv::moments(contour);
		if (p.filterByArea && (m.m00 < p.minArea || m.m00 >= p.maxArea))
			continue;
		if (p.filterByCircularity)
		{
			const double perimeter = cv::arcLength(contour, true);
			const double ratio = 4 * CV_PI * m.m00 / (perimeter * perimeter);
			if (ratio < p.minCircularity || ratio >= p.maxCircularity)
				continue;
		}
		if (p.filterByInertia)
		{
			const double ratio = inertiaRatio(m);
			if (ratio < p.minInertiaRatio || ratio >= p.maxInertiaRatio)
				continue;
			blob.confidence = ratio * ratio;
		}
		if (p.filterByConvexity)
		{
			cv::convexHull(contour, hull);
			const double hullArea = cv::contourArea(hull);
			if (std::fabs(hullArea) < DBL_EPSILON)
				continue;
			const double ratio = m.m00 / hullArea;
			if (ratio < p.minConvexity || ratio >= p.maxConvexity)
				continue;
		}
		if (m.m00 == 0.0)
			continue;
		blob.location = cv::Point2d(m.m10 / m.m00, m.m01 / m.m00);
		if (p.filterByColor &&
			binary.at<uchar>(cvRound(blob.location.y), cvRound(blob.location.x)) != p.blobColor)
			continue;
		blob.radius = medianRadius(contour, blob.location, distances);
		blobs.push_back(blob);
	}
	return blobs;
}

/// Adds one threshold's blobs to the blobs of the thresholds before it: a
/// blob near a known one joins it (kept sorted by radius), any other starts
/// a blob of its own after every known one.
void joinThreshold(std::vector<std::vector<Blob>>& known, const std::vector<Blob>& blobs, double minDistance)
{
	const size_t before = known.size();
	for (const Blob& blob : blobs)
	{
		bool joined = false;
		for (size_t j = 0; j < before && !joined; ++j)
		{
			std::vector<Blob>& group = known[j];
			const Blob& middle = group[group.size() / 2];
			const double distance = cv::norm(middle.location - blob.location);
			if (distance >= minDistance && distance >= middle.radius && distance >= blob.radius)
				continue;
			size_t k = group.size();
			group.push_back(blob);
			while (k > 0 && blob.radius < group[k - 1].radius)
			{
				group[k] = group[k - 1];
				--k;
			}
			group[k] = blob;
			joined = true;
		}
		if (!joined)
			known.push_back({blob});
	}
}

}    // namespace

cv::SimpleBlobDetector::Params checkedBlobSettings(const MarkerConfiguration::CircleBoardDetectorParameters& parameters)
{
	const cv::SimpleBlobDetector::Params p = MarkerOpenCV::blobDetectorSettings(parameters);
	cv::SimpleBlobDetector::create(p);    // refuses what the detector itself would
	return p;
}

std::vector<cv::KeyPoint> detectBlobs(const cv::Mat& grey,
									  const MarkerConfiguration::CircleBoardDetectorParameters& parameters)
{
	return detectBlobs(grey, checkedBlobSettings(parameters));
}

std::vector<cv::KeyPoint> detectBlobs(const cv::Mat& grey, const cv::SimpleBlobDetector::Params& p)
{
	if (grey.type() != CV_8UC1)
		throw std::invalid_argument("Blobs are detected on 8-bit images of one channel");
	std::vector<double> thresholds;
	for (double t = p.minThreshold; t < p.maxThreshold; t += p.thresholdStep)
		thresholds.push_back(t);
	// each threshold is a full contour search of the view: they run side by
	// side, and only their joining, which depends on their order, runs alone
	const std::vector<std::vector<Blob>> perThreshold = Parallel::mapRanges<std::vector<Blob>>(
		thresholds.size(), 1, [&](size_t b, size_t) { return thresholdBlobs(grey, thresholds[b], p); });
	std::vector<std::vector<Blob>> groups;
	for (const std::vector<Blob>& blobs : perThreshold)
		joinThreshold(groups, blobs, p.minDistBetweenBlobs);

	std::vector<cv::KeyPoint> keypoints;
	for (const std::vector<Blob>& group : groups)
	{
		if (group.size() < p.minRepeatability)
			continue;
		cv::Point2d sum(0, 0);
		double normaliser = 0;
		for (const Blob& blob : group)
		{
			sum += blob.confidence * blob.location;
			normaliser += blob.confidence;
		}
		sum *= (1. / normaliser);
		keypoints.emplace_back(sum, static_cast<float>(group[group.size() / 2].radius) * 2.0f);
	}
	return keypoints;
}

}    // namespace Kestrava
