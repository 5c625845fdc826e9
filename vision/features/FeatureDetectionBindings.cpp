// The features submodule: keypoints and matches, detectors, the NMS sampler,
// matchers and their norms, match pruners and Detection.
//
// All twenty type objects are created first (in FeatureDetectionBindings'
// constructor), then the members in five steps: detectors, samplers,
// matchers, pruners, detection. So every signature names the Python classes,
// and the object defaults (MatcherNorm members, the default ORB and
// BruteForceMatcher of Detection) can be converted when they are registered.

#include "features/FeatureDocstrings.h"
#include "module/InputRefusal.h"
#include "module/ModuleLog.h"
#include "module/ParameterProperty.h"
#include "module/RunTemplates.h"
#include "module/Steps.h"

#include <kestrava/algorithms/features/FeatureDetectionAlgorithm.h>
#include <kestrava/bindings/BindingsInterface.h>
#include <kestrava/bindings/Dedent.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>
#include <kestrava/core/PropertiesIO.h>
#include <kestrava/data/SharedImageSet.h>

#include <fmt/format.h>
#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using PySDKDevTools::dedent;

/// A constructor docstring: the template's slots filled with the argument
/// descriptions, then dedented.
template <typename... Texts>
std::string initDoc(const char* tmpl, const Texts&... descriptions)
{
	// fmt::runtime lets the template be a runtime char pointer. The descriptions fill its {} slots
	// in argument order, so each caller's list must follow its template's slot order. A template
	// with more slots than descriptions throws fmt::format_error while the module registers.
	return dedent(fmt::format(fmt::runtime(tmpl), descriptions...), true);
}

/// Writes `object`'s settings into the named block of `tree`. The block must
/// exist: handing the settings to nobody would drop what the user asked for.
void writeBlock(Properties& tree, const std::string& block, const Configurable& object)
{
	// The lookup passes false and treats a null result as a missing block. The block names used by
	// the callers must therefore match those that the algorithm's configuration wrote into the
	// tree.
	Properties* target = tree.subProperties(block, false);
	if (!target)
	{
		const std::string message = "Feature detection configuration has no block '" + block + "'";
		throw PySDKDevTools::AlgorithmExecutionError(message.c_str());
	}
	// The object writes its own settings into the block; makeDetection later hands the whole tree
	// to configure.
	object.configuration(target);
}

// Builds the __str__ text and adds each optional part only when it differs from a fixed value:
// scale exactly 1, angle -1 within DBL_EPSILON (the docstring's "not applicable"), response 0
// within DBL_EPSILON. Location (10, 20.5), scale 1, angle -1 and response 0 give "Keypoint: [(10,
// 20.5)]"; with angle 45 it reads "Keypoint: [(10, 20.5), a:45]".
std::string keypointText(const Keypoint& k)
{
	std::string text = fmt::format("Keypoint: [({:g}, {:g})", k.location.x(), k.location.y());
	if (k.scale != 1)
		text += fmt::format(", s:{}", k.scale);
	if (std::fabs(k.angle + 1) > DBL_EPSILON)
		text += fmt::format(", a:{:g}", k.angle);
	if (std::fabs(k.response) > DBL_EPSILON)
		text += fmt::format(", r:{:g}", k.response);
	return text + "]";
}

// Holds the features submodule and all its Python type objects. The constructor creates the types
// without members, and bind adds the members step by step. Detectors, samplers, matchers and
// pruners use shared_ptr holders, which is how Detection's default ORB and BruteForceMatcher are
// cast and passed.
class FeatureDetectionBindings : public PySDKDevTools::BindingsInterface
{
public:
	// Members initialise in declaration order, so each base type (detectorType, adaptiveDetector,
	// matcher, matchPruner) exists before its subclasses. pybind11 looks up a py::class_'s base
	// when that class is created and fails for an unregistered one.
	explicit FeatureDetectionBindings(py::module_ submodule)
		: features(std::move(submodule))
		, keypoint(features, "Keypoint")
		, featureMatch(features, "FeatureMatch")
		, detection(features, "Detection")
		, detectorType(features, "DetectorType")
		, adaptiveDetector(features, "DetectorWithAdaptiveThreshold")
		, orb(features, "ORB")
		, sift(features, "SIFT")
		, shiTomasi(features, "ShiTomasi")
		, ride(features, "RIDE")
		, nmsSampler(features, "NMSSampler")
		, matcher(features, "Matcher")
		, matcherNorm(features, "MatcherNorm")
		, bruteForceMatcher(features, "BruteForceMatcher")
		, gridBasedMatcher(features, "GridBasedMatcher")
		, matchPruner(features, "MatchPruner")
		, homographyPruner(features, "HomographyMatchPruner")
		, fundamentalPruner(features, "FundamentalMatrixMatchPruner")
		, automaticPruner(features, "AutomaticMatchPruner")
		, matchScorePruner(features, "MatchScorePruner")
		, gmsPruner(features, "GMSPruner")
	{
	}

	// Detectors and matchers come before bindDetection, which casts an ORB and a BruteForceMatcher
	// as Detection's defaults. Within bindMatchers, the MatcherNorm values are added before the
	// matcher constructors that default to one of them.
	void bind() override
	{
		bindDetectors();
		bindSamplers();
		bindMatchers();
		bindPruners();
		bindDetection();
	}

private:
	void bindDetectors();
	void bindSamplers();
	void bindMatchers();
	void bindPruners();
	void bindDetection();

	// Shared by the pruners whose single setting is p_inlierThreshold. Pruner is the C++ class,
	// and tmpl is its one-slot constructor docstring template.
	template <typename Pruner, typename Class>
	void bindInlierThresholdPruner(Class& cls, const char* tmpl);

