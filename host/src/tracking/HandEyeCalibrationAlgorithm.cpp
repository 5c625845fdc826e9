// The algorithm around the hand-eye solver (HandEyeSolver.h): checks the
// inputs, brings both sequences to the common form H X C = Z, and maps the
// solution back into the sequences' own kinds and directions.

#include <kestrava/algorithms/tracking/HandEyeCalibrationAlgorithm.h>

#include "HandEyeSolver.h"

#include <Eigen/LU>

#include <cmath>
#include <memory>
#include <string>
#include <utility>

namespace Kestrava {

namespace {

using HandEye::inverse;
using HandEye::kRadiansPerDegree;
using HandEye::Pose;

// inputError requires exactly one of the two stream infos to satisfy this, so the other one is
// always a camera direction.
bool isHand(int info)
{
	return info == HandEyeCalibrationAlgorithm::HAND_TO_BASE || info == HandEyeCalibrationAlgorithm::BASE_TO_HAND;
}

// The rotation block must be orthonormal to within 1e-6 (Frobenius norm of RᵀR − I), and its
// positive determinant rules out reflections. The bottom row must match 0 0 0 1.
bool isRigid(const Pose& m)
{
	const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
	return m.allFinite() && (r.transpose() * r - Eigen::Matrix3d::Identity()).norm() < 1e-6 && r.determinant() > 0.0 &&
		   m.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1), 1e-12);
}

/// Both sequences brought to H = hand->base and C = calib->cam, then to the
/// common form H X C = Z.
HandEye::Problem commonForm(const HandEyeCalibrationAlgorithm& a, const TrackingSequence& first,
							const TrackingSequence& second)
{
	using A = HandEyeCalibrationAlgorithm;
	// Only stream info 1 is tested; inputError has already made sure that stream 2 is of the other
	// kind.
	const bool firstIsHand = isHand(a.p_streamInfo1.value());
	const TrackingSequence& handSequence = firstIsHand ? first : second;
	const TrackingSequence& cameraSequence = firstIsHand ? second : first;
	const A::StreamInfo handInfo = firstIsHand ? a.p_streamInfo1.value() : a.p_streamInfo2.value();
	const A::StreamInfo cameraInfo = firstIsHand ? a.p_streamInfo2.value() : a.p_streamInfo1.value();
	const bool eyeOnBase = a.p_calibrationType == A::CalibrationType::EYE_ON_BASE;
	HandEye::Problem problem;
	double leverSum = 0.0;
	// The loop runs over the hand sequence's length; inputError has made sure both sequences have
	// the same length.
	for (int k = 0; k < handSequence.size(); ++k)
	{
		const Pose& h = handSequence.sample(k).pose;
		const Pose& c = cameraSequence.sample(k).pose;
		problem.hand.push_back(handInfo == A::HAND_TO_BASE ? h : inverse(h));
		const Pose calibToCam = cameraInfo == A::CALIB_TO_CAM ? c : inverse(c);
		// For eye-on-base, the camera entries become cam->calib, so the same form H X C = Z holds
		// for both calibration types.
		problem.camera.push_back(eyeOnBase ? inverse(calibToCam) : calibToCam);
		// The lever is the root mean square translation of the calib->cam poses, taken before the
		// eye-on-base inversion. For example, translation lengths 0.3 and 0.4 give sqrt((0.09 +
		// 0.16) / 2) ≈ 0.354.
		leverSum += calibToCam.topRightCorner<3, 1>().squaredNorm();
	}
	const double lever = std::sqrt(leverSum / static_cast<double>(handSequence.size()));
	// When every translation is zero, the lever falls back to 1, so the problem never carries a
	// zero lever.
	problem.lever = lever > 0.0 ? lever : 1.0;
	return problem;
}

