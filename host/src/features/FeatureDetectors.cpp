#include "ml/TorchEngine.h"

#include <kestrava/algorithms/features/FeatureDetector.h>
#include <kestrava/core/Exceptions.h>

#include <fmt/format.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace Kestrava {

namespace {

// More keypoints than this are never asked of OpenCV: its detectors reserve
// memory in proportion to the requested count.
constexpr int kFeatureCap = FeatureDetectorWithAdaptiveThreshold::kAdaptiveFeatureBudget;

void require(bool condition, const std::string& message)
{
	if (!condition)
		throw std::invalid_argument(message);
}

/// Refuses a setting with "<detector> <setting> must <rule>, not <value>".
template <typename T>
void requireSetting(bool condition, const char* detector, const char* setting, const T& value, const std::string& rule)
{
	if (!condition)
		throw std::invalid_argument(fmt::format("{} {} must {}, not {}", detector, setting, rule, value));
}

/// Sizes (borders, patches, blocks) beyond this only cost memory: every
/// pyramid level or filter is padded by them.
int largestUsefulSize(int width, int height)
{
	return std::max({width, height, 1024});
}

cv::Mat wrap(const GreyImageView& view)
{
	require(view.data != nullptr && view.width > 0 && view.height > 0 && view.stride >= static_cast<size_t>(view.width),
			"feature detection needs a non-empty image");
	return cv::Mat(view.height, view.width, CV_8UC1, const_cast<uint8_t*>(view.data), view.stride);
}

/// Copies OpenCV keypoints and their descriptor rows; `scaleOf` gives the
/// 1-based pyramid level of a keypoint.
std::vector<Keypoint> toKeypoints(const std::vector<cv::KeyPoint>& keypoints, const cv::Mat& descriptors,
								  const std::function<int(const cv::KeyPoint&)>& scaleOf)
{
	if (!descriptors.empty() && descriptors.rows != static_cast<int>(keypoints.size()))
		throw std::runtime_error("descriptor count differs from keypoint count");
	ByteBuffer::ElementType type = descriptors.depth() == CV_32F ? ByteBuffer::Float32 : ByteBuffer::UInt8;
	if (!descriptors.empty() && descriptors.depth() != CV_32F && descriptors.depth() != CV_8U)
		throw std::runtime_error("unsupported descriptor type");
	std::vector<Keypoint> out(keypoints.size());
	for (size_t i = 0; i < keypoints.size(); ++i)
	{
		const cv::KeyPoint& kp = keypoints[i];
		Keypoint& k = out[i];
		k.location = Eigen::Vector2d(kp.pt.x, kp.pt.y);
		k.scale = scaleOf(kp);
		k.angle = kp.angle;
		k.response = kp.response;
		if (!descriptors.empty())
			k.descriptor = ByteBuffer(type, descriptors.ptr(static_cast<int>(i)), static_cast<size_t>(descriptors.cols));
	}
	return out;
}

void sortByResponse(std::vector<cv::KeyPoint>& keypoints)
{
	std::stable_sort(keypoints.begin(), keypoints.end(),
					 [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
}

/// Grid of square cells over the image; a non-positive cell size gives none.
struct CellGrid
{
	int cellSize = 0, cols = 0, rows = 0;

	CellGrid(int cell, cv::Size image)
	{
		if (cell <= 0)
			return;
		cellSize = cell;
		cols = static_cast<int>((static_cast<long long>(image.width) + cell - 1) / cell);
		rows = static_cast<int>((static_cast<long long>(image.height) + cell - 1) / cell);
	}
	bool usable() const { return cellSize > 0 && cols > 0 && rows > 0; }
	size_t count() const { return static_cast<size_t>(cols) * static_cast<size_t>(rows); }
	/// The cell of a point, or -1 outside the image.
	long long index(const cv::Point2f& p) const
	{
		if (!(p.x >= 0.f && p.y >= 0.f))
			return -1;
		const long long cx = static_cast<long long>(p.x) / cellSize;
		const long long cy = static_cast<long long>(p.y) / cellSize;
		if (cx >= cols || cy >= rows)
			return -1;
		return cy * cols + cx;
	}
};

bool allCellsFilled(const std::vector<cv::KeyPoint>& keypoints, const CellGrid& grid)
{
	std::vector<char> filled(grid.count(), 0);
	size_t remaining = filled.size();
	for (const cv::KeyPoint& kp : keypoints)
	{
		const long long c = grid.index(kp.pt);
		if (c >= 0 && !filled[static_cast<size_t>(c)])
		{
			filled[static_cast<size_t>(c)] = 1;
			if (--remaining == 0)
				return true;
		}
	}
	return remaining == 0;
}

/// The strongest `maxFeatures` keypoints (all when not positive) plus the
/// strongest keypoint of every grid cell; `sorted` is ordered by response and
/// so is the result.
std::vector<cv::KeyPoint> selectBest(const std::vector<cv::KeyPoint>& sorted, int maxFeatures, const CellGrid& grid)
{
	const size_t top = maxFeatures > 0 ? std::min(sorted.size(), static_cast<size_t>(maxFeatures)) : sorted.size();
	std::vector<char> keep(sorted.size(), 0);
	std::fill(keep.begin(), keep.begin() + static_cast<std::ptrdiff_t>(top), 1);
	if (grid.usable())
	{
		std::vector<char> seen(grid.count(), 0);
		for (size_t i = 0; i < sorted.size(); ++i)
		{
			const long long c = grid.index(sorted[i].pt);
			if (c >= 0 && !seen[static_cast<size_t>(c)])
			{
				seen[static_cast<size_t>(c)] = 1;
				keep[i] = 1;
			}
		}
	}
	std::vector<cv::KeyPoint> out;
	for (size_t i = 0; i < sorted.size(); ++i)
		if (keep[i])
			out.push_back(sorted[i]);
	return out;
}

/// The adaptive-threshold loop. `detectAt(threshold)` detects with a large
/// budget; the result is the selection of the last pass.
std::vector<cv::KeyPoint> adaptiveDetect(const FeatureDetectorWithAdaptiveThreshold& detector, cv::Size imageSize,
										 double startThreshold, int maxFeatures,
										 const std::function<std::vector<cv::KeyPoint>(double)>& detectAt)
{
	const double step = detector.p_thresholdStep;
	const double minimum = detector.p_minimumThreshold;
	const CellGrid grid(detector.p_cellSize, imageSize);
	const bool canLower = std::isfinite(step) && step > 0 && grid.usable();

	double threshold = startThreshold;
	std::vector<cv::KeyPoint> keypoints;
	for (int pass = 0; pass < FeatureDetectorWithAdaptiveThreshold::kMaxAdaptivePasses; ++pass)
	{
		keypoints = detectAt(threshold);
		sortByResponse(keypoints);
		if (!canLower || allCellsFilled(keypoints, grid) || !(threshold > minimum))
			break;
		const double lowered = std::max(threshold - step, minimum);
		if (!(lowered < threshold))    // a step too small to change the value
			break;
		threshold = lowered;
	}
	return selectBest(keypoints, maxFeatures, grid);
}

int clampedRound(double v, int lo, int hi)
{
	if (std::isnan(v))
		return lo;
	return static_cast<int>(std::lround(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi))));
}

// ---------------------------------------------------------------- ORB

struct OrbSettings
{
	int maxFeatures, numLevels, edgeThreshold, firstLevel, wtaK, scoreType, patchSize, fastThreshold;
	double scaleFactor;
};

OrbSettings checkedOrbSettings(const ORBFeatureDetector& d, cv::Size image)
{
	d.checkSettings(image.width, image.height);
	OrbSettings s{d.p_maxFeatures, d.p_numLevels, d.p_edgeThreshold, d.p_firstLevel, d.p_wtaK,
				  d.p_scoreType, d.p_patchSize, d.p_fastThreshold, d.p_scaleFactor};
	s.maxFeatures = std::min(s.maxFeatures, kFeatureCap);
	return s;
}

cv::Ptr<cv::ORB> makeOrb(const OrbSettings& s, int features, int fastThreshold)
{
	return cv::ORB::create(features, static_cast<float>(s.scaleFactor), s.numLevels, s.edgeThreshold, s.firstLevel, s.wtaK,
						   static_cast<cv::ORB::ScoreType>(s.scoreType), s.patchSize, fastThreshold);
}

int orbScale(const cv::KeyPoint& kp)
{
	return kp.octave + 1;
}

/// The scale of pyramid level `level` of ORB, exactly as OpenCV computes it
/// (from the factor it keeps as a float).
float orbLevelScale(double scaleFactor, int level, int firstLevel)
{
	return static_cast<float>(
		std::pow(static_cast<double>(static_cast<float>(scaleFactor)), static_cast<double>(level - firstLevel)));
}

/// The size of a pyramid level of `scale`, rounded as OpenCV rounds it.
std::pair<int, int> orbLevelSize(cv::Size image, float scale)
{
	return {cvRound(static_cast<float>(image.width) / scale), cvRound(static_cast<float>(image.height) / scale)};
}

/// The largest scale factor whose smallest pyramid level keeps a pixel in
/// both directions: OpenCV cannot resize a level to nothing.
double largestOrbScaleFactor(cv::Size image, int numLevels, int firstLevel)
{
	const auto keepsPixel = [&](double factor) {
		const auto [width, height] = orbLevelSize(image, orbLevelScale(factor, numLevels - 1, firstLevel));
		return width >= 1 && height >= 1;
	};
	double fits = 1.0, fails = 2.0;
	while (keepsPixel(fails))
	{
		fits = fails;
		fails *= 2.0;
	}
	for (int step = 0; step < 60; ++step)
	{
		const double middle = 0.5 * (fits + fails);
		(keepsPixel(middle) ? fits : fails) = middle;
	}
	return fits;
}

/// The image position of an ORB keypoint. OpenCV reports a level's pixel
/// index times the nominal level scale, but each level is resampled to a
/// rounded size with pixel centres aligned, so pixel x of a level lies at
/// (x + 0.5) * (image size / level size) - 0.5 in the image. On coarse levels
/// the difference reaches pixels.
Eigen::Vector2d orbImageLocation(const cv::KeyPoint& kp, const OrbSettings& s, cv::Size image)
{
	const float scale = orbLevelScale(s.scaleFactor, kp.octave, s.firstLevel);
	const auto [levelWidth, levelHeight] = orbLevelSize(image, scale);
	if (levelWidth <= 0 || levelHeight <= 0)
		return Eigen::Vector2d(kp.pt.x, kp.pt.y);
	const double x = kp.pt.x / scale, y = kp.pt.y / scale;
	return Eigen::Vector2d((x + 0.5) * image.width / levelWidth - 0.5, (y + 0.5) * image.height / levelHeight - 0.5);
}

// ---------------------------------------------------------------- SIFT

struct SiftSettings
{
	int numFeatures, octaveLayers;
	double contrastThreshold, edgeThreshold, sigma;
};

SiftSettings checkedSiftSettings(const SIFTFeatureDetector& d, cv::Size image)
{
	d.checkSettings(image.width, image.height);
	SiftSettings s{d.p_numFeatures, d.p_numOctaveLayers, d.p_contrastThreshold, d.p_edgeThreshold, d.p_sigma};
	s.numFeatures = s.numFeatures == 0 ? 0 : std::min(s.numFeatures, kFeatureCap);
	return s;
}

/// OpenCV turns the contrast threshold into an integer pixel threshold.
/// Beyond +-1e6 that conversion overflows, while the result stays the same:
/// above, no extremum passes; below, every one does.
double usableContrast(double contrast)
{
	constexpr double kLimit = 1.0e6;
	return std::clamp(contrast, -kLimit, kLimit);
}

/// True when each blur from one layer of a SIFT octave to the next is a
/// Gaussian of positive sigma, computed as OpenCV computes it: for a tiny
/// sigma the squares underflow and the blur comes out 0.
bool blursEveryLayer(double sigma, int octaveLayers)
{
	const double k = std::pow(2.0, 1.0 / octaveLayers);
	for (int layer = 1; layer < octaveLayers + 3; ++layer)
	{
		const double previous = std::pow(k, static_cast<double>(layer - 1)) * sigma, total = previous * k;
		if (!(std::sqrt(total * total - previous * previous) > 0))
			return false;
	}
	return true;
}

/// The smallest sigma blursEveryLayer takes, rounded up to 3 digits.
double smallestSiftSigma(int octaveLayers)
{
	double fails = std::numeric_limits<double>::denorm_min(), fits = 1.0;
	// halved in logarithm: the bound lies hundreds of decades below 1
	for (int step = 0; step < 40; ++step)
	{
		const double middle = std::exp(0.5 * (std::log(fails) + std::log(fits)));
		(blursEveryLayer(middle, octaveLayers) ? fits : fails) = middle;
	}
	const double unit = std::pow(10.0, std::floor(std::log10(fits)) - 2);
	return std::ceil(fits / unit) * unit;
}

/// SIFT packs octave and layer into one int; its first octave (-1) is the
/// upsampled image, which becomes level 1.
int siftScale(const cv::KeyPoint& kp)
{
	int octave = kp.octave & 255;
	octave = octave < 128 ? octave : (-128 | octave);
	return octave + 2;
}

}    // namespace

