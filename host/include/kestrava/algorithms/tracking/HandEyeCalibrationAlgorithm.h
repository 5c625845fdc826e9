#pragma once
// HandEyeCalibrationAlgorithm: the rigid transform between a moving object
// (a camera, or a calibration object) and a robot hand that carries it.
//
// One input sequence holds the hand poses (HAND_TO_BASE or BASE_TO_HAND), the
// other the poses of the calibration object seen by the camera (CALIB_TO_CAM
// or CAM_TO_CALIB); their StreamInfo says which is which. Both need the same
// number of samples, sample k of one taken together with sample k of the
// other.
//
// With H_k = hand->base and C_k = calib->cam:
//  - EYE_IN_HAND (camera on the hand, calibration object fixed):
//    X = movingToHand() = cam->hand, Z = fixedToBase() = calib->base,
//    H_k * X * C_k = Z for every k.
//  - EYE_ON_BASE (calibration object on the hand, camera fixed):
//    X = movingToHand() = calib->hand, Z = fixedToBase() = cam->base,
//    H_k * X * C_k^-1 = Z for every k.
//
// Steps of a run:
//  1. Sample selection: a sample is kept when it moved by at least the
//     minimum relative angle (degrees) or translation for sample selection
//     since the last kept sample (0 and 0 keep every sample).
//  2. Motions between kept samples whose rotation is below the minimum
//     relative angle (degrees) carry no rotation axis; at least two
//     non-parallel such motions are needed, of the hand and of the camera
//     alike. Whatever the calibration, both turn by the same angle between
//     two samples: sequences whose successive motions disagree in angle by
//     more than a fifth of the hand's motion (medians) do not move together
//     (unrelated recordings, wrongly paired samples) and are a failure.
//     Noise turns motions about one axis (a hand that only turns about the
//     base's vertical) about others too: the second axis must stand out of
//     the noise. The rotation vectors of the motions between pairs of
//     samples, each weighted by its angle, must spread along their second
//     principal direction by at least 3 times the rotation noise of the
//     motions (from the median disagreement of their angles), on both sides;
//     otherwise X is left open about the first axis and the run fails with
//     the figures.
//  3. TSAI_LENZ: the linear Tsai-Lenz solution (with RANSAC, the best of
//     repeated solutions on 3 random samples, by the number of samples whose
//     Z agrees within the pose inlier threshold, then solved on those).
//     GLOBAL_MLSL: multi-level single linkage: local non-linear refinements
//     from the Tsai-Lenz solution and from random rotations, the lowest
//     minimum wins.
//  4. With non-linear refinement (always for GLOBAL_MLSL): least squares over
//     X and Z of the rotation and translation deviations of H_k X C_k from Z,
//     each weighted by the inverse of its own noise as the linear solution's
//     deviations show it, and measured at the end of the chain (the
//     calibration object's or the camera's frame) where they are smaller, so
//     that rotation noise does not turn into translation residuals through
//     the camera's distance. The cost does not depend on where the base is.
//     A solution whose rotation deviations are far beyond the data's noise
//     (the disagreement of the motion angles) is logged as a warning with the
//     figures.
//
// Outputs: the kept (inlier) samples of sequence 1, and the same samples of
// sequence 2 with the calibration applied, i.e. mapped into sequence 1's
// kind and direction (so that they match sequence 1 when the calibration is
// right).
//
// With resetMatrices the two matrices are the identity until a run succeeds;
// without it, a failed run leaves the previous result in place.
// Inputs are checked before anything is computed (inputError).

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Parameter.h>
#include <kestrava/data/TrackingSequence.h>

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Kestrava {

class HandEyeCalibrationAlgorithm : public Algorithm
{
public:
	/// How the calibration is solved.
	enum CalibrationMethod : int    // a fixed type: every int Python may pass is a value
	{
		TSAI_LENZ = 0,
		GLOBAL_MLSL = 1,
	};

	/// Direction of the transforms of an input stream.
	enum StreamInfo : int    // a fixed type: every int Python may pass is a value
	{
		CALIB_TO_CAM = 0,
		CAM_TO_CALIB = 1,
		HAND_TO_BASE = 2,
		BASE_TO_HAND = 3,
	};

	/// Where the camera is mounted.
	enum class CalibrationType : int
	{
		EYE_IN_HAND = 0,
		EYE_ON_BASE = 1,
	};

	/// The sequences must outlive the algorithm.
	HandEyeCalibrationAlgorithm(TrackingSequence& first, TrackingSequence& second);
	~HandEyeCalibrationAlgorithm() override;

	/// True when `data` holds exactly two (non-null) tracking sequences. When
	/// `algorithm` is not null and the data is compatible, a new algorithm on
	/// them is stored there (owned by the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	/// Why the inputs and settings cannot be calibrated, or empty when they can.
	std::string inputError() const;

	void compute() override;
	std::string name() const override { return "Hand-Eye Calibration"; }
	const char* logCategory() const override { return LogCategory::HandEyeCalibration; }

	/// X and Z of the last successful run (see above).
	const Eigen::Matrix4d& movingToHand() const { return m_movingToHand; }
	const Eigen::Matrix4d& fixedToBase() const { return m_fixedToBase; }

	Parameter<CalibrationType> p_calibrationType{"calibrationType", CalibrationType::EYE_IN_HAND, this};
	Parameter<StreamInfo> p_streamInfo1{"streamInfo1", HAND_TO_BASE, this};
	Parameter<StreamInfo> p_streamInfo2{"streamInfo2", CALIB_TO_CAM, this};
	Parameter<CalibrationMethod> p_method{"method", TSAI_LENZ, this};
	Parameter<bool> p_resetMatrices{"resetMatrices", true, this};
	/// Degrees.
	Parameter<double> p_minRelativeAngleSampleSelection{"minRelativeAngleSampleSelection", 0.0, this};
	Parameter<double> p_minRelativeTranslationSampleSelection{"minRelativeTranslationSampleSelection", 0.0, this};
	/// Degrees.
	Parameter<double> p_minRelativeAngle{"minRelativeAngle", 1.0, this};
	/// Distance (in the poses' unit) between a sample's Z and the solution's
	/// Z up to which the sample is a RANSAC inlier.
	Parameter<double> p_poseInlierThreshold{"poseInlierThreshold", 5.0, this};
	Parameter<bool> p_useRansac{"useRansac", false, this};
	Parameter<int> p_ransacIterations{"ransacIterations", 200, this};
	Parameter<bool> p_refineNonLinear{"refineNonLinear", true, this};

private:
	/// The two output sequences over the samples that were used.
	void addOutputs(const std::vector<size_t>& samples);

	TrackingSequence& m_first;
	TrackingSequence& m_second;
	Eigen::Matrix4d m_movingToHand = Eigen::Matrix4d::Identity();
	Eigen::Matrix4d m_fixedToBase = Eigen::Matrix4d::Identity();
};

}    // namespace Kestrava
