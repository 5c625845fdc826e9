#pragma once
// Feature detection over an image set: every image is turned into 8-bit grey,
// its keypoints are detected and sampled; keypoints of two images can then be
// matched and the matches pruned with the algorithm's own matcher and pruner.
//
// The detector, sampler, matcher and pruner are chosen by name (type
// parameters) and configured from the sub-blocks of the configuration:
//   "<detector name> Detector Parameters", "Sampler Parameters" (unless the
//   sampler is "None"), "Matcher Parameters", "Pruner Parameters" (unless the
//   pruner is "None").
// configuration() writes these blocks for the types currently named;
// configure() reads the type names first, makes new objects where a type
// changed, then configures each from its block. An unknown type name makes
// configure() throw std::invalid_argument (and compute() fail).

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/algorithms/features/FeatureDetector.h>
#include <kestrava/algorithms/features/FeatureMatchPruner.h>
#include <kestrava/algorithms/features/FeatureMatcher.h>
#include <kestrava/algorithms/features/FeatureSampler.h>
#include <kestrava/core/Parameter.h>

#include <memory>
#include <string>
#include <vector>

namespace Kestrava {

class SharedImageSet;

class FeatureDetectionAlgorithm : public Algorithm
{
public:
	/// The algorithm works on `images` without owning them; they must outlive it.
	explicit FeatureDetectionAlgorithm(SharedImageSet* images);
	FeatureDetectionAlgorithm(const FeatureDetectionAlgorithm&) = delete;
	FeatureDetectionAlgorithm& operator=(const FeatureDetectionAlgorithm&) = delete;
	~FeatureDetectionAlgorithm() override;

	/// True for exactly one non-null image set whose images are all present,
	/// 2D (one slice), with 1, 3 or 4 channels of 8-bit, 16-bit or float
	/// pixels. With `algorithm` not null, a new algorithm on that set is put
	/// there (owned by the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);
	/// Why createCompatible refuses `data`, with what to pass instead; "" when
	/// it takes it.
	static std::string refusal(const DataList& data);

	std::string name() const override { return "Feature Detection"; }
	const char* logCategory() const override { return LogCategory::Features; }

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	/// Detects and samples the keypoints of every image. Status 0 on success;
	/// InvalidInput for an image that is missing or unusable, for an unknown
	/// type name or impossible detector settings; Error when the computation
	/// itself fails. Settings this build cannot run (a learned detector
	/// without its model) throw PySDKDevTools::IncompatibleError.
	void compute() override;

	SharedImageSet* images() const { return m_images; }
	/// One list per image after a successful compute(), empty otherwise.
	const std::vector<std::vector<Keypoint>>& keypoints() const { return m_keypoints; }

	/// The objects of the types currently named; null for an unknown name.
	FeatureDetector* detector() const;
	FeatureSampler* sampler() const;
	FeatureMatcher* matcher() const;
	FeatureMatchPruner* pruner() const;

	/// New default objects of the named type, or null for an unknown name.
	static std::unique_ptr<FeatureDetector> createDetector(const std::string& type);
	static std::unique_ptr<FeatureSampler> createSampler(const std::string& type);
	static std::unique_ptr<FeatureMatcher> createMatcher(const std::string& type);
	static std::unique_ptr<FeatureMatchPruner> createPruner(const std::string& type);

	static std::string detectorBlockName(const std::string& detectorType) { return detectorType + " Detector Parameters"; }
	static constexpr const char* kSamplerBlock = "Sampler Parameters";
	static constexpr const char* kMatcherBlock = "Matcher Parameters";
	static constexpr const char* kPrunerBlock = "Pruner Parameters";

	Parameter<std::string> p_detectorType;
	Parameter<std::string> p_samplerType;
	/// Set while the algorithm is being set up from outside objects; it is
	/// written into the configuration and has no effect on the computation.
	Parameter<bool> p_configurationMode;
	Parameter<std::string> p_matcherType;
	Parameter<std::string> p_prunerType;

private:
	/// Replaces each sub-object whose type differs from its type parameter.
	void syncObjects() const;

	SharedImageSet* m_images;
	mutable std::unique_ptr<FeatureDetector> m_detector;
	mutable std::unique_ptr<FeatureSampler> m_sampler;
	mutable std::unique_ptr<FeatureMatcher> m_matcher;
	mutable std::unique_ptr<FeatureMatchPruner> m_pruner;
	std::vector<std::vector<Keypoint>> m_keypoints;
};

}    // namespace Kestrava
