/*
 * Decides which image sets the stereo sources can work on, says in one sentence why a pair cannot
 * be used, and makes new images and empty set copies for the sources to fill. The checks build on
 * each other: isHandled tests one image, allHandled a set, commonSize a pair, and rectifiableRig
 * adds the calibration's image size on top. The reason functions walk the same checks, in the
 * order a caller fixes them, and each returns "" once its checks pass, so callers can test for an
 * empty string.
 */
#include "StereoDetail.h"
#include "imaging/PixelRange.h"

#include <kestrava/algorithms/stereo/DepthBackProjection.h>
#include <kestrava/core/String.h>
#include <kestrava/data/PointCloud.h>

#include <fmt/format.h>

namespace Kestrava {
namespace StereoDetail {

std::unique_ptr<PointCloud> colouredCloud(const Image& depth, const StereoCalibration::Camera& camera,
										  const Image& image)
{
	if (image.pixelType() == PixelType::UByte)
		return DepthBackProjection::toPointCloud(depth, camera, &image);
	const std::shared_ptr<Image> colours = PixelRange::image255(image);
	return DepthBackProjection::toPointCloud(depth, camera, colours.get());
}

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
	// Rejecting an empty set here is what lets commonSize and the reason functions read get(0)
	// without a bounds check afterwards.
	if (images.size() <= 0)
		return false;
	for (int i = 0; i < images.size(); ++i)
		if (!isHandled(images.get(i)))
			return false;
	return true;
}

std::optional<Eigen::Vector2i> commonSize(const SharedImageSet& left, const SharedImageSet& right)
{
	// Past this test both sets hold the same count of handled images, at least one each, so
	// left.get(0) exists and every img() is present.
	if (left.size() != right.size() || !allHandled(left) || !allHandled(right))
		return std::nullopt;
	const Image& first = *left.get(0)->img();
	const Eigen::Vector2i size(first.width(), first.height());
	// The first left image is also compared with itself, which is harmless; one image of another
	// size anywhere, such as 640x481 among 640x480, gives nothing.
	for (const SharedImageSet* set : {&left, &right})
		for (int i = 0; i < set->size(); ++i)
			if (Eigen::Vector2i(set->get(i)->img()->width(), set->get(i)->img()->height()) != size)
				return std::nullopt;
	return size;
}

namespace {
// Tells the sides apart by address against `left`, so callers pass the very set objects they loop
// over; the result reads like "image 2 of the right image set".
std::string imageText(const SharedImageSet& images, const SharedImageSet& left, int i)
{
	return "image " + std::to_string(i) + " of the " + (&images == &left ? "left" : "right") + " image set";
}

std::string sizeText(const Image& image)
{
	return std::to_string(image.width()) + "x" + std::to_string(image.height());
}
}    // namespace

// Checks come in a fixed order: a missing set, an empty set, unequal counts, then missing entries.
// When both sets are missing, only the left one is named.
std::string unpairedReason(const SharedImageSet* left, const SharedImageSet* right)
{
	if (!left || !right)
		return std::string("the ") + (left ? "right" : "left") + " image set is missing";
	if (left->size() <= 0 || right->size() <= 0)
		return std::string("the ") + (left->size() <= 0 ? "left" : "right") + " image set holds no images";
	if (left->size() != right->size())
		return "the left image set holds " + String::countOf(left->size(), "image") + " and the right one " +
			   std::to_string(right->size()) +
			   ": the images are paired one by one, left i with right i, so both sets need the same number; pass "
			   "the views of both cameras taken together";
	// Missing entries are looked for only once the counts match, and finding none here lets
	// noCommonSizeReason dereference every image.
	for (const SharedImageSet* set : {left, right})
		for (int i = 0; i < set->size(); ++i)
			if (!set->get(i) || !set->get(i)->img())
				return imageText(*set, *left, i) + " is missing";
	return "";
}

std::string noCommonSizeReason(const SharedImageSet& left, const SharedImageSet& right)
{
	// Pairing problems come first, so the loops below can rely on two non-empty sets with no
	// missing images.
	if (std::string unpaired = unpairedReason(&left, &right); !unpaired.empty())
		return unpaired;
	for (const SharedImageSet* set : {&left, &right})
		for (int i = 0; i < set->size(); ++i)
			if (!isHandled(set->get(i)))
				return imageText(*set, left, i) +
					   " is not a 2D image of 1 to 4 channels of uint8, uint16, int16, float32 or float64 pixels";
	// Each size is compared with the first left image, so the message always names that image as
	// the reference.
	const Image& first = *left.get(0)->img();
	for (const SharedImageSet* set : {&left, &right})
		for (int i = 0; i < set->size(); ++i)
		{
			const Image& image = *set->get(i)->img();
			if (image.width() != first.width() || image.height() != first.height())
				return imageText(*set, left, i) + " is " + sizeText(image) + " pixels and the first left image " +
					   sizeText(first) + ": every image of both sets needs the same size";
		}
	return "";
}

namespace {
// Both cameras must be calibrated for exactly the common image size; for example, images of
// 1280x720 with a rig calibrated on 640x360 give nothing, as do a missing size or a missing rig.
std::optional<StereoCalibration::Rig> sizedRig(const std::optional<Eigen::Vector2i>& size,
											   std::optional<StereoCalibration::Rig> rig)
{
	if (!size || !rig || rig->left.imageSize != *size || rig->right.imageSize != *size)
		return std::nullopt;
	return rig;
}
}    // namespace

std::optional<StereoCalibration::Rig> rectifiableRig(const SharedImageSet& left, const SharedImageSet& right,
													  const SharedImageSet& calibratedLeft,
													  const SharedImageSet& calibratedRight)
{
	return sizedRig(commonSize(left, right), StereoCalibration::rig(calibratedLeft, calibratedRight));
}

std::optional<StereoCalibration::Rig> rectifiableRig(const SharedImageSet& left, const SharedImageSet& right,
													  const StereoSharedImageSet& calibrated)
{
	return sizedRig(commonSize(left, right), StereoCalibration::rig(calibrated));
}

// A missing calibration is reported before any size is looked at. Without a first left image the
// result is "", which leaves that complaint to noCommonSizeReason.
std::string rigReason(const SharedImageSet& left, const SharedImageSet& right, const StereoSharedImageSet* stereo)
{
	if (std::string missing = stereo ? StereoCalibration::missingRig(stereo) : StereoCalibration::missingRig(&left, &right);
		!missing.empty())
		return missing;
	const auto calibrated = stereo ? StereoCalibration::rig(*stereo) : StereoCalibration::rig(left, right);
	if (!calibrated || left.size() <= 0 || !left.get(0) || !left.get(0)->img())
		return "";
	const Image& first = *left.get(0)->img();
	if (calibrated->left.imageSize == Eigen::Vector2i(first.width(), first.height()) &&
		calibrated->right.imageSize == calibrated->left.imageSize)
		return "";
	const auto text = [](const Eigen::Vector2i& size) { return fmt::format("{}x{}", size.x(), size.y()); };
	return fmt::format("the camera calibrations are for images of {} (left) and {} (right) pixels, the images are {}: "
					   "calibrate the cameras on images of the size to use",
					   text(calibrated->left.imageSize), text(calibrated->right.imageSize), sizeText(first));
}

std::string unrectifiableReason(const SharedImageSet& left, const SharedImageSet& right,
								const StereoSharedImageSet* stereo)
{
	// Once noCommonSizeReason gives "", every image has the size of the first left one, so
	// rigReason's comparison with that image covers them all.
	if (std::string reason = noCommonSizeReason(left, right); !reason.empty())
		return reason;
	return rigReason(left, right, stereo);
}

std::shared_ptr<Image> newImageLike(const Image& like, int width, int height)
{
	// The pixels are left uninitialised and the image has one slice, so every pixel must be
	// written before it is read.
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
	// The set is built with its copy constructor and then has its images cleared; whatever else
	// that constructor carries over is kept.
	auto copy = std::make_unique<SharedImageSet>(source);
	copy->clear();
	return copy;
}

}    // namespace StereoDetail
}    // namespace Kestrava
