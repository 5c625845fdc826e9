#pragma once
// Text of stereo images and stereo image sets (their __repr__).

#include <kestrava/data/SharedImageSet.h>

#include <string>

namespace Kestrava {
namespace VisionPython {

std::string repr(const StereoImage& image);
std::string repr(const StereoSharedImageSet& set);

}    // namespace VisionPython
}    // namespace Kestrava
