#pragma once
// Text of images and image lists, as shown by __repr__.

#include <kestrava/data/Image.h>
#include <kestrava/data/SharedImageSet.h>

#include <sstream>
#include <string>

namespace Kestrava {
namespace PySDKDevTools {

/// "UBYTE width: 640 height: 480 channels: 3" and so on.
std::string describe(const Image& image);
/// "kestrava.SharedImage(<describe>)", or "kestrava.SharedImage()" without image.
std::string repr(const SharedImage& image);

/// Appends the texts of the images of `set` to `out`: bare for one image, one
/// indented line each for more, only the first two and the last from five on.
template <typename Set>
void describeList(std::ostringstream& out, const Set& set);

template <>
void describeList<SharedImageSet>(std::ostringstream& out, const SharedImageSet& set);

}    // namespace PySDKDevTools
}    // namespace Kestrava
