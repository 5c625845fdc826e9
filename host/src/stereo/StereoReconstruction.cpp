/*
 * Implements the disparity methods that StereoReconstruction::create names: two OpenCV block
 * matchers and two learned models run through TorchEngine. Each OpenCV method first checks every
 * setting and an estimate of its working memory, throwing std::invalid_argument with a sentence
 * that names the setting. Only then does it build the matcher and turn OpenCV's fixed-point result
 * into float pixel disparities, with NaN where nothing matched. The learned methods take the
 * negated first component of the model's per-pixel displacement field. The RAFT method can start
 * each run from the last field of the same model file, kept in one shared map under a mutex.
 */
#include "ml/TorchEngine.h"
#include "StereoDetail.h"

#include <kestrava/algorithms/stereo/StereoReconstruction.h>
#include <kestrava/core/AfterFork.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Kestrava {

namespace {

// Penalties and ranges above this overflow the matchers' integer arithmetic.
constexpr int kLargestPenalty = 1 << 20;
// The most working memory a matcher may ask for.
constexpr std::int64_t kMaxWorkingBytes = std::int64_t(2) << 30;

// The message reads like "Stereo matching: the block size must be odd, 5 to 255 (got 4)".
void require(bool condition, const std::string& setting, const std::string& rule)
{
	if (!condition)
		throw std::invalid_argument("Stereo matching: " + setting + " must be " + rule);
}

// Both ends of the range are allowed.
void requireInRange(int value, int lowest, int highest, const std::string& setting)
{
	require(value >= lowest && value <= highest, setting,
			std::to_string(lowest) + " to " + std::to_string(highest) + " (got " + std::to_string(value) + ")");
}

void requireOddInRange(int value, int lowest, int highest, const std::string& setting)
{
	require(value % 2 != 0 && value >= lowest && value <= highest, setting,
			"odd, " + std::to_string(lowest) + " to " + std::to_string(highest) + " (got " + std::to_string(value) + ")");
}

/// The checks every OpenCV matcher needs: the pair, the block and the
/// disparity range against the image.
void checkPairAndRange(const cv::Mat& left, const cv::Mat& right, int blockSize, int minDisparity,
					   int numDisparities)
{
	// Size and type are checked first, because the checks below look only at `left` and stand for
	// both images once they match.
	if (left.size() != right.size() || left.type() != right.type())
		throw std::invalid_argument("Stereo matching: both rectified images must have the same size and type");
	if (left.depth() != CV_8U || (left.channels() != 1 && left.channels() != 3))
		throw std::invalid_argument("Stereo matching needs 8-bit grey or RGB images");
	// The block must be strictly smaller than the shorter side: on a 640x480 image, 479 passes and
	// 481 fails.
	require(blockSize < std::min(left.cols, left.rows), "the block size",
			"smaller than the image (got " + std::to_string(blockSize) + ")");
	// For a 640-pixel-wide image, 64 passes, 72 fails as no multiple of 16, and 656 fails as wider
	// than the image.
	require(numDisparities > 0 && numDisparities % 16 == 0 && numDisparities <= left.cols, "the number of disparities",
			"a positive multiple of 16 not above the image width " + std::to_string(left.cols) + " (got " +
				std::to_string(numDisparities) + ")");
	require(minDisparity >= -left.cols && minDisparity <= left.cols, "the minimum disparity",
			"within the image width " + std::to_string(left.cols) + " either way (got " + std::to_string(minDisparity) +
				")");
}

// The limit is 2 GiB; the message rounds the estimate down to whole MiB and shows the limit as
// 2048.
void checkWorkingMemory(std::int64_t bytes)
{
	if (bytes > kMaxWorkingBytes)
		throw std::invalid_argument("Stereo matching with these settings would need " +
									std::to_string(bytes >> 20) + " MiB of working memory (at most " +
									std::to_string(kMaxWorkingBytes >> 20) +
									" MiB): lower the number of disparities or the block size");
}

/// Disparity in pixels (NaN where unmatched) from OpenCV's 16-bit fixed point.
std::shared_ptr<Image> toDisparity(const cv::Mat& fixedPoint, int minDisparity, const Image& like)
{
	// The output is one float channel at the matcher's output size, with the spacing and metric
	// flag of the left input.
	auto out = std::make_shared<Image>(PixelType::Float, fixedPoint.cols, fixedPoint.rows, 1, 1, Image::Uninitialized{});
	out->setSpacing(like.spacing());
	out->setMetric(like.isMetric());
	cv::Mat target = ImageOpenCV::view(*out);
	// OpenCV marks an unmatched pixel as (minDisparity - 1) * DISP_SCALE, and DISP_SCALE is 16.
	// With minDisparity 0, the value -16 (or anything lower) becomes NaN, while 40 becomes 2.5
	// pixels.
	const int invalid = (minDisparity - 1) * cv::StereoMatcher::DISP_SCALE;
	const float nan = std::numeric_limits<float>::quiet_NaN();
	// Each call writes only its own output row, so rows can run on different cores without sharing
	// anything.
	StereoDetail::forEachRow(fixedPoint.rows, [&](int y) {
		const short* in = fixedPoint.ptr<short>(y);
		float* d = target.ptr<float>(y);
		for (int x = 0; x < fixedPoint.cols; ++x)
			d[x] = in[x] <= invalid ? nan : static_cast<float>(in[x]) / cv::StereoMatcher::DISP_SCALE;
	});
	return out;
}

cv::Mat grey(const cv::Mat& image)
{
	// A one-channel image is returned as the same matrix without a copy. checkPairAndRange has
	// already limited the images to 1 or 3 channels, so the conversion below only ever sees RGB.
	if (image.channels() == 1)
		return image;
	cv::Mat out;
	cv::cvtColor(image, out, cv::COLOR_RGB2GRAY);
	return out;
}

int sgbmMode(int mode)
{
	// Setting values 0, 1, 2 and 4 are taken; 3 and every other value throw.
	switch (mode)
	{
	case 0: return cv::StereoSGBM::MODE_SGBM;
	case 1: return cv::StereoSGBM::MODE_HH;
	case 2: return cv::StereoSGBM::MODE_SGBM_3WAY;
	case 4: return cv::StereoSGBM::MODE_HH4;
	default:
		throw std::invalid_argument("Stereo matching: the mode must be 0, 1, 2 or 4 (got " + std::to_string(mode) + ")");
	}
}

// the resolution (height x width) RAFT-Stereo runs at when the settings ask
// for the training resolution
constexpr int kStereoModelHeight = 320;
constexpr int kStereoModelWidth = 720;

/// Runs the learned stereo model in `file` on a pair: its disparity (x_left -
/// x_right, pixels) at the pair's size. `initial` (empty or a displacement
/// field of the pair's size) is where the model starts; `field` receives the
/// final displacement field.
std::shared_ptr<Image> learnedDisparity(const std::string& method, const std::string& file, const Image& left,
										const Image& right, bool resize, int refinements,
										const std::vector<float>& initial, std::vector<float>* field)
{
	// The model's file is resolved from the method name; the pair is then run at the fixed
	// training resolution when `resize` is set.
	const std::string path = TorchEngine::modelPath(method, file);
	TorchEngine::Displacement result = TorchEngine::runPairModel(
		path, left, right, true, resize, kStereoModelHeight, kStereoModelWidth, refinements, initial);
	auto out = std::make_shared<Image>(PixelType::Float, left.width(), left.height(), 1, 1, Image::Uninitialized{});
	out->setSpacing(left.spacing());
	out->setMetric(left.isMetric());
	auto* disparity = static_cast<float*>(out->data());
	// The field holds two floats per pixel, and each pixel's disparity is the first of its pair,
	// negated.
	for (size_t i = 0; i < result.field.size() / 2; ++i)
		disparity[i] = -result.field[2 * i];
	// The field is handed over only after the loop above has read it.
	if (field)
		*field = std::move(result.field);
	return out;
}

/// The last displacement of each model file computed with the settings
/// asking to initialise from the previous computation: where the next such
/// pair starts, in a forked child too.
struct PreviousDisplacements
{
	std::mutex mutex;
	// Keyed by model file name; each entry is empty or the last field stored for that file.
	std::map<std::string, std::vector<float>> byFile;
};

}    // namespace

