/*
 * Finds keypoints in every image of a shared image set with a chosen detector, then thins each
 * image's keypoints with a chosen sampler, keeping one keypoint list per image. String properties
 * name the detector, sampler, matcher and pruner. syncObjects rebuilds an owned object only when
 * its name differs from its property, and the accessors, configure, configuration and compute all
 * call it first, so type changes take effect lazily. Each object is configured through its own
 * sub-block of the algorithm's properties. compute hands detectors an 8-bit grey view, except
 * RIDE, which receives the image itself.
 */
#include <kestrava/algorithms/features/FeatureDetectionAlgorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>
#include <kestrava/algorithms/imaging/ImageOpenCV.h>
#include <kestrava/data/SharedImageSet.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <new>
#include <stdexcept>

namespace Kestrava {

namespace {

const char* const kLogCategory = LogCategory::Features;

void warn(const std::string& text)
{
	KESTRAVA_LOG(Log::Warning, kLogCategory, text);
}

/// OpenCV depth of a pixel type this algorithm reads, or -1 (32-bit
/// integers, doubles and half floats are not read).
int depthOf(PixelType type)
{
	switch (type)
	{
		case PixelType::UByte:
		case PixelType::Byte:
		case PixelType::UShort:
		case PixelType::Short:
		case PixelType::Float: return ImageOpenCV::depthOf(type);
		default: return -1;
	}
}

bool readable(const Image& image)
{
	const int c = image.channels();
	// Each image must have data, one slice, a positive size, 1, 3 or 4 channels and a readable
	// depth. refusal passes this predicate to imageSetRefusal, and compute checks every image with
	// it again through usableImage.
	return image.data() && image.slices() == 1 && image.width() > 0 && image.height() > 0 &&
		   (c == 1 || c == 3 || c == 4) && depthOf(image.pixelType()) >= 0;
}

bool usableImage(const SharedImage* shared)
{
	// A null shared image, or one whose img() is null, counts as unusable instead of being
	// dereferenced.
	const Image* image = shared ? shared->img() : nullptr;
	return image && readable(*image);
}

/// The image as 8-bit grey. An 8-bit grey image is viewed in place; colour is
/// converted from RGB(A); other depths are stretched from their value range
/// to [0, 255] (non-finite values count as 0).
cv::Mat toGrey8(const Image& image)
{
	const int depth = depthOf(image.pixelType());
	const int channels = image.channels();
	// Wraps the pixel buffer without copying it. No row step is passed, so rows are taken to be
	// packed back to back. const_cast is needed only because cv::Mat takes a non-const pointer.
	cv::Mat source(image.height(), image.width(), CV_MAKETYPE(depth, channels), const_cast<void*>(image.data()));

	cv::Mat grey = source;
	if (channels != 1)
	{
		// cvtColor accepts 8U, 16U and 32F input, so int8 and int16 colour is first widened to
		// float.
		if (depth != CV_8U && depth != CV_16U && depth != CV_32F)
			source.convertTo(grey, CV_MAKETYPE(CV_32F, channels));
		cv::cvtColor(grey, grey, channels == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY);
	}
	// 8-bit grey input, and 8-bit colour after cvtColor, return unstretched; the former still
	// aliases the image's own buffer.
	if (grey.depth() == CV_8U)
		return grey;

	cv::Mat values;
	grey.convertTo(values, CV_32F);
	// NaN and infinity are zeroed before normalize, which scales by the minimum and maximum.
	for (int r = 0; r < values.rows; ++r)
	{
		float* row = values.ptr<float>(r);
		for (int c = 0; c < values.cols; ++c)
			if (!std::isfinite(row[c]))
				row[c] = 0.f;
	}
	cv::Mat out;
	// Maps the minimum to 0 and the maximum to 255. For example, uint16 values from 100 to 1100
	// map 100 to 0, 350 to 64 (250 × 0.255 = 63.75, rounded) and 1100 to 255.
	cv::normalize(values, out, 0, 255, cv::NORM_MINMAX, CV_8U);
	return out;
}

// An object is kept while its name matches, so its configured settings survive repeated syncs. An
// unknown type leaves it null, and every later call tries to create it again.
template <typename T>
void replaceIfNeeded(std::unique_ptr<T>& object, const std::string& type, std::unique_ptr<T> (*create)(const std::string&))
{
	if (!object || object->name() != type)
		object = create(type);
}

}    // namespace

FeatureDetectionAlgorithm::FeatureDetectionAlgorithm(SharedImageSet* images)
	: p_detectorType("Detector", "ORB", this)
	, p_samplerType("Sampler", "None", this)
	, p_configurationMode("Configuration mode", false, this)
	, p_matcherType("Matcher", "Brute Force", this)
	, p_prunerType("Pruner", "None", this)
	, m_images(images)
{
	// Builds the default objects at once so accessors and configuration see them before any
	// configure call.
	syncObjects();
}

FeatureDetectionAlgorithm::~FeatureDetectionAlgorithm() = default;

// With a null algorithm pointer this only tests compatibility; otherwise the caller owns the newly
// allocated algorithm.
bool FeatureDetectionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (!refusal(data).empty())
		return false;
	if (algorithm)
		*algorithm = new FeatureDetectionAlgorithm(static_cast<SharedImageSet*>(data[0]));
	return true;
}