// ---------------------------------------------------------------- ORB

ORBFeatureDetector::ORBFeatureDetector()
	: FeatureDetectorWithAdaptiveThreshold(5.0, 5.0)
	, p_fastThreshold("Fast threshold", 20, this)
	, p_edgeThreshold("Edge threshold", 31, this)
	, p_firstLevel("First level", 0, this)
	, p_maxFeatures("Max features", 500, this)
	, p_numLevels("Levels", 8, this)
	, p_patchSize("Patch size", 31, this)
	, p_scaleFactor("Scale factor", 1.2, this)
	, p_scoreType("Score type", 0, this)
	, p_wtaK("WTA_K", 2, this)
{
}

ORBFeatureDetector::~ORBFeatureDetector() = default;

void ORBFeatureDetector::checkSettings(int width, int height) const
{
	const int largestUseful = largestUsefulSize(width, height);
	const int numLevels = p_numLevels, firstLevel = p_firstLevel;
	const double scaleFactor = p_scaleFactor;
	requireSetting(p_maxFeatures > 0, "ORB", "max_features", p_maxFeatures.value(), "be positive");
	requireSetting(numLevels >= 1 && numLevels <= 64, "ORB", "num_levels", numLevels, "lie in [1, 64]");
	requireSetting(std::isfinite(scaleFactor) && (scaleFactor > 1.0 || (numLevels == 1 && scaleFactor > 0.0)), "ORB",
				   "scale_factor", scaleFactor, "be greater than 1");
	// the smallest level (the last one above the first level) must keep a pixel
	if (numLevels - 1 > firstLevel && firstLevel >= 0 && width > 0 && height > 0)
	{
		const cv::Size image(width, height);
		const auto [smallestWidth, smallestHeight] =
			orbLevelSize(image, orbLevelScale(scaleFactor, numLevels - 1, firstLevel));
		requireSetting(smallestWidth >= 1 && smallestHeight >= 1, "ORB", "scale_factor", scaleFactor,
					   fmt::format("lie in (1, {:.4f}] for a {}x{} image with num_levels {} and first_level {}, so that "
								   "its smallest pyramid level keeps a pixel (fewer levels allow larger factors)",
								   std::floor(largestOrbScaleFactor(image, numLevels, firstLevel) * 1e4) / 1e4, width,
								   height, numLevels, firstLevel));
	}
	requireSetting(firstLevel >= 0 && firstLevel < numLevels, "ORB", "first_level", firstLevel,
				   fmt::format("lie in [0, num_levels) = [0, {})", numLevels));
	// levels below the first one are upscaled copies of the image
	requireSetting(std::pow(scaleFactor, firstLevel) <= 8.0, "ORB", "first_level", firstLevel,
				   fmt::format("not upscale the image more than 8 times (scale_factor {} ** first_level)", scaleFactor));
	requireSetting(p_patchSize >= 2 && p_patchSize <= largestUseful, "ORB", "patch_size", p_patchSize.value(),
				   fmt::format("lie in [2, {}] (the image size, at least 1024)", largestUseful));
	requireSetting(p_edgeThreshold >= 0 && p_edgeThreshold <= largestUseful, "ORB", "edge_threshold",
				   p_edgeThreshold.value(), fmt::format("lie in [0, {}] (the image size, at least 1024)", largestUseful));
	requireSetting(p_wtaK >= 2 && p_wtaK <= 4, "ORB", "wta_k", p_wtaK.value(), "be 2, 3 or 4");
	requireSetting(p_scoreType == cv::ORB::HARRIS_SCORE || p_scoreType == cv::ORB::FAST_SCORE, "ORB", "score_type",
				   p_scoreType.value(), "be 0 (Harris) or 1 (FAST)");
}

