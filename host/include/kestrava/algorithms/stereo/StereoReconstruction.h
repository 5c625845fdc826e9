#pragma once
// Stereo matching methods: each is both the settings of a method and the
// method itself, turning a rectified pair into a disparity map.
//
// Disparity: d = x_left - x_right in pixels, for every pixel of the left
// image, as 32-bit float; NaN where the method finds no reliable match.
//
// Block matching and semi-global block matching run OpenCV's StereoBM and
// StereoSGBM. Before anything is allocated their settings are checked against
// what those matchers accept and against the pair's size, so that a setting
// that cannot run (or would need more memory than a matcher should take)
// is refused with std::invalid_argument naming the setting:
//  - block size: odd, 5 to 255 (block matching) or 1 to 255 (semi-global),
//    and not larger than the image;
//  - number of disparities: a positive multiple of 16, not above the image
//    width; minimum disparity: at most the image width either way;
//  - pre-filter cap 1 to 63, pre-filter size odd 5 to 255, pre-filter type
//    0 or 1; mode 0, 1, 2 or 4 (semi-global);
//  - uniqueness ratio 0 to 100; texture threshold, speckle window and speckle
//    range not negative; speckle range, P1 and P2 at most 2^20 (larger values
//    overflow the matchers' integer arithmetic);
//  - the full-image dynamic programming of mode 1 keeps a cost volume of
//    width x height x disparities: at most 4 GiB.
// CGI and RAFT are learned networks run on the "torch" engine from the
// TorchScript files stereo_cgi.pt and stereo_raft.pt (stereo_raft_small.pt
// with the smaller model) in the folders of KESTRAVA_MODELS; a missing file
// or engine library is refused with PySDKDevTools::IncompatibleError.

#include <kestrava/core/Configurable.h>
#include <kestrava/core/Parameter.h>

#include <memory>
#include <string>

namespace Kestrava {

class Image;

class StereoReconstruction : public Configurable
{
public:
	~StereoReconstruction() override;

	/// The method's name, as StereoReconstructionAlgorithm's method name
	/// parameter selects it.
	virtual std::string name() const = 0;

	/// The disparity of a rectified pair of images of the same size that
	/// takesImage() accepts (see the top of this file).
	virtual std::shared_ptr<Image> computeDisparity(const Image& left, const Image& right) const = 0;

	/// True for the images the method can match: 8-bit with 1 or 3 (RGB)
	/// channels; the learned methods take what the learned models take
	/// (ml/TorchEngine.h: 1, 3 or 4 channels of 8-bit, 16-bit or float values).
	virtual bool takesImage(const Image& image) const;
	/// What takesImage() accepts, for messages ("uint8 images with 1 (grey)
	/// or 3 (RGB) channels").
	virtual std::string imagesTaken() const;

	/// A new method with default settings for `name`, or null for a name no
	/// method has.
	static std::unique_ptr<StereoReconstruction> create(const std::string& name);
};

/// OpenCV's block matching (sum of absolute differences over a block).
class StereoBlockMatchingReconstruction : public StereoReconstruction
{
public:
	StereoBlockMatchingReconstruction() = default;
	std::string name() const override { return "Stereo Block Matching"; }
	std::shared_ptr<Image> computeDisparity(const Image& left, const Image& right) const override;

	Parameter<int> p_blockSize{"blockSize", 21, this};
	Parameter<int> p_disp12MaxDiff{"disp12MaxDiff", -1, this};
	Parameter<int> p_minDisparity{"minDisparity", 0, this};
	Parameter<int> p_numDisparities{"numDisparities", 64, this};
	Parameter<int> p_speckleRange{"speckleRange", 0, this};
	Parameter<int> p_speckleWindowSize{"speckleWindowSize", 0, this};
	Parameter<int> p_preFilterCap{"preFilterCap", 31, this};
	Parameter<int> p_preFilterSize{"preFilterSize", 9, this};
	/// 0: normalised response, 1: Sobel along x.
	Parameter<int> p_preFilterType{"preFilterType", 1, this};
	Parameter<int> p_smallerBlockSize{"smallerBlockSize", 0, this};
	Parameter<int> p_textureThreshold{"textureThreshold", 10, this};
	Parameter<int> p_uniquenessRatio{"uniquenessRatio", 15, this};
};

/// OpenCV's semi-global block matching; colour images are matched in colour.
class StereoSemiGlobalBlockMatchingReconstruction : public StereoReconstruction
{
public:
	StereoSemiGlobalBlockMatchingReconstruction() = default;
	std::string name() const override { return "Stereo Semi Global Block Matching"; }
	std::shared_ptr<Image> computeDisparity(const Image& left, const Image& right) const override;

	Parameter<int> p_blockSize{"blockSize", 5, this};
	Parameter<int> p_disp12MaxDiff{"disp12MaxDiff", 1, this};
	Parameter<int> p_minDisparity{"minDisparity", 0, this};
	Parameter<int> p_numDisparities{"numDisparities", 64, this};
	Parameter<int> p_speckleRange{"speckleRange", 2, this};
	Parameter<int> p_speckleWindowSize{"speckleWindowSize", 100, this};
	/// 0: five directions, 1: eight directions over the whole image, 2: three
	/// directions, 4: four directions over the whole image.
	Parameter<int> p_mode{"mode", 0, this};
	/// Penalties of a disparity change by 1 and by more between neighbours
	/// (sized for colour pairs of 5 x 5 blocks).
	Parameter<int> p_P1{"P1", 600, this};
	Parameter<int> p_P2{"P2", 2400, this};
	Parameter<int> p_preFilterCap{"preFilterCap", 63, this};
	Parameter<int> p_uniquenessRatio{"uniquenessRatio", 10, this};
};

/// Context and geometry fusion network (learned, stereo_cgi.pt).
class StereoCGIReconstruction : public StereoReconstruction
{
public:
	StereoCGIReconstruction() = default;
	std::string name() const override { return "Stereo CGI"; }
	std::shared_ptr<Image> computeDisparity(const Image& left, const Image& right) const override;
	bool takesImage(const Image& image) const override;
	std::string imagesTaken() const override;
};

/// Recurrent all-pairs field transforms for stereo (learned, stereo_raft.pt).
/// Refinements and the start from the previous pair's result warp the right
/// image by the disparity so far and add what the model finds.
class StereoReconstructionRAFT : public StereoReconstruction
{
public:
	StereoReconstructionRAFT() = default;
	std::string name() const override { return "Stereo RAFT"; }
	std::shared_ptr<Image> computeDisparity(const Image& left, const Image& right) const override;
	bool takesImage(const Image& image) const override;
	std::string imagesTaken() const override;

	Parameter<bool> p_initializeFromPreviousComputation{"initializeFromPreviousComputation", false, this};
	Parameter<int> p_numRefinements{"numRefinements", 0, this};
	Parameter<bool> p_resizeToDefaultResolution{"resizeToDefaultResolution", true, this};
	Parameter<bool> p_useSmallerModel{"useSmallerModel", false, this};
};

}    // namespace Kestrava
