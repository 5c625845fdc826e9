/*
 * Registers compare_tracking_sequences, hand_eye_calibration and point_cloud_calibration as Python
 * functions. Each public bind function first builds its algorithm on placeholder inputs to read
 * the defaults. It then hands them to a define function, which registers the call with those
 * values as keyword defaults. Every registered call locks its inputs for reading and asks
 * createCompatible before building a fresh algorithm. It then writes the Python arguments into the
 * algorithm and returns the results as tuples or 4x4 matrices. The comparison and hand-eye calls
 * also run refuseUnusableInput after configuring and before computing, so unusable settings raise
 * ValueError with the algorithm's own reason.
 */
#include "functions/FunctionSteps.h"
#include "functions/InputChecks.h"
#include "module/Docstrings.h"
#include "module/RunTemplates.h"

#include <kestrava/algorithms/alignment/PointCloudCalibrationAlgorithm.h>
#include <kestrava/algorithms/tracking/HandEyeCalibrationAlgorithm.h>
#include <kestrava/algorithms/tracking/TrackingSequenceComparisonAlgorithm.h>
#include <kestrava/core/Properties.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <memory>
#include <tuple>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using HandEye = HandEyeCalibrationAlgorithm;
using Comparison = TrackingSequenceComparisonAlgorithm;

// Docstring of compare_tracking_sequences; the keyword names it lists are the ones registered
// below.
const char* const kCompareDoc = R"doc(
	Compares two tracking sequences by the relative pose error (RPE) and the absolute trajectory error (ATE).

	The RPE measures the local accuracy of a trajectory over a fixed interval; it corresponds to the drift of a
	trajectory, which makes it suitable for evaluating visual odometry (for example the drift per second). The ATE
	measures the global consistency of a trajectory by comparing the absolute distances between the two trajectories
	after aligning them; it is suitable for evaluating the performance of visual SLAM systems. Both follow their
	definitions in the common RGB-D SLAM benchmark and in the robustness benchmark of visual SLAM that builds on it.

	Every sample of ``input`` is paired with the pose of ``reference`` at the same time (interpolated between the
	reference samples around it, or the reference sample nearest in time).

	Parameters:
		reference: the reference (ground truth) tracking sequence.
		input: the tracking sequence to evaluate.
		iter_delta_rpe: the RPE compares the motions between sample pairs k and k + iter_delta_rpe.
		use_auto_alignment: if True, the input trajectory is rigidly aligned to the reference before the ATE is computed.
		use_interpolation: if True, the reference pose is interpolated at the time of each input sample; otherwise the reference sample nearest in time is used.
		use_timestamp_filtering_ate: if True, sample pairs farther apart in time than ``timestamp_filtering_ate_max_distance`` are left out of the ATE.
		use_timestamp_filtering_rpe: if True, the same filter applies to the RPE.
		timestamp_filtering_ate_max_distance: maximum time distance between a sample and the nearest reference sample, in the unit of the timestamps.
		allow_duplicates: if True, one reference sample may be paired with several input samples when poses are not interpolated; otherwise only the closest input sample keeps it.

	Returns:
		The ATE statistics (translational error of each sample pair) and the RPE statistics (rotational error in degrees, translational error).
)doc";

