// The hand-eye solver: which samples the solution rests on (selection,
// RANSAC) and whether their motions determine X (two axes of rotation beyond
// the noise, the two sequences moving together), then the estimates of
// HandEyeRefinement.h.

#include "HandEyeSolver.h"

#include "HandEyeRefinement.h"

#include <fmt/format.h>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace Kestrava {
namespace HandEye {

namespace {

/// Certainty RANSAC stops at.
constexpr double kRansacConfidence = 0.999;

/// Samples that moved enough since the last kept one.
std::vector<size_t> selectSamples(const Problem& p, double minAngle, double minTranslation)
{
	std::vector<size_t> kept{0};
	for (size_t k = 1; k < p.size(); ++k)
	{
		const Pose motion = inverse(p.hand[kept.back()]) * p.hand[k];
		const bool turned = angleOf(motion.topLeftCorner<3, 3>()) >= minAngle;
		const bool moved = motion.topRightCorner<3, 1>().norm() >= minTranslation;
		if (turned || moved)
			kept.push_back(k);
	}
	return kept;
}

/// The motion between samples i and j of one side of H X C = Z, in the form
/// whose rotation the other side's motion between the same samples repeats
/// (H_i^-1 H_j for the hand, C_i C_j^-1 for the camera).
Eigen::Matrix3d motionRotation(const Poses& poses, bool hand, size_t i, size_t j)
{
	const Eigen::Matrix3d ri = poses[i].topLeftCorner<3, 3>();
	const Eigen::Matrix3d rj = poses[j].topLeftCorner<3, 3>();
	return hand ? Eigen::Matrix3d(ri.transpose() * rj) : Eigen::Matrix3d(ri * rj.transpose());
}

/// Whether the motions of one side between the samples include two rotations
/// of at least `minAngle` about non-parallel axes (else X's rotation is open).
bool hasTwoAxes(const Poses& poses, bool hand, const std::vector<size_t>& samples, double minAngle)
{
	std::vector<Eigen::Vector3d> axes;
	for (size_t i = 0; i < samples.size(); ++i)
		for (size_t j = i + 1; j < samples.size(); ++j)
		{
			const Eigen::AngleAxisd motion(motionRotation(poses, hand, samples[i], samples[j]));
			if (motion.angle() < minAngle || motion.angle() <= 0.0)
				continue;
			for (const Eigen::Vector3d& a : axes)
				if (a.cross(motion.axis()).norm() > 1e-3)
					return true;
			axes.push_back(motion.axis());
		}
	return false;
}

bool hasTwoAxes(const Problem& p, const std::vector<size_t>& samples, double minAngle)
{
	return hasTwoAxes(p.hand, true, samples, minAngle) && hasTwoAxes(p.camera, false, samples, minAngle);
}

double median(std::vector<double> values)
{
	const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
	std::nth_element(values.begin(), middle, values.end());
	return *middle;
}

using SamplePairs = std::vector<std::pair<size_t, size_t>>;

/// The pairs of samples at most `maxApart` places apart in `samples`, and
/// no more than about kMaxPairs pairs in all.
SamplePairs samplePairs(const std::vector<size_t>& samples, size_t maxApart)
{
	constexpr size_t kMaxPairs = 20000;
	const size_t n = samples.size();
	const size_t apart = std::max<size_t>(1, std::min({maxApart, n - 1, kMaxPairs / n}));
	SamplePairs pairs;
	for (size_t d = 1; d <= apart; ++d)
		for (size_t i = 0; i + d < n; ++i)
			pairs.emplace_back(samples[i], samples[i + d]);
	return pairs;
}

/// The rotation vector (axis times angle) of a motion.
Eigen::Vector3d rotationVector(const Eigen::Matrix3d& r)
{
	const Eigen::AngleAxisd motion(r);
	return motion.angle() * motion.axis();
}

/// How far one side's motions turn about a second axis: the rotation vectors
/// of the motions between `pairs`, their spread (RMS, radians) along the
/// second principal direction of their scatter. Each motion weighs by its
/// angle, so small motions, whose axes noise swings most, count least.
/// Motions about one axis leave nothing there but their noise.
double secondAxisSpread(const Poses& poses, bool hand, const SamplePairs& pairs)
{
	Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
	for (const auto& [i, j] : pairs)
	{
		const Eigen::Vector3d v = rotationVector(motionRotation(poses, hand, i, j));
		scatter += v * v.transpose();
	}
	scatter /= static_cast<double>(pairs.size());
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> principal(scatter, Eigen::EigenvaluesOnly);
	return std::sqrt(std::max(principal.eigenvalues()(1), 0.0));
}

/// The rotation noise of the motions (RMS per component, radians): whatever
/// X and Z are, the hand and the camera turn by the same angle between two
/// samples, so the differences of these angles are noise alone. From their
/// median over `pairs` of nearby samples: a sample that does not fit (or
/// a camera that slipped on the hand) then spoils few of them.
double motionNoise(const Problem& p, const SamplePairs& pairs)
{
	// the median of |x| for a normal x of unit spread
	constexpr double kMedianOfAbsoluteNormal = 0.6745;
	std::vector<double> apart;
	apart.reserve(pairs.size());
	for (const auto& [i, j] : pairs)
		apart.push_back(std::abs(angleOf(motionRotation(p.hand, true, i, j)) -
								 angleOf(motionRotation(p.camera, false, i, j))));
	return median(std::move(apart)) / kMedianOfAbsoluteNormal;
}

/// How many times the noise a second axis must stand out by to count: noise
/// alone reaches about once the noise there.
constexpr double kResolvedAxis = 3.0;

/// Whatever X and Z are, the hand and the camera turn by the same angle
/// between two samples: how far apart these angles are (median, radians) is
/// the rotation noise of the data, and beside it the median angle of the hand
/// motions. Over the motions between successive samples.
std::pair<double, double> motionAngles(const Problem& p, const std::vector<size_t>& samples)
{
	std::vector<double> apart, turned;
	for (size_t i = 0; i + 1 < samples.size(); ++i)
	{
		const double hand = angleOf(motionRotation(p.hand, true, samples[i], samples[i + 1]));
		const double camera = angleOf(motionRotation(p.camera, false, samples[i], samples[i + 1]));
		apart.push_back(std::abs(hand - camera));
		turned.push_back(hand);
	}
	return {median(apart), median(turned)};
}

/// The share of a motion's angle by which the two sides may disagree before
/// they count as unrelated: far beyond any sensor's noise for motions above
/// min_relative_angle.
constexpr double kUnrelatedMotionShare = 0.2;

std::vector<size_t> inliersOf(const Problem& p, const std::vector<size_t>& samples, const Pose& x, const Pose& z,
							  double threshold)
{
	std::vector<size_t> out;
	for (size_t k : samples)
		if (((p.hand[k] * x * p.camera[k]).topRightCorner<3, 1>() - z.topRightCorner<3, 1>()).norm() <= threshold)
			out.push_back(k);
	return out;
}

/// The largest set of samples that agree on Z, from solutions on random
/// triples whose motions are usable.
std::vector<size_t> ransacInliers(const Problem& p, const std::vector<size_t>& samples, int iterations, double threshold,
								  double minAngle)
{
	std::mt19937 random(20240602u);
	std::uniform_int_distribution<size_t> pick(0, samples.size() - 1);
	std::vector<size_t> best;
	// enough draws for a triple of inliers with 99.9 % certainty at the best
	// inlier ratio so far, at most `iterations`
	double needed = iterations;
	for (int i = 0; i < iterations && i < needed; ++i)
	{
		std::vector<size_t> triple{samples[pick(random)], samples[pick(random)], samples[pick(random)]};
		std::sort(triple.begin(), triple.end());
		if (std::unique(triple.begin(), triple.end()) != triple.end() || !hasTwoAxes(p, triple, minAngle))
			continue;
		const std::optional<Pose> x = tsaiLenz(p, triple);
		if (!x)
			continue;
		std::vector<size_t> inliers = inliersOf(p, samples, *x, fixedTransform(p, *x, triple), threshold);
		if (inliers.size() > best.size())
		{
			best = std::move(inliers);
			const double ratio = static_cast<double>(best.size()) / static_cast<double>(samples.size());
			const double allInliers = ratio * ratio * ratio;
			needed = allInliers >= 1.0 ? 0.0 : std::log(1.0 - kRansacConfidence) / std::log(1.0 - allInliers);
		}
	}
	return best;
}

}    // namespace

Pose inverse(const Pose& m)
{
	Pose out = Pose::Identity();
	out.topLeftCorner<3, 3>() = m.topLeftCorner<3, 3>().transpose();
	out.topRightCorner<3, 1>() = -out.topLeftCorner<3, 3>() * m.topRightCorner<3, 1>();
	return out;
}

double angleOf(const Eigen::Matrix3d& r)
{
	// through the quaternion, exact for small angles (acos of the trace is not)
	return Eigen::AngleAxisd(r).angle();
}

Result solve(const Problem& problem, const Settings& settings)
{
	Result result;
	const auto failure = [&result](std::string why) {
		result.failure = std::move(why);
		return result;
	};
	const double minAngle = settings.minAngle;
	std::vector<size_t> samples = selectSamples(problem, settings.minAngleSelection, settings.minTranslationSelection);
	if (samples.size() < 3)
		return failure("only " + std::to_string(samples.size()) + " samples remain after sample selection");
	for (const bool hand : {true, false})
		if (!hasTwoAxes(hand ? problem.hand : problem.camera, hand, samples, minAngle))
			return failure((hand ? settings.handName : settings.cameraName) +
						   " rotates about fewer than two axes by at least min_relative_angle");
	if (settings.useRansac)
	{
		samples = ransacInliers(problem, samples, settings.ransacIterations, settings.inlierThreshold, minAngle);
		if (samples.size() < 3 || !hasTwoAxes(problem, samples, minAngle))
			return failure("RANSAC found no three samples that agree within pose_inlier_threshold");
	}

	// sequences that do not move together (unrelated recordings, or
	// samples paired wrongly) have no hand-eye transform
	const auto [apart, turned] = motionAngles(problem, samples);
	if (apart > kUnrelatedMotionShare * turned)
		return failure(fmt::format("the two sequences do not move together: between successive samples the hand and the "
								   "camera turn by angles {:.3g} degrees apart (median), for hand motions of {:.3g} "
								   "degrees (median)",
								   apart / kRadiansPerDegree, turned / kRadiansPerDegree));

	// with noise, motions about one axis still show a second one that
	// passes hasTwoAxes: the noise turns them; it must stand out of it
	const double noise = motionNoise(problem, samplePairs(samples, 3));
	const SamplePairs pairs = samplePairs(samples, samples.size());
	for (const bool hand : {true, false})
	{
		const double spread = secondAxisSpread(hand ? problem.hand : problem.camera, hand, pairs);
		if (spread < kResolvedAxis * noise)
			return failure(fmt::format(
				"{} rotates about fewer than two axes beyond the noise of the data: about a "
				"second axis its motions turn by {:.3g} degrees (RMS), less than {:g} times the {:.3g} degrees "
				"(RMS) by which the motions of the two sequences disagree, which leaves the hand-eye transform "
				"open about the first axis; turn the hand about a second axis between samples",
				hand ? settings.handName : settings.cameraName, spread / kRadiansPerDegree, kResolvedAxis,
				noise / kRadiansPerDegree));
	}

	const Solution solution =
		solveOnSamples(problem, samples, settings.global, settings.refineNonLinear, settings.previous);
	if (!std::isfinite(solution.cost) || !solution.x.allFinite() || !solution.z.allFinite())
		return failure("no solution was found");
	reportResiduals(problem, samples, solution.x, solution.z, apart);
	result.x = solution.x;
	result.z = solution.z;
	result.samples = std::move(samples);
	return result;
}

}    // namespace HandEye
}    // namespace Kestrava