	py::module_ features;
	py::class_<Keypoint> keypoint;
	py::class_<FeatureMatch> featureMatch;
	py::class_<FeatureDetectionAlgorithm> detection;
	// ORB and SIFT derive from the adaptive-threshold base, so in Python they also expose its four
	// threshold properties; ShiTomasi and RIDE derive directly from FeatureDetector.
	py::class_<FeatureDetector, std::shared_ptr<FeatureDetector>> detectorType;
	py::class_<FeatureDetectorWithAdaptiveThreshold, FeatureDetector, std::shared_ptr<FeatureDetectorWithAdaptiveThreshold>> adaptiveDetector;
	py::class_<ORBFeatureDetector, FeatureDetectorWithAdaptiveThreshold, std::shared_ptr<ORBFeatureDetector>> orb;
	py::class_<SIFTFeatureDetector, FeatureDetectorWithAdaptiveThreshold, std::shared_ptr<SIFTFeatureDetector>> sift;
	py::class_<ShiTomasiFeatureDetector, FeatureDetector, std::shared_ptr<ShiTomasiFeatureDetector>> shiTomasi;
	py::class_<RIDEFeatureDetector, FeatureDetector, std::shared_ptr<RIDEFeatureDetector>> ride;
	py::class_<NMSSampler, std::shared_ptr<NMSSampler>> nmsSampler;
	py::class_<FeatureMatcher, std::shared_ptr<FeatureMatcher>> matcher;
	// MatcherNorm wraps BruteForceMatcher::Norm and is also the Python type of
	// GridBasedMatcher.norm, whose accessors convert between the two enums.
	py::enum_<BruteForceMatcher::Norm> matcherNorm;
	py::class_<BruteForceMatcher, FeatureMatcher, std::shared_ptr<BruteForceMatcher>> bruteForceMatcher;
	py::class_<GridBasedMatcher, FeatureMatcher, std::shared_ptr<GridBasedMatcher>> gridBasedMatcher;
	py::class_<FeatureMatchPruner, std::shared_ptr<FeatureMatchPruner>> matchPruner;
	py::class_<HomographyMatchPruner, FeatureMatchPruner, std::shared_ptr<HomographyMatchPruner>> homographyPruner;
	py::class_<FundamentalMatrixMatchPruner, FeatureMatchPruner, std::shared_ptr<FundamentalMatrixMatchPruner>> fundamentalPruner;
	py::class_<AutomaticMatchPruner, FeatureMatchPruner, std::shared_ptr<AutomaticMatchPruner>> automaticPruner;
	py::class_<MatchScorePruner, FeatureMatchPruner, std::shared_ptr<MatchScorePruner>> matchScorePruner;
	py::class_<GMSPruner, FeatureMatchPruner, std::shared_ptr<GMSPruner>> gmsPruner;
};

// ---------------------------------------------------------------- detectors