std::vector<Keypoint> ORBFeatureDetector::detect(const GreyImageView& view) const
{
	const cv::Mat image = wrap(view);
	const OrbSettings s = checkedOrbSettings(*this, image.size());
	std::vector<cv::KeyPoint> keypoints;
	cv::Mat descriptors;
	if (!p_adaptThreshold)
	{
		makeOrb(s, s.maxFeatures, s.fastThreshold)->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
	}
	else
	{
		keypoints = adaptiveDetect(*this, image.size(), s.fastThreshold, s.maxFeatures, [&](double threshold) {
			std::vector<cv::KeyPoint> found;
			makeOrb(s, kAdaptiveFeatureBudget, clampedRound(threshold, 0, 255))->detect(image, found);
			return found;
		});
		// nothing to describe (and SIFT's compute fails on no keypoints)
		if (!keypoints.empty())
			makeOrb(s, s.maxFeatures, s.fastThreshold)->compute(image, keypoints, descriptors);
	}
	std::vector<Keypoint> out = toKeypoints(keypoints, descriptors, orbScale);
	for (size_t i = 0; i < out.size(); ++i)
		out[i].location = orbImageLocation(keypoints[i], s, image.size());
	return out;
}

// ---------------------------------------------------------------- SIFT

SIFTFeatureDetector::SIFTFeatureDetector()
	: FeatureDetectorWithAdaptiveThreshold(0.01, 0.01)
	, p_contrastThreshold("Contrast threshold", 0.04, this)
	, p_numFeatures("Max features", 1000, this)
	, p_numOctaveLayers("Octave layers", 3, this)
	, p_edgeThreshold("Edge threshold", 10.0, this)
	, p_sigma("Sigma", 1.6, this)
{
}