// Registers the comparison with defaults taken from a dumped configuration. The lambda captures
// nothing, so the tree is read only here, at registration.
void defineCompareTrackingSequences(py::module_& m, const Properties& defaults)
{
	// Reads a bool default; the fallback is the starting value, which param may overwrite from the
	// tree.
	const auto flag = [&defaults](const char* key, bool fallback) {
		bool value = fallback;
		defaults.param<bool>(key, value);
		return value;
	};
	// Same pattern for the one integer default. The registered argument is a double, and the int
	// default is converted to it.
	int maxDistance = 20;
	defaults.param<int>("timestampFilteringAteMaxDistance", maxDistance);

	// The default of 1 for iter_delta_rpe is fixed here rather than read from the tree.
	m.def(
		"compare_tracking_sequences",
		[](TrackingSequence* reference, TrackingSequence* input, int iterDeltaRpe, bool useAutoAlignment,
		   bool useInterpolation, bool useTimestampFilteringAte, bool useTimestampFilteringRpe,
		   double timestampFilteringAteMaxDistance, bool allowDuplicates) {
			// Both sequences stay locked for reading for the whole call, including the run.
			const DataUseLock inUse{{reference, DataAccess::Read}, {input, DataAccess::Read}};
			// Compatibility is judged on the pair, given in the order reference then input.
			if (!Comparison::createCompatible(DataList{reference, input}, nullptr))
				throw py::value_error("Algorithm does not support input data");
			Comparison algorithm(reference, input);
			Properties tree;
			// The tree starts as the algorithm's full configuration, so keys not set below keep
			// its values.
			algorithm.configuration(&tree);
			// refIdx is always 0 and is not exposed to Python.
			tree.setParam<int>("refIdx", 0);
			tree.setParam<int>("iterDeltaRpe", iterDeltaRpe);
			tree.setParam<bool>("useAutoAlignment", useAutoAlignment);
			tree.setParam<bool>("useInterpolation", useInterpolation);
			tree.setParam<bool>("useTimestampFilteringAte", useTimestampFilteringAte);
			tree.setParam<bool>("useTimestampFilteringRpe", useTimestampFilteringRpe);
			tree.setParam<double>("timestampFilteringAteMaxDistance", timestampFilteringAteMaxDistance);
			tree.setParam<bool>("allowDuplicates", allowDuplicates);
			// configure applies every key at once. refuseUnusableInput must follow it so that
			// inputError sees the final settings.
			algorithm.configure(&tree);
			refuseUnusableInput(algorithm);
			runAlgorithm(algorithm);
			// ate() and rpe() are read only after the run, and both go back as one tuple, ATE
			// first.
			return std::make_tuple(algorithm.ate(), algorithm.rpe());
		},
		py::arg("reference"), py::arg("input"), py::kw_only(), py::arg("iter_delta_rpe") = 1,
		py::arg("use_auto_alignment") = flag("useAutoAlignment", true),
		py::arg("use_interpolation") = flag("useInterpolation", true),
		py::arg("use_timestamp_filtering_ate") = flag("useTimestampFilteringAte", true),
		py::arg("use_timestamp_filtering_rpe") = flag("useTimestampFilteringRpe", true),
		py::arg("timestamp_filtering_ate_max_distance") = maxDistance,
		py::arg("allow_duplicates") = flag("allowDuplicates", false), doc(kCompareDoc).c_str());
}

// Docstring of hand_eye_calibration. The settings it describes are passed straight through by the
// code.
const char* const kHandEyeDoc = R"doc(
	The hand-eye calibration is used to find the relation between the coordinate system of the moving object (for
	example a camera) and the coordinate system of a hand (for example a robot arm) which are moving rigidly together.

	One sequence holds the poses of the hand, the other the poses of a calibration object observed by the camera.
	The two input streams must have the same number of samples, and corresponding samples (same index) must have
	been taken at the same moment.

	Parameters:
		tracking_sequence1: the first input sequence.
		tracking_sequence2: the second input sequence.
		calibration_type: EYE_IN_HAND when the camera is mounted on the hand and the calibration object is fixed; EYE_ON_BASE when the camera is fixed and the calibration object is mounted on the hand.
		sequence_direction_1: kind and direction of the poses of the first sequence.
		sequence_direction_2: kind and direction of the poses of the second sequence.
		method: TSAI_LENZ solves the linear Lenz-Tsai formulation; GLOBAL_MLSL searches the global minimum of the non-linear formulation from many starting points.
		reset_matrices_before_computing: if True, the matrices are reset to the identity before computing; otherwise the previous result is kept when the calibration fails.
		min_relative_angle_sample_selection: a sample is used only if the hand rotated by at least this angle (degrees) or moved by ``min_relative_translation_sample_selection`` since the last used sample.
		min_relative_translation_sample_selection: see ``min_relative_angle_sample_selection``.
		min_relative_angle: minimum angle in degrees of a motion between two samples to count as a rotation; motions about at least two different axes are needed, the second standing out of the noise of the poses (a hand tilted by a few degrees between samples is enough).
		pose_inlier_threshold: with RANSAC, the maximum distance between the fixed-to-base transform of a sample and the solution for the sample to count as an inlier.
		use_ransac: select 3 random pairs of poses, compute the calibration, repeat and keep the best result (the one most samples agree with).
		ransac_iterations: number of RANSAC iterations.
		refine_non_linear: refine the Lenz-Tsai output with the non-linear optimizer.

	Returns:
		- The first sequence with the non-corresponding samples (samples not used) removed.
		- The second sequence with the non-corresponding samples removed and the calibration applied, so that it matches the first sequence.
		- The moving-to-hand matrix: for EYE_IN_HAND the transformation from the camera to the hand, for EYE_ON_BASE from the calibration object to the hand.
		- The fixed-to-base matrix: for EYE_IN_HAND the transformation from the calibration object to the robot base, for EYE_ON_BASE from the camera to the robot base.
)doc";

