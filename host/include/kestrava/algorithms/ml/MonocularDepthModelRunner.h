#pragma once
// How a machine-learning engine runs a depth model: what the depth algorithm
// (algorithms/stereo/MonocularDepthEstimation.h) calls and an engine
// implements, here so that the engine's runners need nothing of the
// algorithm.

#include <kestrava/core/Properties.h>

#include <memory>
#include <string>
#include <vector>

namespace Kestrava {

class Image;
class SharedImageSet;

class MonocularDepthModelRunner
{
public:
	virtual ~MonocularDepthModelRunner();
	/// Depth images of `images` (one-channel float, depth along the camera's
	/// z axis, one per image of the image's size). `settings` holds the
	/// method's parameters. Throws on failure.
	virtual std::vector<std::shared_ptr<Image>> run(const std::string& method, const Properties& settings,
												   const SharedImageSet& images) = 0;
};

}    // namespace Kestrava