SIFTFeatureDetector::~SIFTFeatureDetector() = default;

void SIFTFeatureDetector::checkSettings(int, int) const
{
	const double contrast = p_contrastThreshold, edge = p_edgeThreshold, sigma = p_sigma;
	requireSetting(p_numFeatures >= 0, "SIFT", "num_features", p_numFeatures.value(),
				   "not be negative (0 means no limit)");
	requireSetting(p_numOctaveLayers >= 1 && p_numOctaveLayers <= 32, "SIFT", "num_octave_layers",
				   p_numOctaveLayers.value(), "lie in [1, 32]");
	requireSetting(std::isfinite(contrast), "SIFT", "contrast_threshold", contrast, "be finite");
	requireSetting(std::isfinite(edge) && edge > 0, "SIFT", "edge_threshold", edge, "be positive");
	// the blur kernels grow with sigma
	requireSetting(std::isfinite(sigma) && sigma > 0 && sigma <= 100, "SIFT", "sigma", sigma, "lie in (0, 100]");
	requireSetting(blursEveryLayer(sigma, p_numOctaveLayers), "SIFT", "sigma", sigma,
				   fmt::format("lie in [{:.3}, 100] with num_octave_layers {}: below it the blur between two layers "
							   "rounds to 0, which OpenCV cannot apply",
							   smallestSiftSigma(p_numOctaveLayers), p_numOctaveLayers.value()));
}