// The defaults object is read only at registration, and its values become the keyword defaults.
// The one exception is calibration_type, which is fixed to EYE_IN_HAND.
void defineHandEyeCalibration(py::module_& m, const HandEye& defaults)
{
	// The sequences are taken by reference, so pybind11 refuses None for either one before the
	// lambda runs.
	m.def(
		"hand_eye_calibration",
		[](TrackingSequence& first, TrackingSequence& second, HandEye::CalibrationType type, HandEye::StreamInfo direction1,
		   HandEye::StreamInfo direction2, HandEye::CalibrationMethod method, bool reset, double minAngleSelection,
		   double minTranslationSelection, double minAngle, double inlierThreshold, bool useRansac, int ransacIterations,
		   bool refineNonLinear) {
			const DataUseLock inUse{{&first, DataAccess::Read}, {&second, DataAccess::Read}};
			// Checked before the algorithm is built on them.
			if (!HandEye::createCompatible(DataList{&first, &second}, nullptr))
				throw py::value_error("Algorithm does not support input data");
			HandEye algorithm(first, second);
			// Each setting is written straight into the algorithm's parameters, in the order of
			// the Python keywords.
			algorithm.p_calibrationType.setValue(type);
			algorithm.p_streamInfo1.setValue(direction1);
			algorithm.p_streamInfo2.setValue(direction2);
			algorithm.p_method.setValue(method);
			algorithm.p_resetMatrices.setValue(reset);
			algorithm.p_minRelativeAngleSampleSelection.setValue(minAngleSelection);
			algorithm.p_minRelativeTranslationSampleSelection.setValue(minTranslationSelection);
			algorithm.p_minRelativeAngle.setValue(minAngle);
			algorithm.p_poseInlierThreshold.setValue(inlierThreshold);
			algorithm.p_useRansac.setValue(useRansac);
			algorithm.p_ransacIterations.setValue(ransacIterations);
			algorithm.p_refineNonLinear.setValue(refineNonLinear);
			// Raises before extraction, so refused settings compute nothing.
			refuseUnusableInput(algorithm);

			std::vector<std::unique_ptr<TrackingSequence>> sequences;
			// Collects every TrackingSequence the algorithm gives out; exactly two are expected,
			// in the order they are returned to Python.
			extractReleaseFromAlg<HandEye, TrackingSequence>(algorithm, sequences);
			// the unique pointers destroy every collected sequence on this path
			if (sequences.size() != 2)
				throw PySDKDevTools::AlgorithmExecutionError("hand eye calibration algorithm failed");
			// The unique pointers pass into shared pointers for Python. The matrices are copied
			// after extraction, so they hold this call's result.
			return std::make_tuple(std::shared_ptr<TrackingSequence>(std::move(sequences[0])),
								   std::shared_ptr<TrackingSequence>(std::move(sequences[1])),
								   Eigen::Matrix4d(algorithm.movingToHand()), Eigen::Matrix4d(algorithm.fixedToBase()));
		},
		py::arg("tracking_sequence1"), py::arg("tracking_sequence2"), py::kw_only(),
		py::arg("calibration_type") = HandEye::CalibrationType::EYE_IN_HAND,
		py::arg("sequence_direction_1") = defaults.p_streamInfo1.value(),
		py::arg("sequence_direction_2") = defaults.p_streamInfo2.value(), py::arg("method") = defaults.p_method.value(),
		py::arg("reset_matrices_before_computing") = defaults.p_resetMatrices.value(),
		py::arg("min_relative_angle_sample_selection") = defaults.p_minRelativeAngleSampleSelection.value(),
		py::arg("min_relative_translation_sample_selection") = defaults.p_minRelativeTranslationSampleSelection.value(),
		py::arg("min_relative_angle") = defaults.p_minRelativeAngle.value(),
		py::arg("pose_inlier_threshold") = defaults.p_poseInlierThreshold.value(),
		py::arg("use_ransac") = defaults.p_useRansac.value(),
		py::arg("ransac_iterations") = defaults.p_ransacIterations.value(),
		py::arg("refine_non_linear") = defaults.p_refineNonLinear.value(), doc(kHandEyeDoc).c_str());
}

