#include <kestrava/algorithms/imaging/ImageSharpnessEstimationAlgorithm.h>

#include <kestrava/algorithms/imaging/ImageOpenCV.h>
#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/algorithms/parallel/Scratch.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace Kestrava {

namespace {

/// Sums over pixel pairs (p, p + offset): the variation of the image, and
/// the part of it that the re-blur removed.
struct Variation
{
	double total = 0.0;
	double lost = 0.0;
	Variation& operator+=(const Variation& other)
	{
		total += other.total;
		lost += other.lost;
		return *this;
	}
};

/// The variation between `count` neighbours a[i], b[i] of the image and
/// c[i], d[i] of its re-blur, with the per-pixel arithmetic in float as the
/// whole-image operations would do it.
Variation variationAlong(const float* a, const float* b, const float* c, const float* d, int count)
{
	Variation sums;
	for (int i = 0; i < count; ++i)
	{
		const float image = std::abs(a[i] - b[i]);
		const float blurred = std::abs(c[i] - d[i]);
		sums.total += image;
		sums.lost += std::max(image - blurred, 0.0f);
	}
	return sums;
}

/// Rows are summed in fixed ranges and the ranges added in order, so the
/// result does not depend on how many cores computed it.
constexpr size_t kRowsPerRange = 16;

/// The variation between each pixel and its neighbour at (+dx, +dy).
Variation variation(const cv::Mat& image, const cv::Mat& blurred, int dx, int dy)
{
	const int columns = image.cols - dx;
	const auto ranges = Parallel::mapRanges<Variation>(
		static_cast<size_t>(image.rows - dy), kRowsPerRange, [&](size_t begin, size_t end) {
			Variation sums;
			for (size_t y = begin; y < end; ++y)
			{
				const int row = static_cast<int>(y);
				sums += variationAlong(image.ptr<float>(row + dy) + dx, image.ptr<float>(row),
									   blurred.ptr<float>(row + dy) + dx, blurred.ptr<float>(row), columns);
			}
			return sums;
		});
	Variation sums;
	for (const Variation& range : ranges)
		sums += range;
	return sums;
}

/// The share of the variation that the re-blur kept: 1 for an image the blur
/// cannot change (already blurred, or flat).
double annoyanceOf(const Variation& sums)
{
	if (sums.total <= 0.0)
		return 1.0;
	return std::clamp((sums.total - sums.lost) / sums.total, 0.0, 1.0);
}

/// A float image of `rows` x `cols` to compute into, on scratch memory that
/// is kept between calls: repeated calls on large images do not fault their
/// temporaries in page by page again.
struct FloatScratch
{
	FloatScratch(int rows, int cols)
		: values(Scratch::uninitialized<float>(static_cast<size_t>(rows) * static_cast<size_t>(cols)))
		, pixels(rows, cols, CV_32F, values.get())
	{
	}
	Scratch::Array<float> values;
	cv::Mat pixels;
};

double blurAnnoyance(const Image& image, int halfSize)
{
	const cv::Mat source = ImageOpenCV::view(image);
	FloatScratch grey(source.rows, source.cols);
	if (source.channels() == 1)
		source.convertTo(grey.pixels, CV_32F);    // into the scratch: same size and type
	else
		ImageOpenCV::greyFloat(image).copyTo(grey.pixels);
	const int length = 2 * halfSize + 1;
	double annoyance = 0.0;
	FloatScratch blurred(source.rows, source.cols);
	if (grey.pixels.rows > 1)
	{
		cv::blur(grey.pixels, blurred.pixels, cv::Size(1, length));
		annoyance = std::max(annoyance, annoyanceOf(variation(grey.pixels, blurred.pixels, 0, 1)));
	}
	if (grey.pixels.cols > 1)
	{
		cv::blur(grey.pixels, blurred.pixels, cv::Size(length, 1));
		annoyance = std::max(annoyance, annoyanceOf(variation(grey.pixels, blurred.pixels, 1, 0)));
	}
	return grey.pixels.rows > 1 || grey.pixels.cols > 1 ? annoyance : 1.0;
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