std::vector<Keypoint> SIFTFeatureDetector::detect(const GreyImageView& view) const
{
	const cv::Mat image = wrap(view);
	const SiftSettings s = checkedSiftSettings(*this, image.size());
	auto makeSift = [&](int features, double contrast) {
		return cv::SIFT::create(features, s.octaveLayers, usableContrast(contrast), s.edgeThreshold, s.sigma);
	};
	std::vector<cv::KeyPoint> keypoints;
	cv::Mat descriptors;
	if (!p_adaptThreshold)
	{
		makeSift(s.numFeatures, s.contrastThreshold)->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
	}
	else
	{
		keypoints = adaptiveDetect(*this, image.size(), s.contrastThreshold, s.numFeatures, [&](double threshold) {
			std::vector<cv::KeyPoint> found;
			makeSift(kAdaptiveFeatureBudget, threshold)->detect(image, found);
			return found;
		});
		// with no keypoints OpenCV would size its octaves from none and fail
		if (!keypoints.empty())
			makeSift(0, s.contrastThreshold)->compute(image, keypoints, descriptors);
	}
	return toKeypoints(keypoints, descriptors, siftScale);
}

// ---------------------------------------------------------------- Shi-Tomasi

void ShiTomasiFeatureDetector::checkSettings(int width, int height) const
{
	const int largestUseful = largestUsefulSize(width, height);
	const int blockSize = p_blockSize, gradientSize = p_gradientSize;
	const double quality = p_qualityLevel, minDistance = p_minDistance, k = p_k;
	requireSetting(blockSize >= 1 && blockSize <= largestUseful, "ShiTomasi", "block_size", blockSize,
				   fmt::format("lie in [1, {}] (the image size, at least 1024)", largestUseful));
	requireSetting(gradientSize == 1 || gradientSize == 3 || gradientSize == 5 || gradientSize == 7, "ShiTomasi",
				   "gradient_size", gradientSize, "be 1, 3, 5 or 7");
	requireSetting(std::isfinite(quality) && quality > 0, "ShiTomasi", "quality_level", quality, "be positive");
	requireSetting(std::isfinite(minDistance) && minDistance >= 0, "ShiTomasi", "min_dist", minDistance,
				   "be finite and not negative");
	requireSetting(std::isfinite(k), "ShiTomasi", "k", k, "be finite");
}

