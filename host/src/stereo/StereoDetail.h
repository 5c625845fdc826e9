#pragma once
// Pieces shared by the stereo sources only: images seen as OpenCV matrices,
// and the one way a stereo algorithm turns failures into its status.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/bindings/Exceptions.h>
#include <kestrava/core/Log.h>
#include <kestrava/data/Image.h>
#include <kestrava/data/SharedImageSet.h>

#include <opencv2/core.hpp>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace Kestrava {
namespace StereoDetail {

/// The OpenCV depth of a pixel type, or -1 for types the stereo algorithms
/// do not handle (those OpenCV's remap and resize cannot work on).
int cvDepth(PixelType type);

/// True for a present 2D image of a handled pixel type with 1 to 4 channels.
bool isHandled(const SharedImage* image);
/// True for a set with at least one image, all of them handled.
bool allHandled(const SharedImageSet& images);

/// A matrix header over the pixels of `image` (no copy).
cv::Mat view(const Image& image);
cv::Mat view(Image& image);

/// A new image of the pixel type and channels of `like`, `width` x `height`
/// pixels left for the caller to fill, with the spacing and metric flag of
/// `like`.
std::shared_ptr<Image> newImageLike(const Image& like, int width, int height);
/// A new image of `pixels` (copied), with the spacing and metric flag of `like`.
std::shared_ptr<SharedImage> imageFrom(const cv::Mat& pixels, const Image& like);

/// A new set that copies everything of `source` (name, transform,
/// components, properties, modality) but its images.
std::unique_ptr<SharedImageSet> emptyCopy(const SharedImageSet& source);

constexpr const char* kLogCategory = "Vision.Stereo";

/// Runs `body` and returns the status it earns: Success; InvalidInput when it
/// throws std::invalid_argument (inputs or settings it cannot use); Error for
/// any other failure (OpenCV's included). The reason is logged as a warning
/// prefixed with `what`. IncompatibleError (settings this build cannot run)
/// passes through to the caller.
template <typename F>
int guardedStatus(const std::string& what, F&& body)
{
	try
	{
		body();
		return Algorithm::Success;
	}
	catch (const PySDKDevTools::IncompatibleError&)
	{
		throw;
	}
	catch (const std::invalid_argument& e)
	{
		KESTRAVA_LOG(Log::Warning, kLogCategory, what + ": " + e.what());
		return Algorithm::InvalidInput;
	}
	catch (const std::exception& e)
	{
		KESTRAVA_LOG(Log::Warning, kLogCategory, what + ": " + e.what());
		return Algorithm::Error;
	}
}

}    // namespace StereoDetail
}    // namespace Kestrava