void FeatureDetectionBindings::bindDetectors()
{
	// Each text is used both in the constructor docstring and as the matching property's
	// docstring, so the two read the same.
	const std::string adaptText = "indicates whether the adaptive thresholding should be applied.";
	const std::string cellText =
		"the cell size of the image grid. The algorithm will attempt to fill each cell with at least one feature.";
	const std::string minThresholdText = "the lowest value of the threshold to be tested.";
	const std::string stepText = "the threshold step used to decrease the threshold from iteration to iteration.";
	const std::string maxFeaturesText = "maximum number of features to detect in image.";

	detectorType.attr("__doc__") = dedent("Base class for feature detection on 2D images.", true);
	detectorType.def_property_readonly("name", &FeatureDetector::name, "Name of the detector.");

	adaptiveDetector.attr("__doc__") = dedent(FeatureDocs::kAdaptiveThresholdClassDoc, true);
	// Registered once on the base class, so ORB and SIFT inherit these four properties without
	// binding them again.
	defParameter(adaptiveDetector, "iteratively_adapt_threshold", &FeatureDetectorWithAdaptiveThreshold::p_adaptThreshold, adaptText);
	defParameter(adaptiveDetector, "grid_cell_size", &FeatureDetectorWithAdaptiveThreshold::p_cellSize, cellText);
	defParameter(adaptiveDetector, "minimum_threshold", &FeatureDetectorWithAdaptiveThreshold::p_minimumThreshold, minThresholdText);
	defParameter(adaptiveDetector, "threshold_step", &FeatureDetectorWithAdaptiveThreshold::p_thresholdStep, stepText);

	// ORB
	{
		const std::string fastText = "threshold value of the FAST descriptor detection.";
		const std::string edgeText = "the border size after which the features are not detected.";
		const std::string firstLevelText = "the level of the source of the source image in the pyramid.";
		const std::string levelsText = "number of levels in the image pyramid.";
		const std::string patchText = "size of the patch used for the BRIEF descriptors.";
		const std::string scaleText =
			"pyramid decimation ratio. If the value is ``2``, the next level image in the pyramid is twice smaller.";
		const std::string scoreText = "the algorithm used for ranking the descriptiveness. ORB uses Harris score by default.";
		const std::string wtaText = "the number of points used to produce each element of the oriented BRIEF descriptor.";
		// Thirteen descriptions in the order of the ORB constructor's parameters, which
		// kOrbInitTemplate's slots must follow.
		const std::string doc = initDoc(FeatureDocs::kOrbInitTemplate, fastText, edgeText, firstLevelText, maxFeaturesText, levelsText,
										patchText, scaleText, scoreText, wtaText, adaptText, cellText, minThresholdText, stepText);
		// A default-constructed detector supplies every keyword default. The defaults are read
		// once at registration, so an omitted argument leaves that parameter as a fresh detector
		// has it.
		const ORBFeatureDetector d;
		orb.def(py::init([](Checked<int> fastThreshold, Checked<int> edgeThreshold, Checked<int> firstLevel, Checked<int> maxFeatures, Checked<int> numLevels, Checked<int> patchSize,
							double scaleFactor, Checked<int> scoreType, Checked<int> wtaK, bool adaptThreshold, Checked<int> cellSize, double minThreshold,
							double thresholdStep) {
					// Each argument is stored through setValue on a new detector; returning a
					// shared_ptr matches orb's holder type.
					auto o = std::make_shared<ORBFeatureDetector>();
					o->p_fastThreshold.setValue(fastThreshold);
					o->p_edgeThreshold.setValue(edgeThreshold);
					o->p_firstLevel.setValue(firstLevel);
					o->p_maxFeatures.setValue(maxFeatures);
					o->p_numLevels.setValue(numLevels);
					o->p_patchSize.setValue(patchSize);
					o->p_scaleFactor.setValue(scaleFactor);
					o->p_scoreType.setValue(scoreType);
					o->p_wtaK.setValue(wtaK);
					o->p_adaptThreshold.setValue(adaptThreshold);
					o->p_cellSize.setValue(cellSize);
					o->p_minimumThreshold.setValue(minThreshold);
					o->p_thresholdStep.setValue(thresholdStep);
					return o;
				}),
				py::arg("fast_threshold") = d.p_fastThreshold.value(), py::arg("edge_threshold") = d.p_edgeThreshold.value(),
				py::arg("first_level") = d.p_firstLevel.value(), py::arg("max_features") = d.p_maxFeatures.value(),
				py::arg("num_levels") = d.p_numLevels.value(), py::arg("patch_size") = d.p_patchSize.value(),
				py::arg("scale_factor") = d.p_scaleFactor.value(), py::arg("score_type") = d.p_scoreType.value(),
				py::arg("wta_k") = d.p_wtaK.value(), py::arg("adapt_threshold") = d.p_adaptThreshold.value(),
				py::arg("cell_size") = d.p_cellSize.value(), py::arg("min_threshold") = d.p_minimumThreshold.value(),
				py::arg("threshold_step") = d.p_thresholdStep.value(), doc.c_str());
		// Only ORB's own nine parameters are bound here; the four adaptive-threshold properties
		// come from the base.
		defParameter(orb, "fast_threshold", &ORBFeatureDetector::p_fastThreshold, fastText);
		defParameter(orb, "edge_threshold", &ORBFeatureDetector::p_edgeThreshold, edgeText);
		defParameter(orb, "first_level", &ORBFeatureDetector::p_firstLevel, firstLevelText);
		defParameter(orb, "max_features", &ORBFeatureDetector::p_maxFeatures, maxFeaturesText);
		defParameter(orb, "num_levels", &ORBFeatureDetector::p_numLevels, levelsText);
		defParameter(orb, "patch_size", &ORBFeatureDetector::p_patchSize, patchText);
		defParameter(orb, "scale_factor", &ORBFeatureDetector::p_scaleFactor, scaleText);
		defParameter(orb, "score_type", &ORBFeatureDetector::p_scoreType, scoreText);
		defParameter(orb, "wta_k", &ORBFeatureDetector::p_wtaK, wtaText);
		// Prints three settings after the detector's name(): max_features 1000, scale_factor 1.2
		// and num_levels 8 read "<name>(max_features=1000, scale_factor=1.2, num_levels=8)".
		orb.def("__repr__", [](const ORBFeatureDetector& o) {
			return fmt::format("{}(max_features={}, scale_factor={:g}, num_levels={})", o.name(), o.p_maxFeatures.value(),
							   o.p_scaleFactor.value(), o.p_numLevels.value());
		});
	}

	// SIFT
	{
		const std::string contrastText = "the threshold value to filter out features coming from low-contrast regions. The higher "
										 "the value, the less number of features are produced.";
		const std::string layersText = "the number of layers in each octave.";
		const std::string edgeText = "the threshold value to filter out edge-like features. The higher the value, the more number "
									 "of features are produced.";
		const std::string sigmaText = "sigma of the Gaussian applied to the first image octave.";
		// Nine descriptions in constructor order; maxFeaturesText is reused for SIFT's
		// num_features.
		const std::string doc = initDoc(FeatureDocs::kSiftInitTemplate, contrastText, maxFeaturesText, layersText, edgeText,
										sigmaText, adaptText, cellText, minThresholdText, stepText);
		// As with ORB, a default SIFT supplies the keyword defaults, and the four trailing
		// arguments set the inherited adaptive-threshold parameters.
		const SIFTFeatureDetector d;
		sift.def(py::init([](double contrastThreshold, Checked<int> numFeatures, Checked<int> numOctaveLayers, double edgeThreshold, double sigma,
							 bool adaptThreshold, Checked<int> cellSize, double minThreshold, double thresholdStep) {
					 auto o = std::make_shared<SIFTFeatureDetector>();
					 o->p_contrastThreshold.setValue(contrastThreshold);
					 o->p_numFeatures.setValue(numFeatures);
					 o->p_numOctaveLayers.setValue(numOctaveLayers);
					 o->p_edgeThreshold.setValue(edgeThreshold);
					 o->p_sigma.setValue(sigma);
					 o->p_adaptThreshold.setValue(adaptThreshold);
					 o->p_cellSize.setValue(cellSize);
					 o->p_minimumThreshold.setValue(minThreshold);
					 o->p_thresholdStep.setValue(thresholdStep);
					 return o;
				 }),
				 py::arg("contrast_threshold") = d.p_contrastThreshold.value(), py::arg("num_features") = d.p_numFeatures.value(),
				 py::arg("num_octave_layers") = d.p_numOctaveLayers.value(), py::arg("edge_threshold") = d.p_edgeThreshold.value(),
				 py::arg("sigma") = d.p_sigma.value(), py::arg("adapt_threshold") = d.p_adaptThreshold.value(),
				 py::arg("cell_size") = d.p_cellSize.value(), py::arg("min_threshold") = d.p_minimumThreshold.value(),
				 py::arg("threshold_step") = d.p_thresholdStep.value(), doc.c_str());
		defParameter(sift, "contrast_threshold", &SIFTFeatureDetector::p_contrastThreshold, contrastText);
		defParameter(sift, "num_features", &SIFTFeatureDetector::p_numFeatures, maxFeaturesText);
		defParameter(sift, "num_octave_layers", &SIFTFeatureDetector::p_numOctaveLayers, layersText);
		defParameter(sift, "edge_threshold", &SIFTFeatureDetector::p_edgeThreshold, edgeText);
		defParameter(sift, "sigma", &SIFTFeatureDetector::p_sigma, sigmaText);
		sift.def("__repr__", [](const SIFTFeatureDetector& o) {
			return fmt::format("{}(num_features={}, edge_threshold={:g}, sigma={:g})", o.name(), o.p_numFeatures.value(),
							   o.p_edgeThreshold.value(), o.p_sigma.value());
		});
	}

	// Shi-Tomasi
	{
		const std::string blockText =
			"size of an average block for computing a derivative covariation matrix over each pixel neighborhood.";
		const std::string gradientText = "size of an average block for computing gradient over each pixel neighborhood.";
		const std::string qualityText =
			"parameter characterizing the minimal accepted quality of image corners. The parameter value is multiplied by the "
			"best corner quality measure, which is the minimal eigenvalue or the Harris function response. The corners with the "
			"quality measure less than the product are rejected.";
		const std::string minDistText = "Minimum possible Euclidean distance between the returned corners.";
		const std::string freeParamText = "Free parameter of the Harris detector.";
		const std::string harrisText = "Whether to use Shi-Tomasi or Harris Corner.";
		// Seven descriptions. ShiTomasi derives directly from FeatureDetector, so it takes no
		// adaptive-threshold arguments.
		const std::string doc = initDoc(FeatureDocs::kShiTomasiInitTemplate, maxFeaturesText, blockText, gradientText, qualityText,
										minDistText, freeParamText, harrisText);
		const ShiTomasiFeatureDetector d;
		shiTomasi.def(py::init([](Checked<int> numFeatures, Checked<int> blockSize, Checked<int> gradientSize, double qualityLevel, double minDist,
								  double freeParam, bool useHarrisDetector) {
						  auto o = std::make_shared<ShiTomasiFeatureDetector>();
						  o->p_numFeatures.setValue(numFeatures);
						  o->p_blockSize.setValue(blockSize);
						  o->p_gradientSize.setValue(gradientSize);
						  o->p_qualityLevel.setValue(qualityLevel);
						  o->p_minDistance.setValue(minDist);
						  // The constructor keyword free_param and the property k both set p_k.
						  o->p_k.setValue(freeParam);
						  o->p_useHarrisDetector.setValue(useHarrisDetector);
						  return o;
					  }),
					  py::arg("num_features") = d.p_numFeatures.value(), py::arg("block_size") = d.p_blockSize.value(),
					  py::arg("gradient_size") = d.p_gradientSize.value(), py::arg("quality_level") = d.p_qualityLevel.value(),
					  py::arg("min_dist") = d.p_minDistance.value(), py::arg("free_param") = d.p_k.value(),
					  py::arg("use_harris_detector") = d.p_useHarrisDetector.value(), doc.c_str());
		defParameter(shiTomasi, "num_features", &ShiTomasiFeatureDetector::p_numFeatures, maxFeaturesText);
		defParameter(shiTomasi, "block_size", &ShiTomasiFeatureDetector::p_blockSize, blockText);
		defParameter(shiTomasi, "gradient_size", &ShiTomasiFeatureDetector::p_gradientSize, gradientText);
		defParameter(shiTomasi, "quality_level", &ShiTomasiFeatureDetector::p_qualityLevel, qualityText);
		defParameter(shiTomasi, "min_dist", &ShiTomasiFeatureDetector::p_minDistance, minDistText);
		defParameter(shiTomasi, "k", &ShiTomasiFeatureDetector::p_k, freeParamText);
		defParameter(shiTomasi, "use_harris_detector", &ShiTomasiFeatureDetector::p_useHarrisDetector, harrisText);
		shiTomasi.def("__repr__", [](const ShiTomasiFeatureDetector& o) {
			return fmt::format("{}(num_features={}, quality={:g}, min_dist={:g})", o.name(), o.p_numFeatures.value(),
							   o.p_qualityLevel.value(), o.p_minDistance.value());
		});
	}

	// RIDE
	{
		const std::string invariantText = "Whether to invariantize to rotations. If checked, the algorithm will compute the "
										  "orientation of each feature and rotate the feature descriptor accordingly.";
		const std::string denseNmsText = "Whether to use dense non maximum suppression (NMS). This is different to the standard "
										 "NMS, as it applies NMS on the dense grid of features, rather than on the sparse set of "
										 "detected features.";
		const std::string radiusText = "The radius of the dense NMS.";
		// Four descriptions; RIDE, like ShiTomasi, has no adaptive-threshold arguments.
		const std::string doc = initDoc(FeatureDocs::kRideInitTemplate, maxFeaturesText, invariantText, denseNmsText, radiusText);
		const RIDEFeatureDetector d;
		ride.def(py::init([](Checked<int> maxFeatures, bool rotationInvariantize, bool applyDenseNms, Checked<int> nmsRadius) {
					 auto o = std::make_shared<RIDEFeatureDetector>();
					 o->p_maxFeatures.setValue(maxFeatures);
					 o->p_rotationInvariantize.setValue(rotationInvariantize);
					 o->p_applyDenseNms.setValue(applyDenseNms);
					 o->p_nmsRadius.setValue(nmsRadius);
					 return o;
				 }),
				 py::arg("max_features") = d.p_maxFeatures.value(),
				 py::arg("rotation_invariantize") = d.p_rotationInvariantize.value(),
				 py::arg("apply_dense_nms") = d.p_applyDenseNms.value(), py::arg("nms_radius") = d.p_nmsRadius.value(), doc.c_str());
		defParameter(ride, "max_features", &RIDEFeatureDetector::p_maxFeatures, maxFeaturesText);
		defParameter(ride, "rotation_invariantize", &RIDEFeatureDetector::p_rotationInvariantize, invariantText);
		defParameter(ride, "apply_dense_nms", &RIDEFeatureDetector::p_applyDenseNms, denseNmsText);
		defParameter(ride, "nms_radius", &RIDEFeatureDetector::p_nmsRadius, radiusText);
		ride.def("__repr__", [](const RIDEFeatureDetector& o) {
			return fmt::format("{}(max_features={}, invariantize={})", o.name(), o.p_maxFeatures.value(),
							   o.p_rotationInvariantize.value());
		});
	}
}

