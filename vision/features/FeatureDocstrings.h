/*
 * Holds the help texts for the Python bindings of the feature detection, sampling, matching and
 * pruning types as raw string constants. Because they are inline constexpr, every translation unit
 * that includes this header shares one definition of each pointer. All of them use the raw-string
 * delimiter doc, so quotes, parentheses and backslashes can appear in the text without escaping.
 * The leading newline and the tab indentation are part of each value.
 */
#pragma once
// Docstrings of the features submodule. Texts named *Template hold one
// "{}" slot per constructor argument, filled with the argument's description.
// kDetectionDoc is used as it stands: its example contains braces.

namespace Kestrava {
namespace VisionPython {
namespace FeatureDocs {

// Holds no braces, so it can be passed on as plain text without any substitution step, like
// kDetectionDoc.
inline constexpr const char* kAdaptiveThresholdClassDoc =
	R"doc(
		Feature detection which has a functionality of iteratively changing a threshold, to try to fill the image grid with at least one feature per cell.
		Works as follows:

			1. The detector runs the detection function of the feature detector with 1000000 features and sorts them by some criterion (e.g. the response).
			2. It checks which cells of the image grid hold at least one feature. If not all cells are filled, the threshold is decreased by the threshold step.
			3. Steps 1 and 2 are repeated until all cells are filled or the threshold reaches its minimum.
			4. The final keypoints are the best keypoints up to the maximum number of features, plus the best keypoint of each cell.
)doc";

// Has 13 slots, listed in the order fast_threshold, edge_threshold, first_level, max_features,
// num_levels, patch_size, scale_factor, score_type, wta_k, adapt_threshold, cell_size,
// min_threshold, threshold_step. Descriptions must be supplied in that order, or each text lands
// under the wrong name. The last four slots are the adaptive threshold parameters that
// kAdaptiveThresholdClassDoc describes.
inline constexpr const char* kOrbInitTemplate =
	R"doc(
				Implementing the ORB (*oriented BRIEF*) keypoint detector and descriptor extractor.

				The algorithm uses FAST in pyramids to detect stable keypoints, selects the strongest features using FAST or Harris response,
				finds their orientation using first-order moments and computes the descriptors using BRIEF (where the coordinates of random
				point pairs (or k-tuples) are rotated according to the measured orientation).

				The method is well suited for real-time applications and performs well for feature matching and tracking.

				Parameters:
					fast_threshold: {}
					edge_threshold: {}
					first_level: {}
					max_features: {}
					num_levels: {}
					patch_size: {}
					scale_factor: {}
					score_type: {}
					wta_k: {}
					adapt_threshold: {}
					cell_size: {}
					min_threshold: {}
					threshold_step: {}
					)doc";

// Has 9 slots. The last four are the same adaptive threshold parameters that close the ORB
// template, so a shared description can fill both.
inline constexpr const char* kSiftInitTemplate =
	R"doc(
				Implementation of the Scale Invariant Feature Transform (SIFT) algorithm for extracting keypoints and computing descriptors.
				The method is invariant to scaling, rotation and partially to affine transformations, which makes it suitable for various computer vision tasks.

				Parameters:
					contrast_threshold: {}
					num_features: {}
					num_octave_layers: {}
					edge_threshold: {}
					sigma: {}
					adapt_threshold: {}
					cell_size: {}
					min_threshold: {}
					threshold_step: {}
					)doc";

// Has 7 slots, from num_features through use_harris_detector. The text ends with a newline and
// tabs after the last slot.
inline constexpr const char* kShiTomasiInitTemplate =
	R"doc(
				Finds the most prominent corners in the image or in the specified image region.
				This method is based on the minimum eigenvalue of the gradient matrix, making it effective for detecting strong corners in an image.

				Parameters:
					num_features: {}
					block_size: {}
					gradient_size: {}
					quality_level: {}
					min_dist: {}
					free_param: {}
					use_harris_detector: {}
					)doc";

// Has 4 slots. Its body is indented one tab deeper than the other templates, and that extra tab is
// part of the string.
inline constexpr const char* kRideInitTemplate =
	R"doc(
					Robust Independent Descriptor Extraction (RIDE) is a feature detection method designed for handling challenging scenarios,
					such as variations in illumination and perspective. It provides reliable feature extraction for complex scenes.

					Parameters:
						max_features: {}
						rotation_invariantize: {}
						apply_dense_nms: {}
						nms_radius: {}
					)doc";

// Has 1 slot for radius. The string closes right after the slot, so unlike ORB or SIFT, no
// trailing newline follows the filled-in description.
inline constexpr const char* kNmsInitTemplate =
	R"doc(
				Features are first sorted by their response. Then for every feature point it is checked whether there are
				other features within the specified Radius. And if so, these features are removed.

				Parameters:
					radius: {})doc";

// Has 3 slots in the order norm, cross_check, ratio_threshold.
inline constexpr const char* kBruteForceInitTemplate =
	R"doc(
				Uses nearest neighbourhood algorithm.

				Parameters:
					norm: {}
					cross_check: {}
					ratio_threshold: {}
					)doc";

// Has 3 slots in the order norm, window_size, check_orientation. The norm slot can take the same
// description as the brute-force template.
inline constexpr const char* kGridBasedInitTemplate =
	R"doc(
				Searches for the best match within the radius.

				Parameters:
					norm: {}
					window_size: {}
					check_orientation: {}
					)doc";

