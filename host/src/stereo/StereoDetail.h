#pragma once
// Pieces shared by the stereo sources only: which images they handle, new
// images to fill, and the one way a stereo algorithm turns failures into its
// status. Images as OpenCV matrices: kestrava/data/ImageOpenCV.h.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/bindings/Exceptions.h>
#include <kestrava/core/Log.h>
#include <kestrava/data/Image.h>
#include <kestrava/data/ImageOpenCV.h>
#include <kestrava/data/SharedImageSet.h>

#include <opencv2/core.hpp>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace Kestrava {
namespace StereoDetail {

/// True for a present 2D image with 1 to 4 channels of a pixel type that
/// OpenCV's remap and resize work on (8 and 16-bit unsigned, 16-bit signed,
/// float and double).
bool isHandled(const SharedImage* image);
/// True for a set with at least one image, all of them handled.
bool allHandled(const SharedImageSet& images);

/// A new image of the pixel type and channels of `like`, `width` x `height`
/// pixels left for the caller to fill, with the spacing and metric flag of
/// `like`.
std::shared_ptr<Image> newImageLike(const Image& like, int width, int height);
/// A new shared image of `pixels` (copied), with the spacing and metric flag of `like`.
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