// ---------------------------------------------------------------- samplers

void FeatureDetectionBindings::bindSamplers()
{
	const std::string radiusText = "defines the minimum allowable distance between two features.";
	const std::string doc = initDoc(FeatureDocs::kNmsInitTemplate, radiusText);
	const NMSSampler d;
	// The sampler is built locally and returned by value; pybind11 creates the Python instance
	// from it.
	nmsSampler.def(py::init([](double radius) {
					   NMSSampler sampler;
					   sampler.p_radius.setValue(radius);
					   return sampler;
				   }),
				   py::arg("radius") = d.p_radius.value(), doc.c_str());
	defParameter(nmsSampler, "radius", &NMSSampler::p_radius, radiusText);
	nmsSampler.def("__repr__", [](const NMSSampler& s) { return fmt::format("{}(radius={:g})", s.name(), s.p_radius.value()); });
}

// ---------------------------------------------------------------- matchers

void FeatureDetectionBindings::bindMatchers()
{
	using Norm = BruteForceMatcher::Norm;
	matcher.attr("__doc__") = dedent("Base class for feature matching on 2D images.", true);
	matcher.def_property_readonly("name", &FeatureMatcher::name, "Name of the matcher.");

	// export_values is not called, so Python reaches these five only through MatcherNorm, for
	// example MatcherNorm.L2.
	matcherNorm.value("L1", BruteForceMatcher::L1)
		.value("L2", BruteForceMatcher::L2)
		.value("HAMMING", BruteForceMatcher::HAMMING)
		.value("HAMMING2", BruteForceMatcher::HAMMING2)
		.value("DOT_PRODUCT", BruteForceMatcher::DOT_PRODUCT);

	// brute force
	{
		const std::string normText = "selects the norm used for distance computation.";
		const std::string crossCheckText =
			"if True, instead of searching for the k nearest neighbours, it searches for the nearest neighbour for each keypoints "
			"bidirectionally. The match is only retained only if the nearest neighbours agree.";
		const std::string ratioText =
			"Lowe's Ratio heuristic. Used to filter out ambiguous feature matches. It ensures that the best match is significantly "
			"better than the second-best match, increasing the reliability of feature correspondences. Used only for the "
			":attr:`~kestrava.vision.features.MatcherNorm.DOT_PRODUCT`.";
		const std::string doc = initDoc(FeatureDocs::kBruteForceInitTemplate, normText, crossCheckText, ratioText);
		const BruteForceMatcher d;
		// p_norm holds an int, so the enum is cast to int when stored and back in the getter.
		// Python therefore sees and passes MatcherNorm members, not numbers.
		bruteForceMatcher.def(py::init([](Norm norm, bool crossCheck, double ratioThreshold) {
								  BruteForceMatcher m;
								  m.p_norm.setValue(static_cast<int>(norm));
								  m.p_crossCheck.setValue(crossCheck);
								  m.p_ratioThreshold.setValue(ratioThreshold);
								  return m;
							  }),
							  py::arg("norm") = static_cast<Norm>(d.p_norm.value()), py::arg("cross_check") = d.p_crossCheck.value(),
							  py::arg("ratio_threshold") = d.p_ratioThreshold.value(), doc.c_str());
		// A hand-written property instead of defParameter, so the int parameter crosses as
		// MatcherNorm in both directions.
		bruteForceMatcher.def_property(
			"norm", [](const BruteForceMatcher& m) { return static_cast<Norm>(m.p_norm.value()); },
			[](BruteForceMatcher& m, Norm norm) { m.p_norm.setValue(static_cast<int>(norm)); }, dedent(normText, true).c_str());
		defParameter(bruteForceMatcher, "cross_check", &BruteForceMatcher::p_crossCheck, crossCheckText);
		defParameter(bruteForceMatcher, "ratio_threshold", &BruteForceMatcher::p_ratioThreshold, ratioText);
		bruteForceMatcher.def("__repr__", [](const BruteForceMatcher& m) {
			return fmt::format("BruteForceMatcher(cross_check={}, ratio_threshold={:g})", m.p_crossCheck.value(),
							   m.p_ratioThreshold.value());
		});
	}

	// grid-based
	{
		const std::string normText =
			"selects the norm used for distance computation. The ``DOT_PRODUCT`` norm is not supported for this matcher.";
		const std::string windowText = "radius of the search area.";
		const std::string orientationText = "if True, keypoint orientation is taken into account during matching.";
		const std::string doc = initDoc(FeatureDocs::kGridBasedInitTemplate, normText, windowText, orientationText);
		// Called in both the constructor and the norm setter, so Python cannot set DOT_PRODUCT
		// either way: GridBasedMatcher(norm=MatcherNorm.DOT_PRODUCT) and a later assignment both
		// raise ValueError.
		auto refuseDotProduct = [](Norm norm) {
			if (norm == BruteForceMatcher::DOT_PRODUCT)
				throw py::value_error("GridBasedMatcher does not support 'DotProduct' norm");
		};
		const GridBasedMatcher d;
		gridBasedMatcher.def(py::init([refuseDotProduct](Norm norm, Checked<int> windowSize, bool checkOrientation) {
								 GridBasedMatcher m;
								 refuseDotProduct(norm);
								 // GridBasedMatcher has its own Norm type. The value is cast
								 // numerically between the two enums here, in the setter and,
								 // through int, in the getter.
								 m.p_norm.setValue(static_cast<GridBasedMatcher::Norm>(norm));
								 m.p_windowSize.setValue(windowSize);
								 m.p_checkOrientation.setValue(checkOrientation);
								 return m;
							 }),
							 py::arg("norm") = static_cast<Norm>(d.p_norm.value()), py::arg("window_size") = d.p_windowSize.value(),
							 py::arg("check_orientation") = d.p_checkOrientation.value(), doc.c_str());
		gridBasedMatcher.def_property(
			"norm", [](const GridBasedMatcher& m) { return static_cast<Norm>(static_cast<int>(m.p_norm.value())); },
			[refuseDotProduct](GridBasedMatcher& m, Norm norm) {
				refuseDotProduct(norm);
				m.p_norm.setValue(static_cast<GridBasedMatcher::Norm>(norm));
			},
			dedent(normText, true).c_str());
		defParameter(gridBasedMatcher, "window_size", &GridBasedMatcher::p_windowSize, windowText);
		defParameter(gridBasedMatcher, "check_orientation", &GridBasedMatcher::p_checkOrientation, orientationText);
		gridBasedMatcher.def("__repr__", [](const GridBasedMatcher& m) {
			return fmt::format("{}(window_size={}, check_orientation={})", m.name(), m.p_windowSize.value(),
							   m.p_checkOrientation.value());
		});
	}
}

