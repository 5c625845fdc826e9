#include "StereoDetail.h"

namespace Kestrava {
namespace StereoDetail {

bool isHandled(const SharedImage* image)
{
	const Image* img = image ? image->img() : nullptr;
	if (!img || img->slices() != 1 || img->channels() < 1 || img->channels() > 4)
		return false;
	switch (img->pixelType())
	{
	case PixelType::UByte:
	case PixelType::UShort:
	case PixelType::Short:
	case PixelType::Float:
	case PixelType::Double: return true;
	default: return false;
	}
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

std::shared_ptr<Image> newImageLike(const Image& like, int width, int height)
{
	auto image = std::make_shared<Image>(like.pixelType(), width, height, 1, like.channels(), Image::Uninitialized{});
	image->setSpacing(like.spacing());
	image->setMetric(like.isMetric());
	return image;
}

std::shared_ptr<SharedImage> imageFrom(const cv::Mat& pixels, const Image& like)
{
	return std::make_shared<SharedImage>(ImageOpenCV::copyToImage(pixels, &like));
}

std::unique_ptr<SharedImageSet> emptyCopy(const SharedImageSet& source)
{
	auto copy = std::make_unique<SharedImageSet>(source);
	copy->clear();
	return copy;
}

}    // namespace StereoDetail
}    // namespace Kestrava
