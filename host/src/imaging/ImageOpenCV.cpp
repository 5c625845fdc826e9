/*
 * Translates between the host's Image and OpenCV matrices: pixel types map to OpenCV depths and
 * back, one slice of an image is wrapped as a cv::Mat over the image's own bytes, an OpenCV matrix
 * is copied into a new single-slice image, and a one-channel float grey image is derived. view
 * underlies the others: copyToImage writes through a view of the image it creates, and greyFloat
 * converts a view. A view shares the image's memory and holds none of its own.
 */
#include <kestrava/algorithms/imaging/ImageOpenCV.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <string>

namespace Kestrava {
namespace ImageOpenCV {

int depthOf(PixelType type)
{
	switch (type)
	{
	case PixelType::UByte: return CV_8U;
	case PixelType::Byte: return CV_8S;
	case PixelType::UShort: return CV_16U;
	case PixelType::Short: return CV_16S;
	case PixelType::Int: return CV_32S;
	case PixelType::Float: return CV_32F;
	case PixelType::Double: return CV_64F;
	case PixelType::HFloat: return CV_16F;
	// Callers treat any negative result as a type OpenCV cannot hold.
	default: return -1;    // UInt has no OpenCV depth
	}
}

bool pixelTypeOf(int depth, PixelType& type)
{
	switch (depth)
	{
	case CV_8U: type = PixelType::UByte; return true;
	case CV_8S: type = PixelType::Byte; return true;
	case CV_16U: type = PixelType::UShort; return true;
	case CV_16S: type = PixelType::Short; return true;
	case CV_32S: type = PixelType::Int; return true;
	case CV_32F: type = PixelType::Float; return true;
	case CV_64F: type = PixelType::Double; return true;
	case CV_16F: type = PixelType::HFloat; return true;
	default: return false;
	}
}

namespace {
int matType(const Image& image)
{
	const int depth = depthOf(image.pixelType());
	if (depth < 0)
		throw std::invalid_argument(std::string("OpenCV cannot hold images of pixel type ") +
									pixelTypeName(image.typeCode()));
	// OpenCV packs the channel count into the type code, so counts above CV_CN_MAX cannot be
	// expressed.
	if (image.channels() > CV_CN_MAX)
		throw std::invalid_argument("OpenCV cannot hold images of " + std::to_string(image.channels()) + " channels");
	return CV_MAKETYPE(depth, image.channels());
}
}    // namespace

cv::Mat view(Image& image, int slice)
{
	if (slice < 0 || slice >= image.slices())
		throw std::invalid_argument("Slice " + std::to_string(slice) + " is out of range");
	// Slices are taken as equal blocks one after another, e.g. 3 slices in 900 bytes put slice 2
	// at byte 600.
	const size_t sliceBytes = image.byteSize() / static_cast<size_t>(image.slices());
	auto* data = static_cast<uint8_t*>(image.data()) + sliceBytes * static_cast<size_t>(slice);
	// No step is given, so rows are read as contiguous with no padding; the Mat neither copies nor
	// owns the data.
	return cv::Mat(image.height(), image.width(), matType(image), data);
}

cv::Mat view(const Image& image, int slice)
{
	// The returned Mat still points at the image's memory.
	return view(const_cast<Image&>(image), slice);
}

std::shared_ptr<Image> copyToImage(const cv::Mat& mat, const Image* like)
{
	PixelType type;
	if (!pixelTypeOf(mat.depth(), type))
		throw std::invalid_argument("Unsupported OpenCV depth " + std::to_string(mat.depth()));
	// Type and channels come from the Mat, so the view below matches it and copyTo fills the
	// uninitialized pixels in place.
	auto image = std::make_shared<Image>(type, mat.cols, mat.rows, 1, mat.channels(), Image::Uninitialized{});
	mat.copyTo(view(*image));
	// Only spacing and the metric flag are taken from the model image.
	if (like)
	{
		image->setSpacing(like->spacing());
		image->setMetric(like->isMetric());
	}
	return image;
}

cv::Mat greyFloat(const Image& image)
{
	// convert first: the colour conversions take only some depths
	cv::Mat pixels;
	// The conversion keeps the channel count.
	view(image).convertTo(pixels, CV_32F);
	cv::Mat grey;
	switch (pixels.channels())
	{
	case 1: return pixels;
	case 3: cv::cvtColor(pixels, grey, cv::COLOR_RGB2GRAY); break;
	case 4: cv::cvtColor(pixels, grey, cv::COLOR_RGBA2GRAY); break;
	// Two channels, or more than four, keep the first channel only.
	default: cv::extractChannel(pixels, grey, 0); break;
	}
	return grey;
}

}    // namespace ImageOpenCV
}    // namespace Kestrava
