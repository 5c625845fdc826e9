// Image files through OpenCV's codecs. OpenCV keeps colour as BGR(A); the
// images in memory are RGB(A), so colours are swapped on the way in and out.

#include "IOCommon.h"

#include <kestrava/core/SafeSave.h>
#include <kestrava/algorithms/imaging/ImageOpenCV.h>
#include <kestrava/data/SharedImageSet.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>


namespace Kestrava {
namespace DataIO {
namespace Detail {

namespace {

/// Copies `source` into `target` (same size and type, allocated), swapping
/// the first and third channel of 3- and 4-channel images: BGR(A) <-> RGB(A).
/// Works for every depth (the colour conversions do not).
void copySwappingRedBlue(const cv::Mat& source, cv::Mat& target)
{
	if (source.channels() == 3 || source.channels() == 4)
	{
		const int fromTo[] = {0, 2, 1, 1, 2, 0, 3, 3};
		cv::mixChannels(&source, 1, &target, 1, fromTo, static_cast<size_t>(source.channels()));
	}
	else
		source.copyTo(target);
}

void copySwappingColours(const cv::Mat& source, Image& image)
{
	cv::Mat target(source.rows, source.cols, source.type(), image.data());
	copySwappingRedBlue(source, target);
}

bool formatHolds(const std::string& ext, int depth, int channels)
{
	if (ext == "png")
		return (depth == CV_8U || depth == CV_16U) && (channels == 1 || channels == 3 || channels == 4);
	if (ext == "jpg" || ext == "jpeg")
		return depth == CV_8U && (channels == 1 || channels == 3);
	// tiff: every depth but half floats for one channel; the colour path of
	// the encoder takes only unsigned integers and floats
	if (channels == 1)
		return depth != CV_16F && depth >= 0;
	return (depth == CV_8U || depth == CV_16U || depth == CV_32F) && (channels == 3 || channels == 4);
}

}    // namespace

std::unique_ptr<Data> loadImage(const std::string& path)
{
	cv::Mat decoded;
	try
	{
		decoded = cv::imread(path, cv::IMREAD_UNCHANGED);
	}
	catch (const cv::Exception& e)
	{
		fail("Cannot read image file '" + path + "': " + e.what());
	}
	if (decoded.empty())
		fail("Cannot read image file '" + path + "': not a readable image");
	PixelType type;
	if (!ImageOpenCV::pixelTypeOf(decoded.depth(), type))
		fail("Cannot read image file '" + path + "': unsupported pixel type");

	auto image = std::make_shared<Image>(type, decoded.cols, decoded.rows, 1, decoded.channels(), Image::Uninitialized{});
	try
	{
		copySwappingColours(decoded, *image);
	}
	catch (const cv::Exception& e)
	{
		fail("Cannot read image file '" + path + "': " + e.what());
	}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::move(image)));
	set->setName(stem(path));
	return set;
}

void saveImage(const Data& data, const std::string& path)
{
	const auto* set = dynamic_cast<const SharedImageSet*>(&data);
	if (!set)
		fail("Cannot save '" + path + "': only image sets can be saved as images");
	if (set->size() != 1)
		fail("Cannot save '" + path + "': an image file holds one image, the set has " + std::to_string(set->size()));
	const Image* image = set->get(0) ? set->get(0)->img() : nullptr;
	if (!image)
		fail("Cannot save '" + path + "': the set holds no image");
	if (image->slices() != 1)
		fail("Cannot save '" + path + "': images of several slices cannot be saved");

	const std::string ext = suffix(path);
	const int depth = ImageOpenCV::depthOf(image->pixelType());
	if (!formatHolds(ext, depth, image->channels()))
		fail("Cannot save '" + path + "': ." + ext + " files cannot hold " + pixelTypeName(image->typeCode()) + " images of " +
			 std::to_string(image->channels()) + " channels");

	std::vector<uchar> encoded;
	try
	{
		const cv::Mat pixels(image->height(), image->width(), CV_MAKETYPE(depth, image->channels()),
							 const_cast<void*>(image->data()));
		cv::Mat bgr;
		if (image->channels() == 1)
			bgr = pixels;
		else
		{
			// a new buffer: the image itself must stay as it is
			bgr.create(pixels.rows, pixels.cols, pixels.type());
			copySwappingRedBlue(pixels, bgr);
		}
		// Lossless LZW also for float colour images (which OpenCV otherwise
		// stores in a lossy log-luminance encoding).
		std::vector<int> parameters;
		if (ext == "tif" || ext == "tiff")
			parameters = {cv::IMWRITE_TIFF_COMPRESSION, 5};
		if (!cv::imencode("." + ext, bgr, encoded, parameters))
			fail("Cannot save '" + path + "': the image could not be encoded");
	}
	catch (const cv::Exception& e)
	{
		fail("Cannot save '" + path + "': " + e.what());
	}

	Filesystem::safeSaveBytes(path, encoded.data(), encoded.size());
}

}    // namespace Detail
}    // namespace DataIO
}    // namespace Kestrava