// ---------------------------------------------------------------- pruners

template <typename Pruner, typename Class>
void FeatureDetectionBindings::bindInlierThresholdPruner(Class& cls, const char* tmpl)
{
	// The threshold is in pixels: a match farther than this from the model's prediction is not
	// counted as an inlier.
	const std::string thresholdText = "specifies how far in pixels a correspondences allowed to be from the position predicted by "
									  "the model to be counted as an inlier.";
	const std::string doc = initDoc(tmpl, thresholdText);
	// A default pruner of the concrete type supplies the inlier_threshold default.
	const Pruner d;
	cls.def(py::init([](double inlierThreshold) {
				Pruner p;
				p.p_inlierThreshold.setValue(inlierThreshold);
				return p;
			}),
			py::arg("inlier_threshold") = d.p_inlierThreshold.value(), doc.c_str());
	defParameter(cls, "inlier_threshold", &Pruner::p_inlierThreshold, thresholdText);
	cls.def("__repr__", [](const Pruner& p) { return fmt::format("{}(inlier_threshold={})", p.name(), p.p_inlierThreshold.value()); });
}

// The base class gets only a docstring and name; each concrete pruner gets its own constructor and
// properties.
void FeatureDetectionBindings::bindPruners()
{
	matchPruner.attr("__doc__") =
		dedent("The pruning model removes correspondences which do not fulfill the pruning constraints.", true);
	matchPruner.def_property_readonly("name", &FeatureMatchPruner::name, "Name of the Pruner.");

	// Homography, fundamental-matrix and automatic pruners share one shape, a single inlier
	// threshold, and differ only in type and docstring template.
	bindInlierThresholdPruner<HomographyMatchPruner>(homographyPruner, FeatureDocs::kHomographyInitTemplate);
	bindInlierThresholdPruner<FundamentalMatrixMatchPruner>(fundamentalPruner, FeatureDocs::kFundamentalInitTemplate);
	bindInlierThresholdPruner<AutomaticMatchPruner>(automaticPruner, FeatureDocs::kAutomaticInitTemplate);

	// match score
	{
		const std::string useMaxText = "enables pruning based on max number of matches.";
		const std::string maxText = "max number of matches specifies the number of best matches to be kept when enabling "
									"`max_number_of_matches`.";
		const std::string useThresholdText = "enables pruning based on score threshold.";
		const std::string thresholdText = "specifies the maximum match score when enabling `use_match_score_threshold`.";
		const std::string doc = initDoc(FeatureDocs::kMatchScoreInitTemplate, useMaxText, maxText, useThresholdText, thresholdText);
		const MatchScorePruner d;
		// Each switch and its value are stored independently, so max_number_of_matches keeps its
		// value while use_max_number_of_matches is False.
		matchScorePruner.def(py::init([](bool useMax, Checked<int> maxNumber, bool useThreshold, double threshold) {
								 MatchScorePruner p;
								 p.p_useMaxNumber.setValue(useMax);
								 p.p_maxNumber.setValue(maxNumber);
								 p.p_useScoreThreshold.setValue(useThreshold);
								 p.p_scoreThreshold.setValue(threshold);
								 return p;
							 }),
							 py::arg("use_max_number_of_matches") = d.p_useMaxNumber.value(),
							 py::arg("max_number_of_matches") = d.p_maxNumber.value(),
							 py::arg("use_match_score_threshold") = d.p_useScoreThreshold.value(),
							 py::arg("match_score_threshold") = d.p_scoreThreshold.value(), doc.c_str());
		defParameter(matchScorePruner, "use_max_number_of_matches", &MatchScorePruner::p_useMaxNumber, useMaxText);
		defParameter(matchScorePruner, "max_number_of_matches", &MatchScorePruner::p_maxNumber, maxText);
		defParameter(matchScorePruner, "use_match_score_threshold", &MatchScorePruner::p_useScoreThreshold, useThresholdText);
		defParameter(matchScorePruner, "match_score_threshold", &MatchScorePruner::p_scoreThreshold, thresholdText);
		matchScorePruner.def("__repr__", [](const MatchScorePruner& p) {
			return fmt::format("{}(use_max_number_of_matches={}, use_score_threshold={})", p.name(), p.p_useMaxNumber.value(),
							   p.p_useScoreThreshold.value());
		});
	}

	// grid-based motion statistics
	{
		const std::string rotationText = "if True, the algorithm will consider rotation as a possible motion. Otherwise, only "
										 "translation (or also scaling) is considered.";
		const std::string scaleText = "if True, the algorithm will consider scale as a possible motion. Otherwise, only translation "
									  "(or also rotation) is considered.";
		const std::string factorText = "the threshold factor is multiplied by the median of the motion statistics to obtain the "
									   "threshold. The higher the value, the more matches are pruned.";
		const std::string doc = initDoc(FeatureDocs::kGmsInitTemplate, rotationText, scaleText, factorText);
		const GMSPruner d;
		// The constructor keywords are considerRotation, considerScale and thresholdFactor, while
		// the properties below are consider_rotation, consider_scale and threshold_factor.
		// threshold_factor is taken as an integer.
		gmsPruner.def(py::init([](bool considerRotation, bool considerScale, Checked<int> thresholdFactor) {
						  GMSPruner p;
						  p.p_considerRotation.setValue(considerRotation);
						  p.p_considerScale.setValue(considerScale);
						  p.p_thresholdFactor.setValue(thresholdFactor);
						  return p;
					  }),
					  py::arg("considerRotation") = d.p_considerRotation.value(), py::arg("considerScale") = d.p_considerScale.value(),
					  py::arg("thresholdFactor") = d.p_thresholdFactor.value(), doc.c_str());
		defParameter(gmsPruner, "consider_rotation", &GMSPruner::p_considerRotation, rotationText);
		defParameter(gmsPruner, "consider_scale", &GMSPruner::p_considerScale, scaleText);
		defParameter(gmsPruner, "threshold_factor", &GMSPruner::p_thresholdFactor, factorText);
		gmsPruner.def("__repr__", [](const GMSPruner& p) {
			return fmt::format("{}(consider_rotation={}, consider_scale={}, factor={})", p.name(), p.p_considerRotation.value(),
							   p.p_considerScale.value(), p.p_thresholdFactor.value());
		});
	}
}

