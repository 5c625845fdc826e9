#include "StereoDetail.h"

#include <cstring>

namespace Kestrava {
namespace StereoDetail {

int cvDepth(PixelType type)
{
	switch (type)
	{
	case PixelType::UByte: return CV_8U;
	case PixelType::UShort: return CV_16U;
	case PixelType::Short: return CV_16S;
	case PixelType::Float: return CV_32F;
	case PixelType::Double: return CV_64F;
	default: return -1;
	}
}

bool isHandled(const SharedImage* image)
{
	const Image* img = image ? image->img() : nullptr;
	return img && img->slices() == 1 && img->channels() >= 1 && img->channels() <= 4 && cvDepth(img->pixelType()) >= 0;
}

bool allHandled(const SharedImageSet& images)
{
	if (images.size() <= 0)
		return false;
	for (int i = 0; i < images.size(); ++i)
		if (!isHandled(images.get(i)))
			return false;
	return true;
}

cv::Mat view(Image& image)
{
	return cv::Mat(image.height(), image.width(), CV_MAKETYPE(cvDepth(image.pixelType()), image.channels()), image.data());
}

cv::Mat view(const Image& image)
{
	return view(const_cast<Image&>(image));
}

std::shared_ptr<Image> newImageLike(const Image& like, int width, int height)
{
	auto image = std::make_shared<Image>(like.pixelType(), width, height, 1, like.channels(), Image::Uninitialized{});
	image->setSpacing(like.spacing());
	image->setMetric(like.isMetric());
	return image;
}

std::shared_ptr<SharedImage> imageFrom(const cv::Mat& pixels, const Image& like)
{
	auto image = newImageLike(like, pixels.cols, pixels.rows);
	cv::Mat target = view(*image);
	CV_Assert(pixels.type() == target.type() && pixels.size() == target.size());
	pixels.copyTo(target);    // fills the existing buffer: same size and type
	return std::make_shared<SharedImage>(std::move(image));
}

std::unique_ptr<SharedImageSet> emptyCopy(const SharedImageSet& source)
{
	auto copy = std::make_unique<SharedImageSet>(source);
	copy->clear();
	return copy;
}

}    // namespace StereoDetail
}    // namespace Kestrava
