#pragma once
// Keypoint detectors: each turns an 8-bit grey image into keypoints with
// descriptors. Parameters are stored as given; impossible values are refused
// by checkSettings() (std::invalid_argument naming the setting and its value),
// which detect() runs first and callers may run before any work starts;
// never when they are set.

#include <kestrava/algorithms/features/Keypoint.h>
#include <kestrava/core/Configurable.h>
#include <kestrava/core/Parameter.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kestrava {

class Image;
namespace TorchEngine {
struct Tensor;
}

/// A view on an 8-bit, single-channel image: `height` rows of `width` pixels,
/// consecutive rows `stride` bytes apart. The view does not own the pixels.
struct GreyImageView
{
	const uint8_t* data = nullptr;
	int width = 0;
	int height = 0;
	size_t stride = 0;
};

class FeatureDetector : public Configurable
{
public:
	FeatureDetector() = default;
	FeatureDetector(const FeatureDetector&) = default;
	~FeatureDetector() override = default;

	virtual std::string name() const = 0;

	/// Detects keypoints and computes their descriptors.
	/// Throws std::invalid_argument when the parameters cannot be used, and
	/// PySDKDevTools::IncompatibleError when this build cannot run the detector.
	virtual std::vector<Keypoint> detect(const GreyImageView& image) const = 0;

	/// Throws std::invalid_argument, naming the setting (by its Python name)
	/// and its value, when a setting cannot be used on a `width` x `height`
	/// image.
	virtual void checkSettings(int /*width*/, int /*height*/) const {}
};

/// A detector that can lower its threshold step by step until every cell of
/// an image grid holds at least one keypoint:
///  1. detect with a very large feature budget and sort by response;
///  2. check which grid cells hold a keypoint;
///  3. while a cell is empty and the threshold can still be lowered by one step
///     without passing the minimum, lower it and detect again;
///  4. keep the strongest `max features` keypoints plus the strongest keypoint
///     of every cell.
/// A non-positive or NaN step makes a single pass; a non-positive cell size
/// disables the cell filling (the strongest keypoints are kept only). The
/// number of passes is bounded by kMaxAdaptivePasses.
class FeatureDetectorWithAdaptiveThreshold : public FeatureDetector
{
public:
	static constexpr int kMaxAdaptivePasses = 64;
	/// Feature budget of the detections inside the adaptive loop.
	static constexpr int kAdaptiveFeatureBudget = 1000000;

	FeatureDetectorWithAdaptiveThreshold(double minimumThreshold, double thresholdStep)
		: p_adaptThreshold("Adapt threshold", false, this)
		, p_cellSize("Cell size", 50, this)
		, p_minimumThreshold("Minimum threshold", minimumThreshold, this)
		, p_thresholdStep("Threshold step", thresholdStep, this)
	{
	}
	FeatureDetectorWithAdaptiveThreshold(const FeatureDetectorWithAdaptiveThreshold&) = default;

	Parameter<bool> p_adaptThreshold;
	Parameter<int> p_cellSize;
	Parameter<double> p_minimumThreshold;
	Parameter<double> p_thresholdStep;
};

/// Oriented FAST keypoints with rotated BRIEF descriptors (binary, 8-bit).
/// Locations are mapped from their pyramid level to the image with the
/// level's true (rounded) size and pixel centres aligned.
class ORBFeatureDetector : public FeatureDetectorWithAdaptiveThreshold
{
public:
	ORBFeatureDetector();
	ORBFeatureDetector(const ORBFeatureDetector&) = default;
	~ORBFeatureDetector() override;

	std::string name() const override { return "ORB"; }
	std::vector<Keypoint> detect(const GreyImageView& image) const override;
	void checkSettings(int width, int height) const override;

	Parameter<int> p_fastThreshold;
	Parameter<int> p_edgeThreshold;
	Parameter<int> p_firstLevel;
	Parameter<int> p_maxFeatures;
	Parameter<int> p_numLevels;
	Parameter<int> p_patchSize;
	Parameter<double> p_scaleFactor;
	Parameter<int> p_scoreType;    ///< 0: Harris score, 1: FAST score
	Parameter<int> p_wtaK;         ///< 2, 3 or 4
};

/// Scale-invariant keypoints with 128-element float descriptors.
class SIFTFeatureDetector : public FeatureDetectorWithAdaptiveThreshold
{
public:
	SIFTFeatureDetector();
	SIFTFeatureDetector(const SIFTFeatureDetector&) = default;
	~SIFTFeatureDetector() override;

	std::string name() const override { return "SIFT"; }
	std::vector<Keypoint> detect(const GreyImageView& image) const override;
	void checkSettings(int width, int height) const override;

	Parameter<double> p_contrastThreshold;
	Parameter<int> p_numFeatures;    ///< 0: no limit
	Parameter<int> p_numOctaveLayers;
	Parameter<double> p_edgeThreshold;
	Parameter<double> p_sigma;
};

/// Strongest corners by the minimum eigenvalue of the gradient matrix (or the
/// Harris response), with binary descriptors of unoriented 31-pixel patches
/// (angle -1). Corners closer to the border than the patch size are not
/// searched, since they could not be described. A non-positive `Max features`
/// means no limit.
class ShiTomasiFeatureDetector : public FeatureDetector
{
public:
	ShiTomasiFeatureDetector()
		: p_numFeatures("Max features", 1024, this)
		, p_blockSize("Block size", 3, this)
		, p_gradientSize("Gradient size", 3, this)
		, p_qualityLevel("Quality level", 0.01, this)
		, p_minDistance("Min distance", 10.0, this)
		, p_k("Harris detector free param", 0.04, this)
		, p_useHarrisDetector("Use Harris detector", false, this)
	{
	}
	ShiTomasiFeatureDetector(const ShiTomasiFeatureDetector&) = default;

	std::string name() const override { return "ShiTomasi"; }
	std::vector<Keypoint> detect(const GreyImageView& image) const override;
	void checkSettings(int width, int height) const override;

	Parameter<int> p_numFeatures;
	Parameter<int> p_blockSize;
	Parameter<int> p_gradientSize;
	Parameter<double> p_qualityLevel;
	Parameter<double> p_minDistance;
	Parameter<double> p_k;
	Parameter<bool> p_useHarrisDetector;
};

/// A learned dense detector and descriptor. Its network weights are not part
/// of this build, so detect() refuses to run with IncompatibleError; the
/// settings can still be made, read and passed around.
class RIDEFeatureDetector : public FeatureDetector
{
public:
	RIDEFeatureDetector();
	RIDEFeatureDetector(const RIDEFeatureDetector&) = default;
	~RIDEFeatureDetector() override;

	std::string name() const override { return "RIDE"; }
	/// On a grey image: the model gets it repeated to three channels.
	std::vector<Keypoint> detect(const GreyImageView& image) const override;
	/// On the image itself, as the learned models take images (RGB of
	/// 0..255, see TorchEngine::imageTensor): what the detection algorithm
	/// runs. Keypoints, scores or descriptors that are not finite are dropped
	/// before the strongest are chosen.
	std::vector<Keypoint> detect(const Image& image) const;

	Parameter<bool> p_rotationInvariantize;
	Parameter<bool> p_applyDenseNms;
	Parameter<int> p_nmsRadius;
	Parameter<int> p_maxFeatures;

private:
	std::vector<Keypoint> keypointsOf(const std::string& path, TorchEngine::Tensor input) const;
};

}    // namespace Kestrava