// ---------------------------------------------------------------- detection

/// Refuses, before anything is built, detector settings a detection could
/// not run with on some image of the set (ValueError naming the setting and
/// its value) rather than failing the run with a bare status.
void checkDetectorSettings(const SharedImageSet& images, const FeatureDetector& detector)
{
	// Entries that are null or hold no image are skipped. Each present image's width and height go
	// to checkSettings, and the first exception it throws ends the loop.
	for (int i = 0; i < images.size(); ++i)
	{
		const SharedImage* shared = images.get(i);
		if (shared && shared->img())
			detector.checkSettings(shared->img()->width(), shared->img()->height());
	}
}

// Factory behind Detection(...). It refuses None for the required objects, checks the images
// against the algorithm and the detector, and builds a FeatureDetectionAlgorithm over the images.
// It then configures that algorithm by writing each chosen object's settings into the algorithm's
// configuration tree. The returned unique_ptr becomes the Python instance's owner.
std::unique_ptr<FeatureDetectionAlgorithm> makeDetection(SharedImageSet* images, const std::shared_ptr<FeatureDetector>& detector,
														 const std::optional<std::shared_ptr<NMSSampler>>& sampler,
														 const std::shared_ptr<FeatureMatcher>& matcher,
														 const std::optional<std::shared_ptr<FeatureMatchPruner>>& pruner)
{
	// None arrives as a null pointer; refuse it before anything is built
	if (!images)
		throw py::type_error("images must not be None");
	if (!detector)
		throw py::type_error("detector_type must not be None");
	if (!matcher)
		throw py::type_error("matcher must not be None");
	// An omitted sampler, and an optional holding a null pointer, both become nullptr here; no
	// sampler settings are written then.
	const NMSSampler* givenSampler = sampler && *sampler ? sampler->get() : nullptr;

	// The images stay read-locked through the checks, the construction and the configuration; the
	// lock is released on return.
	const DataUseLock inUse(images, DataAccess::Read);
	requireCompatible<FeatureDetectionAlgorithm>(DataList{images}, LogCategory::Features, "Detection");
	// The detector is checked against every present image before the algorithm exists, so a
	// refused setting builds nothing.
	checkDetectorSettings(*images, *detector);

	auto algorithm = std::make_unique<FeatureDetectionAlgorithm>(images);
	// Only the names of the chosen objects are set here; their settings reach the algorithm
	// through the tree below.
	algorithm->p_detectorType.setValue(detector->name());
	// With no sampler, the name is taken from a temporary IdentitySampler.
	algorithm->p_samplerType.setValue(givenSampler ? givenSampler->name() : IdentitySampler().name());
	algorithm->p_matcherType.setValue(matcher->name());
	// An omitted pruner is replaced by a new IdentityMatchPruner, so usedPruner is never null
	// below.
	const std::shared_ptr<FeatureMatchPruner> usedPruner =
		pruner && *pruner ? *pruner : std::shared_ptr<FeatureMatchPruner>(std::make_shared<IdentityMatchPruner>());
	algorithm->p_prunerType.setValue(usedPruner->name());
	// The type names are set before configuration(&tree) so the tree holds the blocks for these
	// types, which writeBlock requires. Configuration mode stays on until configure has read the
	// tree back.
	algorithm->p_configurationMode.setValue(true);

	Properties tree;
	algorithm->configuration(&tree);
	// The detector's block name depends on the detector's name; sampler, matcher and pruner use
	// fixed block names.
	writeBlock(tree, FeatureDetectionAlgorithm::detectorBlockName(detector->name()), *detector);
	if (givenSampler)
		writeBlock(tree, FeatureDetectionAlgorithm::kSamplerBlock, *givenSampler);
	writeBlock(tree, FeatureDetectionAlgorithm::kMatcherBlock, *matcher);
	// A pruner named "None" has no block written, and detectMatches treats the same name as no
	// pruning.
	if (usedPruner->name() != "None")
		writeBlock(tree, FeatureDetectionAlgorithm::kPrunerBlock, *usedPruner);
	// configure reads back the whole tree, including the settings each writeBlock added.
	algorithm->configure(&tree);

	logConfiguration(*algorithm, "Feature detection configuration:");
	algorithm->p_configurationMode.setValue(false);
	return algorithm;
}