std::vector<Keypoint> ShiTomasiFeatureDetector::detect(const GreyImageView& view) const
{
	const cv::Mat image = wrap(view);
	checkSettings(image.cols, image.rows);
	const int blockSize = p_blockSize, gradientSize = p_gradientSize;
	const double quality = p_qualityLevel, minDistance = p_minDistance, k = p_k;
	// Two corners of the image are never farther apart than its diagonal, so
	// a larger distance selects the same corners; OpenCV sizes a grid of
	// cells by this distance and would overflow on huge values.
	const double usableMinDistance = std::min(minDistance, std::hypot(image.cols, image.rows) + 1.0);
	// as in OpenCV, a non-positive count means no limit
	const int maxCorners = p_numFeatures > 0 ? std::min<int>(p_numFeatures, kFeatureCap) : 0;

	// The descriptors are BRIEF patches of ORB: corners closer to the border
	// than its patch reach could not be described, so they are not searched.
	constexpr int kPatchSize = 31;
	std::vector<cv::KeyPoint> keypoints;
	if (image.cols > 2 * kPatchSize && image.rows > 2 * kPatchSize)
	{
		cv::Mat mask = cv::Mat::zeros(image.size(), CV_8UC1);
		mask(cv::Rect(kPatchSize, kPatchSize, image.cols - 2 * kPatchSize, image.rows - 2 * kPatchSize)).setTo(255);
		auto gftt = cv::GFTTDetector::create(maxCorners, quality, usableMinDistance, blockSize, gradientSize, p_useHarrisDetector, k);
		gftt->detect(image, keypoints, mask);
	}
	for (cv::KeyPoint& kp : keypoints)
	{
		kp.size = static_cast<float>(kPatchSize);
		kp.angle = -1.f;
		kp.octave = 0;
	}
	cv::Mat descriptors;
	if (!keypoints.empty())
		cv::ORB::create(std::max<int>(1, static_cast<int>(keypoints.size())), 1.2f, 1, kPatchSize, 0, 2, cv::ORB::HARRIS_SCORE, kPatchSize)
			->compute(image, keypoints, descriptors);
	return toKeypoints(keypoints, descriptors, [](const cv::KeyPoint&) { return 1; });
}

// ---------------------------------------------------------------- RIDE

RIDEFeatureDetector::RIDEFeatureDetector()
	: p_rotationInvariantize("Rotation invariantize", false, this)
	, p_applyDenseNms("Apply dense NMS", true, this)
	, p_nmsRadius("NMS radius", 2, this)
	, p_maxFeatures("Max features", 1000, this)
{
}

RIDEFeatureDetector::~RIDEFeatureDetector() = default;