/// The solver's settings from the algorithm's; `previous` is the last
/// result, a start of the global method unless the matrices are reset.
HandEye::Settings settingsOf(const HandEyeCalibrationAlgorithm& a, const Pose& previous)
{
	const bool firstIsHand = isHand(a.p_streamInfo1.value());
	HandEye::Settings settings;
	// The angle settings are given in degrees and turned into radians here; the translation
	// setting is passed unchanged.
	settings.minAngleSelection = a.p_minRelativeAngleSampleSelection * kRadiansPerDegree;
	settings.minTranslationSelection = a.p_minRelativeTranslationSampleSelection;
	settings.minAngle = a.p_minRelativeAngle * kRadiansPerDegree;
	settings.useRansac = a.p_useRansac;
	settings.ransacIterations = a.p_ransacIterations;
	settings.inlierThreshold = a.p_poseInlierThreshold;
	settings.global = a.p_method == HandEyeCalibrationAlgorithm::GLOBAL_MLSL;
	settings.refineNonLinear = a.p_refineNonLinear;
	// With a reset, previous is left out; compute has also set m_movingToHand to identity
	// beforehand.
	if (!a.p_resetMatrices)
		settings.previous = previous;
	// Solver messages name each sequence by its input position and its role.
	settings.handName = std::string("tracking sequence ") + (firstIsHand ? "1" : "2") + " (the hand)";
	settings.cameraName = std::string("tracking sequence ") + (firstIsHand ? "2" : "1") + " (the camera)";
	return settings;
}

}    // namespace

HandEyeCalibrationAlgorithm::HandEyeCalibrationAlgorithm(TrackingSequence& first, TrackingSequence& second)
	: m_first(first)
	, m_second(second)
{
}

HandEyeCalibrationAlgorithm::~HandEyeCalibrationAlgorithm() = default;

bool HandEyeCalibrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 2)
		return false;
	auto* first = dynamic_cast<TrackingSequence*>(data[0]);
	auto* second = dynamic_cast<TrackingSequence*>(data[1]);
	if (!first || !second)
		return false;
	if (algorithm)
		*algorithm = new HandEyeCalibrationAlgorithm(*first, *second);
	return true;
}

std::string HandEyeCalibrationAlgorithm::inputError() const
{
	const int info1 = p_streamInfo1.value(), info2 = p_streamInfo2.value();
	// Only the values from CALIB_TO_CAM through BASE_TO_HAND count as known directions.
	if (info1 < CALIB_TO_CAM || info1 > BASE_TO_HAND || info2 < CALIB_TO_CAM || info2 > BASE_TO_HAND)
		return "unknown sequence direction";
	if (isHand(info1) == isHand(info2))
		return "one sequence must hold hand poses (HAND_TO_BASE or BASE_TO_HAND) and the other calibration object "
			   "poses (CALIB_TO_CAM or CAM_TO_CALIB)";
	const int type = static_cast<int>(p_calibrationType.value());
	if (type != 0 && type != 1)
		return "unknown calibration type";
	if (p_method != TSAI_LENZ && p_method != GLOBAL_MLSL)
		return "unknown calibration method";
	if (m_first.size() != m_second.size())
		return "the two tracking sequences must have the same number of samples (" + std::to_string(m_first.size()) +
			   " and " + std::to_string(m_second.size()) + ")";
	// Checked after the equal-size test, so the count applies to both sequences.
	if (m_first.size() < 3)
		return "hand-eye calibration needs at least three samples, got " + std::to_string(m_first.size());
	for (const TrackingSequence* s : {&m_first, &m_second})
		for (int k = 0; k < s->size(); ++k)
			if (!isRigid(s->sample(k).pose))
				return "sample " + std::to_string(k) + " of tracking sequence " + (s == &m_first ? "1" : "2") +
					   " is not a finite rigid transform";
	// The negated comparison rejects NaN; zero is allowed.
	for (double v : {p_minRelativeAngleSampleSelection.value(), p_minRelativeTranslationSampleSelection.value(),
					 p_minRelativeAngle.value()})
		if (!(v >= 0.0) || !std::isfinite(v))
			return "the minimum relative angles and translation must be finite and not negative";
	// The RANSAC threshold and iteration count are checked only when RANSAC is on.
	if (p_useRansac && (!(p_poseInlierThreshold > 0.0) || !std::isfinite(p_poseInlierThreshold.value())))
		return "pose_inlier_threshold must be positive and finite";
	if (p_useRansac && p_ransacIterations < 1)
		return "ransac_iterations must be at least 1";
	return {};
}