// Width and height of one image, needed only when pruning. A null entry raises
// AlgorithmExecutionError naming the index instead of being dereferenced.
Eigen::Vector2i imageSize(const SharedImageSet& images, int index)
{
	const SharedImage* shared = images.get(index);
	if (!shared || !shared->img())
	{
		const std::string message = "image " + std::to_string(index) + " of the set is missing";
		throw PySDKDevTools::AlgorithmExecutionError(message.c_str());
	}
	return {shared->img()->width(), shared->img()->height()};
}

/// Matches the keypoints of two images and prunes the matches, with the
/// algorithm's own matcher and pruner; the indices are checked first.
std::vector<FeatureMatch> detectMatches(const FeatureDetectionAlgorithm& algorithm, int src, int dst)
{
	// Both locks last until return, so the keypoints and images referenced below, including those
	// used inside the lambda, stay unchanged while matching runs.
	const UseLock inUse(algorithm);
	const DataUseLock imagesInUse(algorithm.images(), DataAccess::Read);
	const std::vector<std::vector<Keypoint>>& keypoints = algorithm.keypoints();
	// With no image set, n is 0.
	const int n = algorithm.images() ? algorithm.images()->size() : 0;
	// There must be one keypoint list per image; a set never extracted, or grown since
	// extract_keypoints, fails here.
	if (static_cast<long long>(keypoints.size()) != n)
		throw PySDKDevTools::AlgorithmExecutionError(
			"keypoints are not extracted yet. Please run 'extract_keypoints' before detecting matches.");
	// The range is checked for both indices at once: with 3 images, src 3 and dst 0 raise
	// IndexError "specified index values (3, 0) are incorrect, possible ranges [0, 2]".
	if (src < 0 || src >= n || dst < 0 || dst >= n)
		throw py::index_error(fmt::format("specified index values ({}, {}) are incorrect, possible ranges [0, {}]", src, dst, n - 1));

	const FeatureMatcher* matcher = algorithm.matcher();
	if (!matcher)
		throw PySDKDevTools::AlgorithmExecutionError("Feature detection holds no matcher");
	const FeatureMatchPruner* pruner = algorithm.pruner();
	// Pruning is skipped with no pruner or one named "None". Image sizes are only looked up when
	// pruning, so a missing image fails only then.
	const bool prune = pruner && pruner->name() != "None";
	const Eigen::Vector2i sourceSize = prune ? imageSize(*algorithm.images(), src) : Eigen::Vector2i::Zero();
	const Eigen::Vector2i targetSize = prune ? imageSize(*algorithm.images(), dst) : Eigen::Vector2i::Zero();
	// The range check above keeps src and dst within keypoints.
	const std::vector<Keypoint>& sourceKeypoints = keypoints[static_cast<size_t>(src)];
	const std::vector<Keypoint>& targetKeypoints = keypoints[static_cast<size_t>(dst)];

	// Matching and pruning run inside withoutInterpreterLock. Both branches return the vector, so
	// the lambda's return type, and this function's result, is std::vector<FeatureMatch>.
	return withoutInterpreterLock([&] {
		std::vector<FeatureMatch> matches = matcher->match(sourceKeypoints, targetKeypoints);
		logAccepted(Log::Info, "Matched " + std::to_string(matches.size()) + " features between image " + std::to_string(src) +
									 " and " + std::to_string(dst));
		if (!prune)
			return matches;
		// The pruner receives the image sizes read above together with both keypoint lists and the
		// matcher's result.
		matches = pruner->prune(sourceKeypoints, targetKeypoints, matches, sourceSize, targetSize);
		logAccepted(Log::Info, std::to_string(matches.size()) + " matches after pruning");
		return matches;
	});
}

