/*
 * Converts images into 32-bit float RGB matrices of values 0..255 for models and point-cloud
 * colours. rgb255 runs each image through rgbValues, which keeps the raw values and only fixes the
 * channel count. It then hands every image whose pixels are not UByte to stretchTo255, which maps
 * the joint finite range of those images onto 0..255 using finiteRange. image255 does the same for
 * one image and narrows the result to 8-bit RGB.
 */
#include "PixelRange.h"

#include <kestrava/algorithms/imaging/ImageOpenCV.h>
#include <kestrava/data/Image.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace Kestrava {
namespace PixelRange {

namespace {

/// The image as 32-bit float RGB, its values kept.
cv::Mat rgbValues(const Image& image)
{
	if (!takesImage(image))
		throw std::invalid_argument("a model takes 2D images of 1, 3 or 4 channels of 8-bit, 16-bit or float "
									"values, not this one (" + std::to_string(image.channels()) + " channels)");
	const cv::Mat view = ImageOpenCV::view(image);
	cv::Mat values;
	// Only the element type changes and no scale is given, so a 16-bit 3000 stays 3000.0 until it
	// is stretched.
	view.convertTo(values, CV_MAKETYPE(CV_32F, view.channels()));
	if (values.channels() == 1)
		cv::cvtColor(values, values, cv::COLOR_GRAY2RGB);
	else if (values.channels() == 4)
		cv::cvtColor(values, values, cv::COLOR_RGBA2RGB);
	return values;
}

/// The smallest and largest finite value of `images`.
std::pair<float, float> finiteRange(const std::vector<cv::Mat*>& images)
{
	float low = std::numeric_limits<float>::infinity(), high = -low;
	for (const cv::Mat* image : images)
		for (int r = 0; r < image->rows; ++r)
		{
			const float* row = image->ptr<float>(r);
			for (int i = 0; i < image->cols * image->channels(); ++i)
				if (std::isfinite(row[i]))
				{
					low = std::min(low, row[i]);
					high = std::max(high, row[i]);
				}
		}
	return {low, high};
}

/// `images` (float RGB) from their joint value range to 0..255; non-finite
/// values become 0, as the lowest value does.
void stretchTo255(const std::vector<cv::Mat*>& images)
{
	const auto [low, high] = finiteRange(images);
	// One shared scale keeps the images comparable: values 1000..3000 give a scale of 0.1275, so
	// 2000 becomes 127.5. A flat range, or one with no finite value, gives scale 0, and every
	// value then becomes 0.
	const float scale = high > low ? 255.f / (high - low) : 0.f;
	for (cv::Mat* image : images)
		for (int r = 0; r < image->rows; ++r)
		{
			float* row = image->ptr<float>(r);
			for (int i = 0; i < image->cols * image->channels(); ++i)
				row[i] = std::isfinite(row[i]) ? (row[i] - low) * scale : 0.f;
		}
}

}    // namespace

bool takesImage(const Image& image)
{
	switch (image.pixelType())
	{
	case PixelType::UByte:
	case PixelType::Byte:
	case PixelType::UShort:
	case PixelType::Short:
	case PixelType::Float: break;
	default: return false;
	}
	const int c = image.channels();
	return image.slices() == 1 && image.data() && (c == 1 || c == 3 || c == 4);
}

std::vector<cv::Mat> rgb255(const std::vector<const Image*>& images)
{
	std::vector<cv::Mat> out;
	std::vector<cv::Mat*> toStretch;
	for (const Image* image : images)
		out.push_back(rgbValues(*image));
	// Pointers into out are taken only after every push_back, so no reallocation can leave them
	// dangling; out[i] belongs to images[i].
	for (size_t i = 0; i < images.size(); ++i)
		if (images[i]->pixelType() != PixelType::UByte)
			toStretch.push_back(&out[i]);
	if (!toStretch.empty())
		stretchTo255(toStretch);
	return out;
}

std::shared_ptr<Image> image255(const Image& image)
{
	cv::Mat rgb;
	// convertTo rounds and saturates the float values into 0..255.
	rgb255({&image})[0].convertTo(rgb, CV_8UC3);
	return ImageOpenCV::copyToImage(rgb, &image);
}

}    // namespace PixelRange
}    // namespace Kestrava