StereoReconstruction::~StereoReconstruction() = default;

// These are the same type and channel limits that checkPairAndRange enforces, so an image taken
// here passes its format checks.
bool StereoReconstruction::takesImage(const Image& image) const
{
	return image.pixelType() == PixelType::UByte && image.slices() == 1 &&
		   (image.channels() == 1 || image.channels() == 3);
}

std::string StereoReconstruction::imagesTaken() const
{
	return "uint8 images with 1 (grey) or 3 (RGB) channels";
}

bool StereoCGIReconstruction::takesImage(const Image& image) const
{
	return TorchEngine::takesImage(image);
}

std::string StereoCGIReconstruction::imagesTaken() const
{
	return TorchEngine::kImagesTaken;
}

bool StereoReconstructionRAFT::takesImage(const Image& image) const
{
	return TorchEngine::takesImage(image);
}

std::string StereoReconstructionRAFT::imagesTaken() const
{
	return TorchEngine::kImagesTaken;
}

// Names must match exactly; any other name gives null.
std::unique_ptr<StereoReconstruction> StereoReconstruction::create(const std::string& name)
{
	if (name == "Stereo Block Matching")
		return std::make_unique<StereoBlockMatchingReconstruction>();
	if (name == "Stereo Semi Global Block Matching")
		return std::make_unique<StereoSemiGlobalBlockMatchingReconstruction>();
	if (name == "Stereo CGI")
		return std::make_unique<StereoCGIReconstruction>();
	if (name == "Stereo RAFT")
		return std::make_unique<StereoReconstructionRAFT>();
	return nullptr;
}

