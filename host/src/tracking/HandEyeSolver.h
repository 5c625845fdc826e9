#pragma once
// The hand-eye problem in its common form H_k * X * C_k = Z and its solution:
// the steps of HandEyeCalibrationAlgorithm.h from sample selection on. The
// algorithm brings its input sequences to this form and hands the solution
// back in theirs.

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <optional>
#include <string>
#include <vector>

namespace Kestrava {
namespace HandEye {

constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

using Pose = Eigen::Matrix4d;
using Poses = std::vector<Pose, Eigen::aligned_allocator<Pose>>;

/// The problem in the common form H_k * X * C_k = Z.
struct Problem
{
	Poses hand;
	Poses camera;
	/// Scale that turns a rotation error into a length: the RMS distance
	/// between camera and calibration object.
	double lever = 1.0;

	size_t size() const { return hand.size(); }
};

struct Settings
{
	/// Sample selection (step 1): radians, and the unit of the poses.
	double minAngleSelection = 0.0;
	double minTranslationSelection = 0.0;
	/// The least rotation of a motion that shows its axis (step 2), radians.
	double minAngle = 0.0;
	bool useRansac = false;
	int ransacIterations = 0;
	double inlierThreshold = 0.0;
	/// Multi-level single linkage instead of the Tsai-Lenz solution.
	bool global = false;
	bool refineNonLinear = true;
	/// A start of the global method besides the linear solution.
	std::optional<Pose> previous;
	/// How failures name the sequences of the hand and of the camera
	/// ("tracking sequence 1 (the hand)").
	std::string handName;
	std::string cameraName;
};

struct Result
{
	/// Why there is no solution; empty when there is one.
	std::string failure;
	Pose x = Pose::Identity();
	Pose z = Pose::Identity();
	/// The samples the solution rests on (those kept by the selection and by
	/// RANSAC), in order.
	std::vector<size_t> samples;
};

/// Solves `problem` as `settings` say; warnings go to the log.
Result solve(const Problem& problem, const Settings& settings);

/// The inverse of a rigid transform.
Pose inverse(const Pose& m);
/// The rotation angle of `r` (radians).
double angleOf(const Eigen::Matrix3d& r);

}    // namespace HandEye
}    // namespace Kestrava