// Docstring of point_cloud_calibration.
const char* const kPointCloudCalibrationDoc = R"doc(
	Algorithm for computing the projection matrix from a dense point cloud. Does not work on sparse point clouds.

	Parameters:
		point_cloud: input dense point cloud.
		use_all_points: if True, every valid point takes part in the fit; otherwise an evenly spread subset does.

	Returns:
		transformation directly applied to points during conversion.
)doc";

// useAllPointsDefault is read from the algorithm's configuration by the caller.
void definePointCloudCalibration(py::module_& m, bool useAllPointsDefault)
{
	m.def(
		"point_cloud_calibration",
		[](PointCloud* cloud, bool useAllPoints) {
			// The cloud is locked before the compatibility check and released when the call
			// returns.
			const DataUseLock inUse(cloud, DataAccess::Read);
			if (!PointCloudCalibrationAlgorithm::createCompatible(DataList{cloud}, nullptr))
				throw py::value_error("Algorithm does not support input data");
			PointCloudCalibrationAlgorithm algorithm(cloud);
			// useAllPoints comes from Python, while rejectOutliers is always on and has no
			// keyword.
			algorithm.useAllPoints = useAllPoints;
			algorithm.rejectOutliers = true;
			// projection() is read after the run and copied into a plain 4x4 matrix for the
			// return.
			runAlgorithm(algorithm);
			return Eigen::Matrix4d(algorithm.projection());
		},
		py::arg("point_cloud"), py::arg("use_all_points") = useAllPointsDefault, doc(kPointCloudCalibrationDoc).c_str());
}

}    // namespace

// The placeholder sequence serves as both reference and input, only so the algorithm can be
// constructed and its configuration dumped.
void bindTrackingComparison(py::module_& m, Placeholders& placeholders)
{
	Comparison algorithm(&placeholders.sequence, &placeholders.sequence);
	auto defaults = std::make_unique<Properties>();
	algorithm.configuration(defaults.get());
	defineCompareTrackingSequences(m, *defaults);
	// The tree is dropped once registration is done; the defaults were already converted to Python
	// values when the arguments were declared.
	defaults.reset();
}

void bindHandEyeCalibration(py::module_& m, Placeholders& placeholders)
{
	// The constructed algorithm itself is the source of the defaults, which
	// defineHandEyeCalibration reads through its parameters.
	const HandEye algorithm(placeholders.sequence, placeholders.sequence);
	defineHandEyeCalibration(m, algorithm);
}

void bindPointCloudCalibration(py::module_& m, Placeholders& placeholders)
{
	// Same placeholder pattern as the other bind functions; only useAllPoints is read from the
	// dump.
	PointCloudCalibrationAlgorithm algorithm(&placeholders.cloud);
	auto defaults = std::make_unique<Properties>();
	algorithm.configuration(defaults.get());
	// false is the starting value, which param may overwrite from the dump.
	bool useAllPoints = false;
	defaults->param<bool>("useAllPoints", useAllPoints);
	defaults.reset();
	// Registration happens after the tree is released, and only the bool is passed on.
	definePointCloudCalibration(m, useAllPoints);
}

}    // namespace VisionPython
}    // namespace Kestrava