std::shared_ptr<Image> StereoBlockMatchingReconstruction::computeDisparity(const Image& left, const Image& right) const
{
	const cv::Mat l = ImageOpenCV::view(left), r = ImageOpenCV::view(right);
	const int block = p_blockSize, numDisparities = p_numDisparities, minDisparity = p_minDisparity;
	// The block is checked before the memory estimate, which divides by 10 * (block - 1): the
	// lower limit of 5 keeps that divisor at 40 or more, whereas a block of 1 would make it zero.
	requireOddInRange(block, 5, 255, "the block size");
	checkPairAndRange(l, r, block, minDisparity, numDisparities);
	requireOddInRange(p_preFilterSize, 5, 255, "the pre-filter size");
	requireInRange(p_preFilterCap, 1, 63, "the pre-filter cap");
	requireInRange(p_preFilterType, 0, 1, "the pre-filter type");
	requireInRange(p_uniquenessRatio, 0, 100, "the uniqueness ratio");
	requireInRange(p_textureThreshold, 0, std::numeric_limits<int>::max(), "the texture threshold");
	requireInRange(p_speckleWindowSize, 0, std::numeric_limits<int>::max(), "the speckle window size");
	requireInRange(p_speckleRange, 0, kLargestPenalty, "the speckle range");
	requireInRange(p_smallerBlockSize, 0, 255, "the smaller block size");
	// OpenCV's buffers per stripe of rows (sized in 32-bit integers); a stripe
	// is at least ten block heights high
	const std::int64_t rows = l.rows + block + 2;
	// For 480 rows, a block of 21 and 64 disparities, this is 503 * 64 * 31 = 997,952 per stripe.
	const std::int64_t perStripe = rows * numDisparities * (2 * sizeof(int) + block + 2);
	// Rounds up: 480 rows with a block of 21 give (480 + 199) / 200 = 3 stripes.
	const std::int64_t stripes = (l.rows + 10 * (block - 1) - 1) / (10 * (block - 1));
	// Adds 8 bytes for every pixel of the image on top of the stripe buffers.
	checkWorkingMemory(perStripe * stripes + std::int64_t(l.cols) * l.rows * 8);

	auto matcher = cv::StereoBM::create(numDisparities, block);
	matcher->setMinDisparity(minDisparity);
	matcher->setDisp12MaxDiff(p_disp12MaxDiff);
	matcher->setSpeckleRange(p_speckleRange);
	matcher->setSpeckleWindowSize(p_speckleWindowSize);
	matcher->setPreFilterCap(p_preFilterCap);
	matcher->setPreFilterSize(p_preFilterSize);
	matcher->setPreFilterType(p_preFilterType);
	matcher->setSmallerBlockSize(p_smallerBlockSize);
	matcher->setTextureThreshold(p_textureThreshold);
	matcher->setUniquenessRatio(p_uniquenessRatio);
	cv::Mat fixedPoint;
	// Block matching is given grey images, whereas the semi-global matcher below gets the images
	// as they are, colour included.
	matcher->compute(grey(l), grey(r), fixedPoint);
	return toDisparity(fixedPoint, minDisparity, left);
}