// An empty string means the data is accepted; any other text is the reason for refusal.
std::string FeatureDetectionAlgorithm::refusal(const DataList& data)
{
	if (data.size() != 1)
		return "feature detection takes one image set";
	return imageSetRefusal(dynamic_cast<const SharedImageSet*>(data[0]), true,
						   "2D images with 1 (grey), 3 (RGB) or 4 (RGBA) channels of uint8, int8, uint16, int16 or "
						   "float32 values",
						   readable);
}

// Each factory returns null for a name it does not know. configure turns that into
// std::invalid_argument, and compute turns it into an InvalidInput status.
std::unique_ptr<FeatureDetector> FeatureDetectionAlgorithm::createDetector(const std::string& type)
{
	if (type == "ORB")
		return std::make_unique<ORBFeatureDetector>();
	if (type == "SIFT")
		return std::make_unique<SIFTFeatureDetector>();
	if (type == "ShiTomasi")
		return std::make_unique<ShiTomasiFeatureDetector>();
	if (type == "RIDE")
		return std::make_unique<RIDEFeatureDetector>();
	return nullptr;
}

std::unique_ptr<FeatureSampler> FeatureDetectionAlgorithm::createSampler(const std::string& type)
{
	if (type == "Non Maximum Suppression")
		return std::make_unique<NMSSampler>();
	if (type == "None")
		return std::make_unique<IdentitySampler>();
	return nullptr;
}

std::unique_ptr<FeatureMatcher> FeatureDetectionAlgorithm::createMatcher(const std::string& type)
{
	// The key is whatever BruteForceMatcher's name() returns.
	if (type == BruteForceMatcher().name())
		return std::make_unique<BruteForceMatcher>();
	if (type == "Grid-based")
		return std::make_unique<GridBasedMatcher>();
	return nullptr;
}

std::unique_ptr<FeatureMatchPruner> FeatureDetectionAlgorithm::createPruner(const std::string& type)
{
	if (type == "Homography")
		return std::make_unique<HomographyMatchPruner>();
	if (type == "Fundamental Matrix")
		return std::make_unique<FundamentalMatrixMatchPruner>();
	if (type == "Auto")
		return std::make_unique<AutomaticMatchPruner>();
	if (type == "Match score")
		return std::make_unique<MatchScorePruner>();
	if (type == "Grid-based Motion Statistics")
		return std::make_unique<GMSPruner>();
	if (type == "None")
		return std::make_unique<IdentityMatchPruner>();
	return nullptr;
}

// Although const, this replaces the owned objects, so the const accessors and configuration can
// sync too.
void FeatureDetectionAlgorithm::syncObjects() const
{
	replaceIfNeeded(m_detector, p_detectorType.value(), &createDetector);
	replaceIfNeeded(m_sampler, p_samplerType.value(), &createSampler);
	replaceIfNeeded(m_matcher, p_matcherType.value(), &createMatcher);
	replaceIfNeeded(m_pruner, p_prunerType.value(), &createPruner);
}

// May return null for an unknown type. A returned pointer dangles once a changed type property
// makes the next sync replace the object.
FeatureDetector* FeatureDetectionAlgorithm::detector() const
{
	syncObjects();
	return m_detector.get();
}

FeatureSampler* FeatureDetectionAlgorithm::sampler() const
{
	syncObjects();
	return m_sampler.get();
}

