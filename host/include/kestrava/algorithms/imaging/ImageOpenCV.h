#pragma once
// Images in OpenCV's terms, for host algorithms built on OpenCV. Only a
// declaration of cv::Mat appears here; callers include OpenCV in their own
// sources. Colour images are kept as RGB(A) in memory (OpenCV's codecs and
// colour conversions assume BGR: convert with the RGB variants).

#include <kestrava/data/Image.h>

#include <memory>

namespace cv {
class Mat;
}

namespace Kestrava {
namespace ImageOpenCV {

/// OpenCV's depth (CV_8U, ...) of a pixel type; -1 when OpenCV has none.
int depthOf(PixelType type);
/// The pixel type of an OpenCV depth; false when there is none.
bool pixelTypeOf(int depth, PixelType& type);

/// A view of slice `slice` of `image` (no copy): rows x cols x channels. The
/// image must outlive the view. Throws std::invalid_argument for a pixel type
/// or channel count OpenCV cannot hold, or a slice out of range.
cv::Mat view(Image& image, int slice = 0);
cv::Mat view(const Image& image, int slice = 0);

/// A new single-slice image holding a copy of `mat`, with `spacing` and
/// `metric` of `like` when given.
std::shared_ptr<Image> copyToImage(const cv::Mat& mat, const Image* like = nullptr);

/// A 32-bit float grey copy of slice 0 (colour converted from RGB(A),
/// values kept in the image's own range).
cv::Mat greyFloat(const Image& image);

}    // namespace ImageOpenCV
}    // namespace Kestrava
