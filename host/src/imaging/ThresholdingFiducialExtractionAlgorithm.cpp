/*
 * Finds fiducial points as light blobs, one list per image of the set. Each image goes through
 * ImageOpenCV::greyFloat and then one of two paths. The first is OpenCV's SimpleBlobDetector. The
 * second thresholds at a fraction of the pixel type's maximum, or of the image's own maximum, and
 * places each 8-connected component at its intensity-weighted centroid. The threshold path can
 * also collect its relabelled component images into a label set that is added as output. Results
 * are stored only after every image has succeeded, and an exception leaves both results empty.
 */
#include <kestrava/algorithms/imaging/ThresholdingFiducialExtractionAlgorithm.h>

#include <kestrava/algorithms/imaging/ImageOpenCV.h>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace Kestrava {

namespace {

/// The largest value of the image's pixel type (1 for floating point).
double typeMaximum(PixelType type)
{
	switch (type)
	{
	case PixelType::UByte: return std::numeric_limits<uint8_t>::max();
	case PixelType::Byte: return std::numeric_limits<int8_t>::max();
	case PixelType::UShort: return std::numeric_limits<uint16_t>::max();
	case PixelType::Short: return std::numeric_limits<int16_t>::max();
	case PixelType::Int: return std::numeric_limits<int32_t>::max();
	default: return 1.0;
	}
}

struct Extraction
{
	std::vector<Eigen::Vector2d> fiducials;
	cv::Mat labels;    // CV_32S, fiducials numbered from 1
};

/// Thresholded components, each placed at its centroid weighted by the
/// intensity above the threshold.
Extraction extractByThreshold(const cv::Mat& grey, double threshold, int minBlobSize)
{
	// Pixels exactly at the threshold stay out of the mask.
	cv::Mat mask = grey > threshold;
	cv::Mat components, stats, centroids;
	// count includes label 0, the background, so the per-label vectors below have an unused slot
	// 0.
	const int count = cv::connectedComponentsWithStats(mask, components, stats, centroids, 8, CV_32S);

	std::vector<double> weight(static_cast<size_t>(count), 0.0), sumX(weight), sumY(weight);
	for (int y = 0; y < grey.rows; ++y)
	{
		const int* label = components.ptr<int>(y);
		const float* value = grey.ptr<float>(y);
		for (int x = 0; x < grey.cols; ++x)
		{
			if (label[x] == 0)
				continue;
			// weights that fade to zero at the threshold: the cut through the
			// spot's flank then hardly moves the centroid
			const double w = value[x] - threshold;
			weight[label[x]] += w;
			sumX[label[x]] += w * x;
			sumY[label[x]] += w * y;
		}
	}

	Extraction result;
	std::vector<int> renumbered(static_cast<size_t>(count), 0);
	for (int c = 1; c < count; ++c)
	{
		// The negated test also drops a component whose weight is NaN; dropped components and the
		// background keep 0 in renumbered.
		if (stats.at<int>(c, cv::CC_STAT_AREA) < minBlobSize || !(weight[c] > 0.0))
			continue;
		result.fiducials.emplace_back(sumX[c] / weight[c], sumY[c] / weight[c]);
		// Kept labels are numbered in order: if components 1, 2 and 3 exist and 2 is too small, 1
		// stays 1 and 3 becomes 2, so label n matches fiducials[n - 1].
		renumbered[c] = static_cast<int>(result.fiducials.size());
	}
	result.labels = cv::Mat(components.size(), CV_32S);
	for (int y = 0; y < components.rows; ++y)
	{
		const int* from = components.ptr<int>(y);
		int* to = result.labels.ptr<int>(y);
		for (int x = 0; x < components.cols; ++x)
			to[x] = renumbered[from[x]];
	}
	return result;
}

/// Light blobs found by OpenCV's multi-level blob detector.
std::vector<Eigen::Vector2d> extractByBlobDetector(const cv::Mat& grey, int minBlobSize)
{
	cv::Mat bytes;
	// Each image is stretched from its own minimum to its own maximum, so the detector's fixed
	// grey levels see the same range whatever the pixel type.
	cv::normalize(grey, bytes, 0, 255, cv::NORM_MINMAX, CV_8U);
	cv::SimpleBlobDetector::Params params;
	params.filterByColor = true;
	params.blobColor = 255;
	params.filterByArea = true;
	// A minBlobSize below 1 still asks for blobs of at least one pixel, and maxArea lets a blob
	// cover the whole image.
	params.minArea = static_cast<float>(std::max(1, minBlobSize));
	params.maxArea = static_cast<float>(grey.total());
	params.filterByCircularity = false;
	params.filterByConvexity = false;
	params.filterByInertia = false;
	std::vector<cv::KeyPoint> keypoints;
	cv::SimpleBlobDetector::create(params)->detect(bytes, keypoints);
	std::vector<Eigen::Vector2d> fiducials;
	for (const cv::KeyPoint& k : keypoints)
		fiducials.emplace_back(k.pt.x, k.pt.y);
	return fiducials;
}

}    // namespace

ThresholdingFiducialExtractionAlgorithm::ThresholdingFiducialExtractionAlgorithm(SharedImageSet* images)
	: ImageSetAlgorithm(images)
{
}

ThresholdingFiducialExtractionAlgorithm::~ThresholdingFiducialExtractionAlgorithm() = default;

bool ThresholdingFiducialExtractionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	return createCompatibleFor<ThresholdingFiducialExtractionAlgorithm>(data, algorithm);
}

void ThresholdingFiducialExtractionAlgorithm::compute()
{
	m_fiducials.clear();
	m_output = OwningDataList();
	if (!acceptsImageSet(DataList{m_images}))
		return fail(InvalidInput, "the image set is empty or holds images this algorithm cannot read");
	// The negated test also refuses a NaN threshold.
	if (!(threshold >= 0.0 && threshold <= 1.0))
		return fail(InvalidInput, "threshold " + std::to_string(threshold) + " is not in [0, 1]");
	try
	{
		std::vector<std::vector<Eigen::Vector2d>> fiducials;
		auto labelImages = std::make_unique<SharedImageSet>();
		labelImages->setName("ConnectedComponents");
		labelImages->setModality(Data::Label);
		for (int i = 0; i < m_images->size(); ++i)
		{
			const Image& image = *m_images->get(i)->img();
			const cv::Mat grey = ImageOpenCV::greyFloat(image);
			// This path ignores threshold, useAutoThreshold and exportCCImages.
			if (useBlobDetector)
			{
				fiducials.push_back(extractByBlobDetector(grey, minBlobSize));
				continue;
			}
			double maximum = typeMaximum(image.pixelType());
			// The threshold becomes relative to the brightest pixel: a maximum of 2000 with
			// threshold 0.5 gives 1000. Without this, a UByte image with threshold 0.5 gives
			// 127.5.
			if (useAutoThreshold)
				cv::minMaxLoc(grey, nullptr, &maximum);
			Extraction extraction = extractByThreshold(grey, threshold * maximum, minBlobSize);
			fiducials.push_back(std::move(extraction.fiducials));
			if (exportCCImages)
				labelImages->add(std::make_shared<SharedImage>(ImageOpenCV::copyToImage(extraction.labels, &image)));
		}
		m_fiducials = std::move(fiducials);
		// The label set is added only when exportCCImages produced at least one image.
		if (labelImages->size() > 0)
			addOutput(std::move(labelImages));
		setStatus(Success);
	}
	catch (...)
	{
		m_fiducials.clear();
		m_output = OwningDataList();
		failOnException(name());
	}
}

}    // namespace Kestrava
