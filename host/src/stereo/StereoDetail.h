#pragma once
// Pieces shared by the stereo sources only: which images they handle, new
// images to fill. Failures become statuses by the rule of the algorithm
// base (Algorithm::runGuarded). Images as OpenCV matrices:
// kestrava/algorithms/imaging/ImageOpenCV.h.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/algorithms/camera/StereoCalibration.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>
#include <kestrava/data/Image.h>
#include <kestrava/algorithms/imaging/ImageOpenCV.h>
#include <kestrava/data/SharedImageSet.h>

#include <opencv2/core.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace Kestrava {

class PointCloud;

namespace StereoDetail {

/// The point cloud of `depth` seen by `camera`, coloured from `image`: as it
/// is when it is 8-bit, else from the 0..255 values a learned model sees of
/// it (PixelRange::image255).
std::unique_ptr<PointCloud> colouredCloud(const Image& depth, const StereoCalibration::Camera& camera,
										  const Image& image);

/// True for a present 2D image with 1 to 4 channels of a pixel type that
/// OpenCV's remap and resize work on (8 and 16-bit unsigned, 16-bit signed,
/// float and double).
bool isHandled(const SharedImage* image);
/// True for a set with at least one image, all of them handled.
bool allHandled(const SharedImageSet& images);

/// The one image size of every image of both sets (handled images, the same
/// number on both sides), or nothing.
std::optional<Eigen::Vector2i> commonSize(const SharedImageSet& left, const SharedImageSet& right);

/// Why two image sets cannot be paired image by image, left i with right i,
/// with what to pass instead; "" when they can (both present, not empty, as
/// many images on each side).
std::string unpairedReason(const SharedImageSet* left, const SharedImageSet* right);
/// Why commonSize gives nothing for two sets that pair; "" when it gives a
/// size.
std::string noCommonSizeReason(const SharedImageSet& left, const SharedImageSet& right);

/// The rig of the calibration carried by `calibrated` (the two sets, or a
/// stereo set) when the images of `left` and `right` can be rectified with
/// it: handled images of one size, which is the rig's image size. Nothing
/// otherwise.
std::optional<StereoCalibration::Rig> rectifiableRig(const SharedImageSet& left, const SharedImageSet& right,
													  const SharedImageSet& calibratedLeft,
													  const SharedImageSet& calibratedRight);
std::optional<StereoCalibration::Rig> rectifiableRig(const SharedImageSet& left, const SharedImageSet& right,
													  const StereoSharedImageSet& calibrated);
/// Why rectifiableRig gives nothing for the images of `left` and `right` with
/// the calibration of `stereo` (or, without it, of the two sets), with what
/// to pass instead, in the order a caller fixes it (the pairing and size of
/// the images, then the calibration); "" when it gives a rig.
std::string unrectifiableReason(const SharedImageSet& left, const SharedImageSet& right,
								const StereoSharedImageSet* stereo);
/// Why the calibration of `stereo` (or, without it, of the two sets) gives no
/// rig for images of the size of the first left image; "" when it does.
std::string rigReason(const SharedImageSet& left, const SharedImageSet& right, const StereoSharedImageSet* stereo);

/// A new image of the pixel type and channels of `like`, `width` x `height`
/// pixels left for the caller to fill, with the spacing and metric flag of
/// `like`.
std::shared_ptr<Image> newImageLike(const Image& like, int width, int height);
/// A new shared image of `pixels` (copied), with the spacing and metric flag of `like`.
std::shared_ptr<SharedImage> imageFrom(const cv::Mat& pixels, const Image& like);

/// A new set that copies everything of `source` (name, transform,
/// components, properties, modality) but its images.
std::unique_ptr<SharedImageSet> emptyCopy(const SharedImageSet& source);

/// Points `held` at the method called `name` (Method::create), keeping it,
/// and so its settings, when it is that method already; null for a name no
/// method has.
template <typename Method>
void followMethodName(std::unique_ptr<Method>& held, const std::string& name)
{
	if (!held || held->name() != name)
		held = Method::create(name);
}

/// Writes into the sub-property `block` of `properties` (made when missing)
/// the settings of the method called `name`: those of `held` when it is that
/// method, else that method's defaults; nothing for a name no method has.
template <typename Method>
void writeMethodSettings(const Method* held, const std::string& name, Properties* properties, const char* block)
{
	if (!properties)
		return;
	Properties* settings = properties->subProperties(block, true);
	if (held && held->name() == name)
		held->configuration(settings);
	else if (const auto named = Method::create(name))
		named->configuration(settings);
}

/// Points `held` at the method called `name` and configures it from the
/// sub-property `block` of `properties`, when there is one.
template <typename Method>
void configureMethod(std::unique_ptr<Method>& held, const std::string& name, const Properties* properties,
					 const char* block)
{
	followMethodName(held, name);
	if (held && properties)
		if (const Properties* settings = properties->subProperties(block))
			held->configure(settings);
}

constexpr const char* kLogCategory = LogCategory::Stereo;

/// Calls row(y) for every y in [0, rows), the rows spread over the cores with
/// the shared parallel loop: for per-pixel passes that write each row apart.
/// A chunk of eight rows is a few thousand pixels, enough to outweigh handing
/// it to a worker.
template <typename F>
void forEachRow(int rows, const F& row)
{
	Parallel::forChunks(static_cast<size_t>(rows), 8, [&row](size_t begin, size_t end) {
		for (size_t y = begin; y < end; ++y)
			row(static_cast<int>(y));
	});
}

}    // namespace StereoDetail
}    // namespace Kestrava