// Keypoint and FeatureMatch members come first, then the two default objects, then Detection's
// constructor, whose defaults are those objects.
void FeatureDetectionBindings::bindDetection()
{
	keypoint.attr("__doc__") = dedent("Keypoint used for feature detection.", true);
	// The getter returns a copy, so changing the returned array in place does not move the
	// keypoint; assign to location instead.
	keypoint
		.def_property(
			"location", [](const Keypoint& k) -> Eigen::Matrix<double, 2, 1> { return k.location; },
			[](Keypoint& k, const Eigen::Matrix<double, 2, 1>& location) { k.location = location; },
			dedent("Location in pixel coordinates.", true).c_str());
	defField(keypoint, "scale", &Keypoint::scale, dedent("Detection scale.", true).c_str());
	keypoint.def_readwrite("angle", &Keypoint::angle, dedent("Computed orientation of the keypoint (-1 if not applicable).", true).c_str())
		.def_readwrite("response", &Keypoint::response,
					   dedent("The response by which the most strong keypoints have been selected. Can be used for the further "
							  "sorting or subsampling.",
							  true)
						   .c_str())
		.def("__str__", &keypointText)
		.def("__repr__",
			 [](const Keypoint& k) { return fmt::format("Keypoint(location=({:g},{:g}))", k.location.x(), k.location.y()); });

	featureMatch.attr("__doc__") = dedent("Correspondence between two images.", true);
	// sourceIndex and targetIndex go through defField, while score is a plain read-write field.
	defField(featureMatch, "sourceIndex", &FeatureMatch::sourceIndex);
	defField(featureMatch, "targetIndex", &FeatureMatch::targetIndex);
	featureMatch.def_readwrite("score", &FeatureMatch::score)
		.def("__repr__", [](const FeatureMatch& m) { return fmt::format("FeatureMatch(src={}, trg={})", m.sourceIndex, m.targetIndex); });

	// Shared by every construction that omits them, for the life of the module.
	const py::object defaultDetector = py::cast(std::shared_ptr<FeatureDetector>(std::make_shared<ORBFeatureDetector>()));
	// Both defaults are cast once at registration as their base types, the parameter types of
	// makeDetection.
	const py::object defaultMatcher = py::cast(std::shared_ptr<FeatureMatcher>(std::make_shared<BruteForceMatcher>()));

	detection.attr("__doc__") =
		dedent("Feature detection and matching on an image set. Calls on one Detection from several threads run one "
			   "after another; separate objects run in parallel.",
			   true);
	// keep_alive<1, 2> keeps the images argument alive at least as long as the new Detection that
	// reads from it. Taking the images as a pointer lets None reach makeDetection's null check.
	detection.def(py::init(&makeDetection), py::arg("images"), py::arg("detector_type") = defaultDetector,
				  py::arg("sampler") = py::none(), py::arg("matcher") = defaultMatcher, py::arg("pruner") = py::none(),
				  py::keep_alive<1, 2>(), dedent(FeatureDocs::kDetectionDoc, true).c_str());
	detection.def(
		"extract_keypoints",
		[](FeatureDetectionAlgorithm& algorithm) {
			// Holds the algorithm lock and a read lock on the images, checks the detector settings
			// again, runs the algorithm, and returns a copy of its keypoints, one list per image.
			const UseLock inUse(algorithm);
			const DataUseLock imagesInUse(algorithm.images(), DataAccess::Read);
			// images appended since construction are checked as well
			if (algorithm.images() && algorithm.detector())
				checkDetectorSettings(*algorithm.images(), *algorithm.detector());
			runAlgorithm<FeatureDetectionAlgorithm>(algorithm);
			return algorithm.keypoints();
		},
		dedent(FeatureDocs::kExtractKeypointsDoc, true).c_str());
	// detect_matches needs extract_keypoints to have run on the current image set, otherwise it
	// raises.
	detection.def("detect_matches", &detectMatches, py::arg("src"), py::arg("dst"), dedent(FeatureDocs::kDetectMatchesDoc, true).c_str());
}

}    // namespace

// Creates the "features" submodule of m and fills it. The bindings object lives only for this
// call; the types it registered stay in the submodule.
void bindFeatureDetection(py::module_& m)
{
	py::module_ features = m.def_submodule("features");
	FeatureDetectionBindings bindings(features);
	bindings.bind();
}

}    // namespace VisionPython
}    // namespace Kestrava
