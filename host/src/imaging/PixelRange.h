#pragma once
// Host-internal: images as RGB values 0..255, as learned models take them
// (the "torch" engine's input tensors, ml/TorchEngine.h) and as the point
// clouds of their results are coloured. Only a declaration of cv::Mat
// appears here; callers include OpenCV in their own sources.

#include <memory>
#include <vector>

namespace cv {
class Mat;
}

namespace Kestrava {

class Image;

namespace PixelRange {

/// True for the images converted here: present 2D images of 1, 3 or 4
/// channels, 8-bit (signed or not), 16-bit (signed or not) or 32-bit float.
bool takesImage(const Image& image);
/// The images takesImage takes, for messages.
constexpr const char* kImagesTaken =
	"2D images with 1 (grey), 3 (RGB) or 4 (RGBA) channels of uint8, int8, uint16, int16 or float32 values";

/// `images` as 32-bit float RGB of values 0..255: 8-bit images as they are;
/// the others (16-bit, signed 8-bit, float) stretched from the joint value
/// range of them all to 0..255, non-finite values counted as the lowest.
/// Grey images are repeated to three channels, an alpha channel is dropped.
/// Throws std::invalid_argument for an image takesImage refuses.
std::vector<cv::Mat> rgb255(const std::vector<const Image*>& images);

/// The 8-bit RGB image of the values rgb255 gives for `image` alone.
std::shared_ptr<Image> image255(const Image& image);

}    // namespace PixelRange
}    // namespace Kestrava