namespace {

/// Checks the shapes of a RIDE model's outputs: keypoints [N, 2], scores [N],
/// descriptors [N, D].
void requireRideShapes(const std::vector<std::vector<int64_t>>& shapes)
{
	if (shapes.size() != 3)
		throw std::runtime_error("the RIDE model returned " + std::to_string(shapes.size()) +
								 " tensors, expected keypoints, scores and descriptors");
	const std::vector<int64_t>&points = shapes[0], &scores = shapes[1], &descriptors = shapes[2];
	const int64_t n = points.empty() ? -1 : points[0];
	if (points.size() != 2 || points[1] != 2 || scores != std::vector<int64_t>{n} || descriptors.size() != 2 ||
		descriptors[0] != n || (n > 0 && descriptors[1] < 1))
	{
		TorchEngine::Tensor p, s, d;
		p.shape = points;
		s.shape = scores;
		d.shape = descriptors;
		throw std::runtime_error("the RIDE model returned keypoints of shape " + p.shapeText() + ", scores of shape " +
								 s.shapeText() + " and descriptors of shape " + d.shapeText() +
								 ", expected [N, 2], [N] and [N, D]");
	}
}

bool allFinite(const float* values, size_t count)
{
	return std::all_of(values, values + count, [](float v) { return std::isfinite(v); });
}

}    // namespace

std::vector<Keypoint> RIDEFeatureDetector::detect(const GreyImageView& image) const
{
	// the model file first: a missing one is refused before anything runs
	const std::string path = TorchEngine::modelPath(name(), "ride.pt");
	const cv::Mat grey = wrap(image);
	TorchEngine::Tensor input;
	input.shape = {1, 3, grey.rows, grey.cols};
	input.values.resize(static_cast<size_t>(3) * grey.rows * grey.cols);
	const size_t plane = static_cast<size_t>(grey.rows) * grey.cols;
	for (int y = 0; y < grey.rows; ++y)
	{
		const uint8_t* row = grey.ptr<uint8_t>(y);
		for (int x = 0; x < grey.cols; ++x)
			for (int c = 0; c < 3; ++c)
				input.values[c * plane + static_cast<size_t>(y) * grey.cols + x] = row[x];
	}
	return keypointsOf(path, std::move(input));
}

std::vector<Keypoint> RIDEFeatureDetector::detect(const Image& image) const
{
	const std::string path = TorchEngine::modelPath(name(), "ride.pt");
	return keypointsOf(path, TorchEngine::imageTensor(image));
}

std::vector<Keypoint> RIDEFeatureDetector::keypointsOf(const std::string& path, TorchEngine::Tensor input) const
{
	const int64_t height = input.dim(2), width = input.dim(3);
	std::vector<TorchEngine::Tensor> inputs{std::move(input)};
	const std::vector<TorchEngine::Tensor> out = TorchEngine::runModel(path, inputs, &requireRideShapes);
	const TorchEngine::Tensor &points = out[0], &scores = out[1], &descriptors = out[2];
	const int64_t n = points.dim(0);
	const int64_t length = n > 0 ? descriptors.dim(1) : 0;

	// only keypoints whose location, score and descriptor are finite take
	// part: a NaN score has no place in the order of the scores
	std::vector<int64_t> order;
	order.reserve(static_cast<size_t>(n));
	for (int64_t i = 0; i < n; ++i)
		if (allFinite(points.values.data() + 2 * i, 2) && std::isfinite(scores.values[i]) &&
			allFinite(descriptors.values.data() + i * length, static_cast<size_t>(length)))
			order.push_back(i);
	// strongest first; with dense NMS a keypoint within the radius of a
	// stronger one that is kept is dropped
	std::stable_sort(order.begin(), order.end(),
					 [&](int64_t a, int64_t b) { return scores.values[a] > scores.values[b]; });
	const double radius = p_applyDenseNms ? std::max(0, p_nmsRadius.value()) : 0.0;
	const size_t limit = p_maxFeatures > 0 ? static_cast<size_t>(p_maxFeatures.value()) : order.size();
	std::vector<Keypoint> keypoints;
	for (int64_t i : order)
	{
		if (keypoints.size() >= limit)
			break;
		const double x = points.values[2 * i], y = points.values[2 * i + 1];
		if (x < 0 || y < 0 || x > width - 1 || y > height - 1)
			continue;
		const bool suppressed = radius > 0 && std::any_of(keypoints.begin(), keypoints.end(), [&](const Keypoint& k) {
			return (k.location - Eigen::Vector2d(x, y)).norm() <= radius;
		});
		if (suppressed)
			continue;
		Keypoint k;
		k.location = Eigen::Vector2d(x, y);
		k.response = scores.values[i];
		k.descriptor = ByteBuffer(ByteBuffer::Float32, descriptors.values.data() + i * length, static_cast<size_t>(length));
		keypoints.push_back(std::move(k));
	}
	return keypoints;
}

}    // namespace Kestrava