FeatureMatcher* FeatureDetectionAlgorithm::matcher() const
{
	syncObjects();
	return m_matcher.get();
}

FeatureMatchPruner* FeatureDetectionAlgorithm::pruner() const
{
	syncObjects();
	return m_pruner.get();
}

void FeatureDetectionAlgorithm::configuration(Properties* properties) const
{
	if (!properties)
		return;
	// Base properties are written first. Detector blocks are named after the detector, and
	// samplers or pruners named "None" get no block.
	Algorithm::configuration(properties);
	syncObjects();
	if (m_detector)
		m_detector->configuration(properties->subProperties(detectorBlockName(m_detector->name()), true));
	if (m_sampler && m_sampler->name() != "None")
		m_sampler->configuration(properties->subProperties(kSamplerBlock, true));
	if (m_matcher)
		m_matcher->configuration(properties->subProperties(kMatcherBlock, true));
	if (m_pruner && m_pruner->name() != "None")
		m_pruner->configuration(properties->subProperties(kPrunerBlock, true));
}

void FeatureDetectionAlgorithm::configure(const Properties* properties)
{
	if (!properties)
		return;
	// The base call must run first so new type names are in place before syncObjects rebuilds the
	// objects that the sub-blocks then configure. If a type is unknown, the base properties are
	// already applied when the exception is thrown. A missing block leaves that object's settings
	// unchanged.
	Algorithm::configure(properties);
	syncObjects();
	auto unknown = [](const char* what, const std::string& type) {
		return std::invalid_argument(std::string("unknown feature ") + what + " type '" + type + "'");
	};
	if (!m_detector)
		throw unknown("detector", p_detectorType.value());
	if (!m_sampler)
		throw unknown("sampler", p_samplerType.value());
	if (!m_matcher)
		throw unknown("matcher", p_matcherType.value());
	if (!m_pruner)
		throw unknown("pruner", p_prunerType.value());

	if (const Properties* block = properties->subProperties(detectorBlockName(m_detector->name())))
		m_detector->configure(block);
	if (const Properties* block = properties->subProperties(kSamplerBlock))
		m_sampler->configure(block);
	if (const Properties* block = properties->subProperties(kMatcherBlock))
		m_matcher->configure(block);
	if (const Properties* block = properties->subProperties(kPrunerBlock))
		m_pruner->configure(block);
}

void FeatureDetectionAlgorithm::compute()
{
	// Cleared first, so a failed run never leaves keypoints from an earlier run.
	m_keypoints.clear();
	if (!m_images)
	{
		warn("feature detection has no image set");
		setStatus(InvalidInput);
		return;
	}
	syncObjects();
	// Matcher and pruner are not checked here because compute does not use them.
	if (!m_detector || !m_sampler)
	{
		warn("feature detection: unknown detector '" + p_detectorType.value() + "' or sampler '" + p_samplerType.value() + "'");
		setStatus(InvalidInput);
		return;
	}

	// Results are gathered locally and moved into m_keypoints only after every image succeeds.
	std::vector<std::vector<Keypoint>> keypoints;
	keypoints.reserve(static_cast<size_t>(m_images->size()));
	try
	{
		for (int i = 0; i < m_images->size(); ++i)
		{
			const SharedImage* shared = m_images->get(i);
			if (!usableImage(shared))
			{
				warn("feature detection: image " + std::to_string(i) + " is missing or not a 2D image of 1, 3 or 4 channels");
				setStatus(InvalidInput);
				return;
			}
			// a learned detector takes the image as the learned models do: in colour
			if (const auto* learned = dynamic_cast<const RIDEFeatureDetector*>(m_detector.get()))
			{
				keypoints.push_back(m_sampler->sample(learned->detect(*shared->img())));
				continue;
			}
			const cv::Mat grey = toGrey8(*shared->img());
			// The view borrows grey's buffer, which lives until the end of this iteration. step[0]
			// carries the row stride in bytes.
			const GreyImageView view{grey.data, grey.cols, grey.rows, grey.step[0]};
			keypoints.push_back(m_sampler->sample(m_detector->detect(view)));
		}
	}
	catch (...)
	{
		// Any exception from conversion, detection or sampling ends the run here, and m_keypoints
		// stays empty.
		failOnException("feature detection");
		return;
	}
	m_keypoints = std::move(keypoints);
	setStatus(Success);
}

}    // namespace Kestrava
