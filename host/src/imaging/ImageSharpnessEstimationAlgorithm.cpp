#include <kestrava/algorithms/imaging/ImageSharpnessEstimationAlgorithm.h>

#include <kestrava/algorithms/imaging/ImageOpenCV.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace Kestrava {

namespace {

/// Blur annoyance along one axis (dx, dy: the neighbour offset).
double annoyanceAlong(const cv::Mat& image, const cv::Mat& reblurred, int dx, int dy)
{
	const cv::Rect current(dx, dy, image.cols - dx, image.rows - dy);
	const cv::Rect previous(0, 0, image.cols - dx, image.rows - dy);
	cv::Mat differenceImage, differenceBlurred, lost;
	cv::absdiff(image(current), image(previous), differenceImage);
	cv::absdiff(reblurred(current), reblurred(previous), differenceBlurred);
	// variation that the re-blur removed (never negative)
	cv::max(differenceImage - differenceBlurred, 0.0, lost);
	const double total = cv::sum(differenceImage)[0];
	if (total <= 0.0)
		return 1.0;
	return std::clamp((total - cv::sum(lost)[0]) / total, 0.0, 1.0);
}

double blurAnnoyance(const Image& image, int halfSize)
{
	const cv::Mat grey = ImageOpenCV::greyFloat(image);
	const int length = 2 * halfSize + 1;
	cv::Mat vertical, horizontal;
	cv::blur(grey, vertical, cv::Size(1, length));
	cv::blur(grey, horizontal, cv::Size(length, 1));
	double annoyance = 0.0;
	if (grey.rows > 1)
		annoyance = std::max(annoyance, annoyanceAlong(grey, vertical, 0, 1));
	if (grey.cols > 1)
		annoyance = std::max(annoyance, annoyanceAlong(grey, horizontal, 1, 0));
	return grey.rows > 1 || grey.cols > 1 ? annoyance : 1.0;
}

}    // namespace

ImageSharpnessEstimationAlgorithm::ImageSharpnessEstimationAlgorithm(SharedImageSet* images)
	: ImageSetAlgorithm(images)
{
}

ImageSharpnessEstimationAlgorithm::~ImageSharpnessEstimationAlgorithm() = default;

bool ImageSharpnessEstimationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	return createCompatibleFor<ImageSharpnessEstimationAlgorithm>(data, algorithm);
}

void ImageSharpnessEstimationAlgorithm::compute()
{
	m_coefficients.clear();
	if (!acceptsImageSet(DataList{m_images}))
		return fail(InvalidInput, "the image set is empty or holds images this algorithm cannot read");
	for (int i = 0; i < m_images->size(); ++i)
	{
		const Image& image = *m_images->get(i)->img();
		const int longerSide = std::max(image.width(), image.height());
		if (m_blurKernelHalfSize < 1 || m_blurKernelHalfSize > (longerSide - 1) / 2)
			return fail(InvalidInput, "blur kernel half size " + std::to_string(m_blurKernelHalfSize) +
										  " must be at least 1 and give a kernel no longer than the image (" +
										  std::to_string(longerSide) + " pixels)");
	}
	try
	{
		std::vector<double> coefficients;
		for (int i = 0; i < m_images->size(); ++i)
			coefficients.push_back(blurAnnoyance(*m_images->get(i)->img(), m_blurKernelHalfSize));
		m_coefficients = std::move(coefficients);
		setStatus(Success);
	}
	catch (...)
	{
		failOnException(name());
	}
}

}    // namespace Kestrava