std::shared_ptr<Image> StereoSemiGlobalBlockMatchingReconstruction::computeDisparity(const Image& left,
																					  const Image& right) const
{
	const cv::Mat l = ImageOpenCV::view(left), r = ImageOpenCV::view(right);
	const int block = p_blockSize, numDisparities = p_numDisparities, minDisparity = p_minDisparity;
	// Unlike block matching, a block of 1 is allowed here, since no estimate below divides by the
	// block size.
	requireOddInRange(block, 1, 255, "the block size");
	checkPairAndRange(l, r, block, minDisparity, numDisparities);
	// The mode is mapped before the estimate, because the summed costs depend on it.
	const int mode = sgbmMode(p_mode);
	requireInRange(p_preFilterCap, 1, 63, "the pre-filter cap");
	requireInRange(p_uniquenessRatio, 0, 100, "the uniqueness ratio");
	requireInRange(p_speckleWindowSize, 0, std::numeric_limits<int>::max(), "the speckle window size");
	requireInRange(p_speckleRange, 0, kLargestPenalty, "the speckle range");
	requireInRange(p_P1, 0, kLargestPenalty, "P1");
	requireInRange(p_P2, 0, kLargestPenalty, "P2");
	// the matching costs of a row per block line, the path costs of two rows,
	// and the summed costs: of one row, or of the whole image for the
	// eight-direction mode
	const std::int64_t rowCosts = std::int64_t(l.cols) * numDisparities * sizeof(short);
	const std::int64_t pathCosts = std::int64_t(l.cols + 2) * 8 * (numDisparities + 16) * sizeof(short) * 2;
	// In MODE_HH the summed costs cover every row: for 640x480 with 128 disparities, rowCosts is
	// 163,840 bytes and `summed` is 163,840 * 2 * 480 bytes, which is 150 MiB.
	const std::int64_t summed = rowCosts * 2 * (mode == cv::StereoSGBM::MODE_HH ? l.rows : 1);
	checkWorkingMemory(rowCosts * (block + 2) + pathCosts + summed);

	auto matcher = cv::StereoSGBM::create(minDisparity, numDisparities, block, p_P1, p_P2, p_disp12MaxDiff,
										  p_preFilterCap, p_uniquenessRatio, p_speckleWindowSize, p_speckleRange,
										  mode);
	cv::Mat fixedPoint;
	matcher->compute(l, r, fixedPoint);
	return toDisparity(fixedPoint, minDisparity, left);
}

std::shared_ptr<Image> StereoCGIReconstruction::computeDisparity(const Image& left, const Image& right) const
{
	// Runs the CGI model at the pair's own size, with 0 refinements and no starting field, and
	// discards the final field.
	return learnedDisparity(name(), "stereo_cgi.pt", left, right, false, 0, {}, nullptr);
}

std::shared_ptr<Image> StereoReconstructionRAFT::computeDisparity(const Image& left, const Image& right) const
{
	// Both the mutex and the map are shared by every call of this method.
	auto& [mutex, previous] = AfterFork::keptWhole<PreviousDisplacements>();
	// The starting field is stored per file, so the small and the full model never start from each
	// other's output.
	const std::string file = p_useSmallerModel ? "stereo_raft_small.pt" : "stereo_raft.pt";
	const bool fromPrevious = p_initializeFromPreviousComputation;
	std::vector<float> initial, field;
	if (fromPrevious)
	{
		std::lock_guard<std::mutex> lock(mutex);
		// On the first use of a file, operator[] inserts an empty vector, so that run starts
		// without an initial field.
		initial = previous[file];
	}
	// The model runs outside the lock. When two calls overlap, each starts from whatever field was
	// stored before it, and the one that finishes last sets the stored field.
	auto disparity = learnedDisparity(name(), file, left, right, p_resizeToDefaultResolution, p_numRefinements,
									  initial, fromPrevious ? &field : nullptr);
	if (fromPrevious)
	{
		std::lock_guard<std::mutex> lock(mutex);
		// The field is stored only when the setting is on; turning the setting off leaves the
		// stored field untouched.
		previous[file] = std::move(field);
	}
	return disparity;
}

}    // namespace Kestrava
