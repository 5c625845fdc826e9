#pragma once
// Docstrings of the features submodule. Texts named *Template hold one
// "{}" slot per constructor argument, filled with the argument's description.
// kDetectionDoc is used as it stands: its example contains braces.

namespace Kestrava {
namespace VisionPython {
namespace FeatureDocs {

inline constexpr const char* kAdaptiveThresholdClassDoc =
	"\n"
	"\t\tFeature detection which has a functionality of iteratively changing a threshold, to try to fill the image grid with at least one feature per cell.\n"
	"\t\tWorks as follows:\n"
	"\n"
	"\t\t\t1. The detector runs the detection function of the feature detector with 1000000 features and sorts them by some criterion (e.g. the response).\n"
	"\t\t\t2. It checks which cells of the image grid hold at least one feature. If not all cells are filled, the threshold is decreased by the threshold step.\n"
	"\t\t\t3. Steps 1 and 2 are repeated until all cells are filled or the threshold reaches its minimum.\n"
	"\t\t\t4. The final keypoints are the best keypoints up to the maximum number of features, plus the best keypoint of each cell.\n"
	"";

inline constexpr const char* kOrbInitTemplate =
	"\n"
	"\t\t\t\tImplementing the ORB (*oriented BRIEF*) keypoint detector and descriptor extractor.\n"
	"\n"
	"\t\t\t\tThe algorithm uses FAST in pyramids to detect stable keypoints, selects the strongest features using FAST or Harris response,\n"
	"\t\t\t\tfinds their orientation using first-order moments and computes the descriptors using BRIEF (where the coordinates of random\n"
	"\t\t\t\tpoint pairs (or k-tuples) are rotated according to the measured orientation).\n"
	"\n"
	"\t\t\t\tThe method is well suited for real-time applications and performs well for feature matching and tracking.\n"
	"\n"
	"\t\t\t\tParameters:\n"
	"\t\t\t\t\tfast_threshold: {}\n"
	"\t\t\t\t\tedge_threshold: {}\n"
	"\t\t\t\t\tfirst_level: {}\n"
	"\t\t\t\t\tmax_features: {}\n"
	"\t\t\t\t\tnum_levels: {}\n"
	"\t\t\t\t\tpatch_size: {}\n"
	"\t\t\t\t\tscale_factor: {}\n"
	"\t\t\t\t\tscore_type: {}\n"
	"\t\t\t\t\twta_k: {}\n"
	"\t\t\t\t\tadapt_threshold: {}\n"
	"\t\t\t\t\tcell_size: {}\n"
	"\t\t\t\t\tmin_threshold: {}\n"
	"\t\t\t\t\tthreshold_step: {}\n"
	"\t\t\t\t\t";

inline constexpr const char* kSiftInitTemplate =
	"\n"
	"\t\t\t\tImplementation of the Scale Invariant Feature Transform (SIFT) algorithm for extracting keypoints and computing descriptors.\n"
	"\t\t\t\tThe method is invariant to scaling, rotation and partially to affine transformations, which makes it suitable for various computer vision tasks.\n"
	"\n"
	"\t\t\t\tParameters:\n"
	"\t\t\t\t\tcontrast_threshold: {}\n"
	"\t\t\t\t\tnum_features: {}\n"
	"\t\t\t\t\tnum_octave_layers: {}\n"
	"\t\t\t\t\tedge_threshold: {}\n"
	"\t\t\t\t\tsigma: {}\n"
	"\t\t\t\t\tadapt_threshold: {}\n"
	"\t\t\t\t\tcell_size: {}\n"
	"\t\t\t\t\tmin_threshold: {}\n"
	"\t\t\t\t\tthreshold_step: {}\n"
	"\t\t\t\t\t";

inline constexpr const char* kShiTomasiInitTemplate =
	"\n"
	"\t\t\t\tFinds the most prominent corners in the image or in the specified image region.\n"
	"\t\t\t\tThis method is based on the minimum eigenvalue of the gradient matrix, making it effective for detecting strong corners in an image.\n"
	"\n"
	"\t\t\t\tParameters:\n"
	"\t\t\t\t\tnum_features: {}\n"
	"\t\t\t\t\tblock_size: {}\n"
	"\t\t\t\t\tgradient_size: {}\n"
	"\t\t\t\t\tquality_level: {}\n"
	"\t\t\t\t\tmin_dist: {}\n"
	"\t\t\t\t\tfree_param: {}\n"
	"\t\t\t\t\tuse_harris_detector: {}\n"
	"\t\t\t\t\t";

inline constexpr const char* kRideInitTemplate =
	"\n"
	"\t\t\t\t\tRobust Independent Descriptor Extraction (RIDE) is a feature detection method designed for handling challenging scenarios,\n"
	"\t\t\t\t\tsuch as variations in illumination and perspective. It provides reliable feature extraction for complex scenes.\n"
	"\n"
	"\t\t\t\t\tParameters:\n"
	"\t\t\t\t\t\tmax_features: {}\n"
	"\t\t\t\t\t\trotation_invariantize: {}\n"
	"\t\t\t\t\t\tapply_dense_nms: {}\n"
	"\t\t\t\t\t\tnms_radius: {}\n"
	"\t\t\t\t\t";

inline constexpr const char* kNmsInitTemplate =
	"\n"
	"\t\t\t\tFeatures are first sorted by their response. Then for every feature point it is checked whether there are\n"
	"\t\t\t\tother features within the specified Radius. And if so, these features are removed.\n"
	"\n"
	"\t\t\t\tParameters:\n"
	"\t\t\t\t\tradius: {}";

inline constexpr const char* kBruteForceInitTemplate =
	"\n"
	"\t\t\t\tUses nearest neighbourhood algorithm.\n"
	"\n"
	"\t\t\t\tParameters:\n"
	"\t\t\t\t\tnorm: {}\n"
	"\t\t\t\t\tcross_check: {}\n"
	"\t\t\t\t\tratio_threshold: {}\n"
	"\t\t\t\t\t";

inline constexpr const char* kGridBasedInitTemplate =
	"\n"
	"\t\t\t\tSearches for the best match within the radius.\n"
	"\n"
	"\t\t\t\tParameters:\n"
	"\t\t\t\t\tnorm: {}\n"
	"\t\t\t\t\twindow_size: {}\n"
	"\t\t\t\t\tcheck_orientation: {}\n"
	"\t\t\t\t\t";

inline constexpr const char* kHomographyInitTemplate =
	"\n"
	"\t\t\t\tThe underlying assumption of this model is that all points lie on the same scene plane.\n"
	"\n"
	"\t\t\t\tParameters:\n"
	"\t\t\t\t\tinlier_threshold: {}";

inline constexpr const char* kFundamentalInitTemplate =
	"\n"
	"\t\t\t\tThe underlying model is a general two view constraint. The scene must not only consist of a plane. In this case use the\n"
	"\t\t\t\tHomography model.\n"
	"\n"
	"\t\t\t\tParameters:\n"
	"\t\t\t\t\tinlier_threshold: {}";

inline constexpr const char* kAutomaticInitTemplate =
	"\n"
	"\t\t\t\tAutomatically selects between Homography and Fundamental Matrix depending on the score computed for each\n"
	"\t\t\t\tmodel, and prunes with a corresponding selected pruner.\n"
	"\n"
	"\t\t\t\tParameters:\n"
	"\t\t\t\t\tinlier_threshold: {}";

inline constexpr const char* kMatchScoreInitTemplate =
	"\n"
	"\t\t\t\tPrunes matches either by selecting N best matches or by removing the matches that have a score (distance) higher than the threshold,\n"
	"\t\t\t\tor both.\n"
	"\t\t\t\t``use_max_number_of_matches`` enables the first option and ``use_match_score_threshold`` the second one.\n"
	"\t\t\t\t``max_number_of_matches`` is the number of best matches kept by the first option, and ``match_score_threshold``\n"
	"\t\t\t\tis the maximum match score allowed by the second one.\n"
	"\n"
	"\t\t\t\tParameters:\n"
	"\t\t\t\t\tuse_max_number_of_matches: {}\n"
	"\t\t\t\t\tmax_number_of_matches: {}\n"
	"\t\t\t\t\tuse_match_score_threshold: {}\n"
	"\t\t\t\t\tmatch_score_threshold: {}";

inline constexpr const char* kGmsInitTemplate =
	"\n"
	"\t\t\t\tApplies motion smoothness as a pruning criteria. Recommended to be used with lots of matches (~10k).\n"
	"\n"
	"\t\t\t\tReference:\n"
	"\t\t\t\t\t\"GMS: Grid-based Motion Statistics for Fast, Ultra-robust Feature Correspondence\",\n"
	"\t\t\t\t\tIEEE Conference on Computer Vision and Pattern Recognition (CVPR), 2017.\n"
	"\n"
	"\t\t\t\tParameters:\n"
	"\t\t\t\t\tconsider_rotation: {}\n"
	"\t\t\t\t\tconsider_scale: {}\n"
	"\t\t\t\t\tthreshold_factor: {}";

inline constexpr const char* kDetectionDoc =
	"\n"
	"\t\t\tRuns feature detection and matching on the input images.\n"
	"\n"
	"\t\t\tParameters:\n"
	"\t\t\t\tdetector_type: detects feature keypoints on the 2D images.\n"
	"\t\t\t\t\tSee :class:`~kestrava.vision.features.DetectorType` and its subclasses.\n"
	"\t\t\t\tsampler: type of the sampler to filter the features by some criteria.\n"
	"\t\t\t\t\tSee :class:`~kestrava.vision.features.NMSSampler`.\n"
	"\t\t\t\tmatcher: matcher to be used for finding correspondences between keypoints across two images.\n"
	"\t\t\t\t\tSee :class:`~kestrava.vision.features.Matcher` and its subclasses.\n"
	"\t\t\t\tpruner: removes correspondences which do not fulfill the pruning constraints.\n"
	"\t\t\t\t\tSee :class:`~kestrava.vision.features.MatchPruner` and its subclasses.\n"
	"\n"
	"\t\t\tExample:\n"
	"\t\t\t\tThe following example shows how to run feature detection, extract matches and plot the result using OpenCV:\n"
	"\n"
	"\t\t\t\t.. code-block:: python\n"
	"\n"
	"\t\t\t\t\timport os\n"
	"\t\t\t\t\timport cv2\n"
	"\t\t\t\t\timport kestrava\n"
	"\t\t\t\t\tfrom kestrava.vision import features\n"
	"\n"
	"\t\t\t\t\timages = kestrava.io.load(\"images.kdf\")\n"
	"\t\t\t\t\toutput_folder = \"matches\"\n"
	"\t\t\t\t\tos.makedirs(output_folder, exist_ok=True)\n"
	"\n"
	"\t\t\t\t\tdetector = features.SIFT(num_features=3000)\n"
	"\t\t\t\t\tsampler = features.NMSSampler(radius=5)\n"
	"\t\t\t\t\tmatcher = features.BruteForceMatcher(norm=features.MatcherNorm.L2)  # SIFT descriptors are float vectors\n"
	"\t\t\t\t\tpruner = features.AutomaticMatchPruner(inlier_threshold=9.99)\n"
	"\t\t\t\t\tdetection = features.Detection(images, detector, sampler, matcher, pruner=pruner)\n"
	"\t\t\t\t\tkeypoints = detection.extract_keypoints()\n"
	"\n"
	"\t\t\t\t\tdef to_cv_keypoints(kps):\n"
	"\t\t\t\t\t\treturn [cv2.KeyPoint(float(k.location[0]), float(k.location[1]), 1.0) for k in kps]\n"
	"\n"
	"\t\t\t\t\tfor src, trg in [(1, 5), (5, 11), (11, 16)]:\n"
	"\t\t\t\t\t\tmatches = detection.detect_matches(src, trg)\n"
	"\t\t\t\t\t\tcv_matches = [cv2.DMatch(m.sourceIndex, m.targetIndex, m.score) for m in matches]\n"
	"\t\t\t\t\t\tdrawing = cv2.drawMatches(images[src].numpy(), to_cv_keypoints(keypoints[src]),\n"
	"\t\t\t\t\t\t\t\t\t\t\t\t\timages[trg].numpy(), to_cv_keypoints(keypoints[trg]), cv_matches, None)\n"
	"\t\t\t\t\t\tcv2.imwrite(os.path.join(output_folder, f\"match_{src:04d}_{trg:04d}.png\"), drawing)\n"
	"\t\t\t";

inline constexpr const char* kExtractKeypointsDoc =
	"\n"
	"\t\t\tFinds the keypoints across all images, and sample them, using the provided detector and sampler.\n"
	"\n"
	"\t\t\tReturns:\n"
	"\t\t\t\tDetected keypoints.\n"
	"\t\t\t";

inline constexpr const char* kDetectMatchesDoc =
	"\n"
	"\t\t\tMatches detected keypoints between two images, and then prunes the result, using the provided matcher and pruner.\n"
	"\n"
	"\t\t\tParameters:\n"
	"\t\t\t\tsrc: index of the source image.\n"
	"\t\t\t\tdst: index of the destination image.\n"
	"\n"
	"\t\t\tReturns:\n"
	"\t\t\t\tA list of good matches.\n"
	"\t\t\t";

}    // namespace FeatureDocs
}    // namespace VisionPython
}    // namespace Kestrava