void HandEyeCalibrationAlgorithm::compute()
{
	try
	{
		// The reset happens before validation, so a run with invalid input still clears the old
		// matrices.
		if (p_resetMatrices)
		{
			m_movingToHand = Pose::Identity();
			m_fixedToBase = Pose::Identity();
		}
		// Checks run in a fixed order and only the first failure is reported; an empty text means
		// the input is valid.
		if (const std::string error = inputError(); !error.empty())
		{
			fail(InvalidInput, error);
			return;
		}
		const HandEye::Result solution = HandEye::solve(commonForm(*this, m_first, m_second), settingsOf(*this, m_movingToHand));
		if (!solution.failure.empty())
		{
			fail(Error, solution.failure);
			return;
		}
		// The matrices change only on success; a failed solve keeps the previous ones.
		m_movingToHand = solution.x;
		m_fixedToBase = solution.z;
		// This must follow the assignments, because addOutputs reads m_movingToHand and
		// m_fixedToBase.
		addOutputs(solution.samples);
		setStatus(Success);
	}
	catch (...)
	{
		failOnException("Hand-eye calibration");
	}
}

// Only the samples the solver lists are kept. The first output copies sequence 1's poses. The
// second holds poses of sequence 1's kind and direction, computed from sequence 2 through X and Z.
void HandEyeCalibrationAlgorithm::addOutputs(const std::vector<size_t>& samples)
{
	const bool firstIsHand = isHand(p_streamInfo1.value());
	const bool eyeOnBase = p_calibrationType == CalibrationType::EYE_ON_BASE;
	const Pose& x = m_movingToHand;
	const Pose& z = m_fixedToBase;
	auto first = std::make_unique<TrackingSequence>(m_first.name());
	auto second = std::make_unique<TrackingSequence>(m_second.name());
	for (size_t k : samples)
	{
		const TrackingSequence::Sample& s1 = m_first.sample(static_cast<int>(k));
		const TrackingSequence::Sample& s2 = m_second.sample(static_cast<int>(k));
		first->add(s1.timestamp, s1.pose);
		Pose predicted;
		if (firstIsHand)
		{
			// sequence 2 is the camera stream: H = Z C^-1 X^-1 in the common form
			const Pose calibToCam = p_streamInfo2 == CALIB_TO_CAM ? s2.pose : inverse(s2.pose);
			// This is the same eye-on-base inversion as in commonForm, so c is in the form the
			// solver saw.
			const Pose c = eyeOnBase ? inverse(calibToCam) : calibToCam;
			const Pose handToBase = z * inverse(c) * inverse(x);
			predicted = p_streamInfo1 == HAND_TO_BASE ? handToBase : inverse(handToBase);
		}
		else
		{
			// sequence 2 is the hand stream: C = X^-1 H^-1 Z in the common form
			const Pose handToBase = p_streamInfo2 == HAND_TO_BASE ? s2.pose : inverse(s2.pose);
			const Pose c = inverse(x) * inverse(handToBase) * z;
			const Pose calibToCam = eyeOnBase ? inverse(c) : c;
			// The prediction is returned in sequence 1's direction, so it can be set beside the
			// first output's poses.
			predicted = p_streamInfo1 == CALIB_TO_CAM ? calibToCam : inverse(calibToCam);
		}
		// The timestamp comes from sequence 2 even though the pose is of sequence 1's kind.
		second->add(s2.timestamp, predicted);
	}
	addOutput(std::move(first));
	addOutput(std::move(second));
}

}    // namespace Kestrava