// Has a single inlier_threshold slot and closes directly after it, like the Fundamental and
// Automatic templates.
inline constexpr const char* kHomographyInitTemplate =
	R"doc(
				The underlying assumption of this model is that all points lie on the same scene plane.

				Parameters:
					inlier_threshold: {})doc";

// Has a single inlier_threshold slot. The text points the reader to the Homography model for
// scenes that are only a plane.
inline constexpr const char* kFundamentalInitTemplate =
	R"doc(
				The underlying model is a general two view constraint. The scene must not only consist of a plane. In this case use the
				Homography model.

				Parameters:
					inlier_threshold: {})doc";

// Has a single inlier_threshold slot, the same parameter name as the two model-specific templates
// it chooses between.
inline constexpr const char* kAutomaticInitTemplate =
	R"doc(
				Automatically selects between Homography and Fundamental Matrix depending on the score computed for each
				model, and prunes with a corresponding selected pruner.

				Parameters:
					inlier_threshold: {})doc";

// Has 4 slots. They pair as flag then value: use_max_number_of_matches with max_number_of_matches,
// then use_match_score_threshold with match_score_threshold. The double-backtick names in the
// prose are reStructuredText inline literals and hold no slots.
inline constexpr const char* kMatchScoreInitTemplate =
	R"doc(
				Prunes matches either by selecting N best matches or by removing the matches that have a score (distance) higher than the threshold,
				or both.
				``use_max_number_of_matches`` enables the first option and ``use_match_score_threshold`` the second one.
				``max_number_of_matches`` is the number of best matches kept by the first option, and ``match_score_threshold``
				is the maximum match score allowed by the second one.

				Parameters:
					use_max_number_of_matches: {}
					max_number_of_matches: {}
					use_match_score_threshold: {}
					match_score_threshold: {})doc";

// Has 3 slots. The quoted paper title is the reason a raw string with its own delimiter is
// convenient here.
inline constexpr const char* kGmsInitTemplate =
	R"doc(
				Applies motion smoothness as a pruning criteria. Recommended to be used with lots of matches (~10k).

				Reference:
					"GMS: Grid-based Motion Statistics for Fast, Ultra-robust Feature Correspondence",
					IEEE Conference on Computer Vision and Pattern Recognition (CVPR), 2017.

				Parameters:
					consider_rotation: {}
					consider_scale: {}
					threshold_factor: {})doc";

// The Python example relies on f-string braces. For example, src 1 and trg 5 produce the file name
// match_0001_0005.png. Any brace-substituting formatter would treat those braces as slots.
inline constexpr const char* kDetectionDoc =
	R"doc(
			Runs feature detection and matching on the input images.

			Parameters:
				detector_type: detects feature keypoints on the 2D images.
					See :class:`~kestrava.vision.features.DetectorType` and its subclasses.
				sampler: type of the sampler to filter the features by some criteria.
					See :class:`~kestrava.vision.features.NMSSampler`.
				matcher: matcher to be used for finding correspondences between keypoints across two images.
					See :class:`~kestrava.vision.features.Matcher` and its subclasses.
				pruner: removes correspondences which do not fulfill the pruning constraints.
					See :class:`~kestrava.vision.features.MatchPruner` and its subclasses.

			Example:
				The following example shows how to run feature detection, extract matches and plot the result using OpenCV:

				.. code-block:: python

					import os
					import cv2
					import kestrava
					from kestrava.vision import features

					images = kestrava.io.load("images.kdf")
					output_folder = "matches"
					os.makedirs(output_folder, exist_ok=True)

					detector = features.SIFT(num_features=3000)
					sampler = features.NMSSampler(radius=5)
					matcher = features.BruteForceMatcher(norm=features.MatcherNorm.L2)  # SIFT descriptors are float vectors
					pruner = features.AutomaticMatchPruner(inlier_threshold=9.99)
					detection = features.Detection(images, detector, sampler, matcher, pruner=pruner)
					keypoints = detection.extract_keypoints()

					def to_cv_keypoints(kps):
						return [cv2.KeyPoint(float(k.location[0]), float(k.location[1]), 1.0) for k in kps]

					for src, trg in [(1, 5), (5, 11), (11, 16)]:
						matches = detection.detect_matches(src, trg)
						cv_matches = [cv2.DMatch(m.sourceIndex, m.targetIndex, m.score) for m in matches]
						drawing = cv2.drawMatches(images[src].numpy(), to_cv_keypoints(keypoints[src]),
													images[trg].numpy(), to_cv_keypoints(keypoints[trg]), cv_matches, None)
						cv2.imwrite(os.path.join(output_folder, f"match_{src:04d}_{trg:04d}.png"), drawing)
			)doc";

// Has no slots. Its Returns section says only that keypoints are detected, with no parameters
// listed.
inline constexpr const char* kExtractKeypointsDoc =
	R"doc(
			Finds the keypoints across all images, and sample them, using the provided detector and sampler.

			Returns:
				Detected keypoints.
			)doc";

// Names its parameters src and dst, while the example in kDetectionDoc calls the second argument
// trg. Has no slots.
inline constexpr const char* kDetectMatchesDoc =
	R"doc(
			Matches detected keypoints between two images, and then prunes the result, using the provided matcher and pruner.

			Parameters:
				src: index of the source image.
				dst: index of the destination image.

			Returns:
				A list of good matches.
			)doc";

}    // namespace FeatureDocs
}    // namespace VisionPython
}    // namespace Kestrava
