#include <kestrava/algorithms/tracking/HandEyeCalibrationAlgorithm.h>

#include <kestrava/core/Log.h>

#include <fmt/format.h>

#include <ceres/autodiff_cost_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <utility>

namespace Kestrava {

namespace {

using Pose = Eigen::Matrix4d;
using Poses = std::vector<Pose, Eigen::aligned_allocator<Pose>>;

const char* const kLogCategory = LogCategory::HandEyeCalibration;
constexpr double kPi = 3.14159265358979323846;
constexpr double kRadiansPerDegree = kPi / 180.0;
/// Random starts of the multi-start refinement.
constexpr int kGlobalStarts = 32;
/// Starts closer than this (radians of rotation) to a start already refined
/// with a lower cost are skipped: they fall into the same minimum.
constexpr double kCriticalDistance = 0.5;
/// Certainty RANSAC stops at.
constexpr double kRansacConfidence = 0.999;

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

bool isHand(int info)
{
	return info == HandEyeCalibrationAlgorithm::HAND_TO_BASE || info == HandEyeCalibrationAlgorithm::BASE_TO_HAND;
}

bool isRigid(const Pose& m)
{
	const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
	return m.allFinite() && (r.transpose() * r - Eigen::Matrix3d::Identity()).norm() < 1e-6 && r.determinant() > 0.0 &&
		   m.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1), 1e-12);
}

Eigen::Matrix3d projectToRotation(const Eigen::Matrix3d& m)
{
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
	d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0 ? -1.0 : 1.0;
	return svd.matrixU() * d * svd.matrixV().transpose();
}

/// The problem in the common form H_k * X * C_k = Z, over the kept samples.
struct Problem
{
	Poses hand;
	Poses camera;
	/// Scale that turns a rotation error into a length: the RMS distance
	/// between camera and calibration object.
	double lever = 1.0;

	size_t size() const { return hand.size(); }
};

/// The chordal mean of H_k X C_k over `samples`.
Pose fixedTransform(const Problem& p, const Pose& x, const std::vector<size_t>& samples)
{
	Eigen::Matrix3d rotationSum = Eigen::Matrix3d::Zero();
	Eigen::Vector3d translationSum = Eigen::Vector3d::Zero();
	for (size_t k : samples)
	{
		const Pose z = p.hand[k] * x * p.camera[k];
		rotationSum += z.topLeftCorner<3, 3>();
		translationSum += z.topRightCorner<3, 1>();
	}
	Pose z = Pose::Identity();
	z.topLeftCorner<3, 3>() = projectToRotation(rotationSum);
	z.topRightCorner<3, 1>() = translationSum / static_cast<double>(samples.size());
	return z;
}

/// Linear Tsai-Lenz solution for X on `samples` (at least 3).
std::optional<Pose> tsaiLenz(const Problem& p, const std::vector<size_t>& samples)
{
	// each matrix gets its own buffer: eigen2cv writes into the one it is given
	const auto rotationMat = [](const Pose& m) {
		cv::Mat out;
		cv::eigen2cv(Eigen::Matrix3d(m.topLeftCorner<3, 3>()), out);
		return out;
	};
	const auto translationMat = [](const Pose& m) {
		cv::Mat out;
		cv::eigen2cv(Eigen::Vector3d(m.topRightCorner<3, 1>()), out);
		return out;
	};
	std::vector<cv::Mat> rHand, tHand, rCamera, tCamera;
	for (size_t k : samples)
	{
		rHand.push_back(rotationMat(p.hand[k]));
		tHand.push_back(translationMat(p.hand[k]));
		rCamera.push_back(rotationMat(p.camera[k]));
		tCamera.push_back(translationMat(p.camera[k]));
	}
	cv::Mat rX, tX;
	cv::calibrateHandEye(rHand, tHand, rCamera, tCamera, rX, tX, cv::CALIB_HAND_EYE_TSAI);
	Eigen::Matrix3d r;
	Eigen::Vector3d t;
	cv::cv2eigen(rX, r);
	cv::cv2eigen(tX, t);
	Pose x = Pose::Identity();
	x.topLeftCorner<3, 3>() = projectToRotation(r);
	x.topRightCorner<3, 1>() = t;
	if (!x.allFinite())
		return std::nullopt;
	return x;
}

// Where the deviation of a sample from the model H X C = Z is measured.
/// A pose measured with noise in one frame shows that noise unchanged in the
/// same frame, but seen from the other end of the chain its rotation noise
/// swings the translation by the length of the chain (the camera's distance
/// to the calibration object): the residuals are taken where they are
/// smallest.
enum class ResidualFrame
{
	/// Z^-1 H X C, in the frame C maps from.
	Source,
	/// (H X)^-1 Z C^-1, in the frame C maps to.
	Target,
};

/// How the deviations of the samples are weighed: each part by the inverse
/// of its own noise, so that neither a lever nor the place of the base
/// decides how rotation is traded against translation.
struct Weighting
{
	ResidualFrame frame = ResidualFrame::Source;
	/// Per radian of rotation and per unit of translation.
	double rotation = 1.0;
	double translation = 1.0;
};

/// Deviation of one sample from H X C = Z: translation, then rotation (twice
/// the vector part of the quaternion: the rotation vector for small angles),
/// each weighted.
struct Deviation
{
	Eigen::Quaterniond handRotation, cameraRotation;
	Eigen::Vector3d handTranslation, cameraTranslation;
	Weighting weighting;

	template <typename T>
	bool operator()(const T* xq, const T* xt, const T* zq, const T* zt, T* residual) const
	{
		const Eigen::Map<const Eigen::Quaternion<T>> qx(xq);
		const Eigen::Map<const Eigen::Matrix<T, 3, 1>> tx(xt);
		const Eigen::Map<const Eigen::Quaternion<T>> qz(zq);
		const Eigen::Map<const Eigen::Matrix<T, 3, 1>> tz(zt);
		const Eigen::Quaternion<T> qh = handRotation.template cast<T>();
		const Eigen::Quaternion<T> qc = cameraRotation.template cast<T>();
		const Eigen::Matrix<T, 3, 1> th = handTranslation.template cast<T>();
		const Eigen::Matrix<T, 3, 1> tc = cameraTranslation.template cast<T>();
		Eigen::Quaternion<T> qError;
		Eigen::Matrix<T, 3, 1> tError;
		if (weighting.frame == ResidualFrame::Source)
		{
			// Z^-1 (H X C)
			const Eigen::Quaternion<T> q = qh * qx * qc;
			const Eigen::Matrix<T, 3, 1> t = qh * (qx * tc + tx) + th;
			qError = qz.conjugate() * q;
			tError = qz.conjugate() * (t - tz);
		}
		else
		{
			// (H X)^-1 (Z C^-1)
			const Eigen::Quaternion<T> qhx = qh * qx;
			const Eigen::Matrix<T, 3, 1> thx = qh * tx + th;
			const Eigen::Quaternion<T> qzc = qz * qc.conjugate();
			const Eigen::Matrix<T, 3, 1> tzc = tz - qzc * tc;
			qError = qhx.conjugate() * qzc;
			tError = qhx.conjugate() * (tzc - thx);
		}
		const T sign = qError.w() < T(0) ? T(-1) : T(1);
		for (int i = 0; i < 3; ++i)
		{
			residual[i] = T(weighting.translation) * tError[i];
			residual[3 + i] = sign * T(2.0 * weighting.rotation) * qError.vec()[i];
		}
		return true;
	}

	static Deviation of(const Problem& p, size_t k, const Weighting& weighting)
	{
		return Deviation{Eigen::Quaterniond(Eigen::Matrix3d(p.hand[k].topLeftCorner<3, 3>())),
						 Eigen::Quaterniond(Eigen::Matrix3d(p.camera[k].topLeftCorner<3, 3>())),
						 p.hand[k].topRightCorner<3, 1>(), p.camera[k].topRightCorner<3, 1>(), weighting};
	}

	/// The (weighted) deviation at X and Z.
	Eigen::Matrix<double, 6, 1> at(const Pose& x, const Pose& z) const
	{
		const Eigen::Quaterniond qx(Eigen::Matrix3d(x.topLeftCorner<3, 3>()));
		const Eigen::Quaterniond qz(Eigen::Matrix3d(z.topLeftCorner<3, 3>()));
		const Eigen::Vector3d tx = x.topRightCorner<3, 1>();
		const Eigen::Vector3d tz = z.topRightCorner<3, 1>();
		Eigen::Matrix<double, 6, 1> residual;
		(*this)(qx.coeffs().data(), tx.data(), qz.coeffs().data(), tz.data(), residual.data());
		return residual;
	}
};

/// Root mean square per component of the translation and rotation
/// deviations (unweighted) at X and Z in `frame`.
std::pair<double, double> deviationSpread(const Problem& p, const std::vector<size_t>& samples, const Pose& x,
										  const Pose& z, ResidualFrame frame)
{
	Weighting unit;
	unit.frame = frame;
	double translation = 0.0, rotation = 0.0;
	for (size_t k : samples)
	{
		const Eigen::Matrix<double, 6, 1> r = Deviation::of(p, k, unit).at(x, z);
		translation += r.head<3>().squaredNorm();
		rotation += r.tail<3>().squaredNorm();
	}
	const double count = 3.0 * static_cast<double>(samples.size());
	return {std::sqrt(translation / count), std::sqrt(rotation / count)};
}

/// The weighting for the noise the deviations show at a start (the linear
/// solution): the frame where rotation noise leaks least into translation,
/// and each part weighted by its own spread there.
Weighting noiseWeighting(const Problem& p, const std::vector<size_t>& samples, const Pose& x, const Pose& z)
{
	const auto source = deviationSpread(p, samples, x, z, ResidualFrame::Source);
	const auto target = deviationSpread(p, samples, x, z, ResidualFrame::Target);
	Weighting out;
	out.frame = target.first < source.first ? ResidualFrame::Target : ResidualFrame::Source;
	const auto& spread = out.frame == ResidualFrame::Target ? target : source;
	// exact data leaves no noise to measure: then the floors, at the
	// precision of doubles, keep the lever's ratio
	const double translationNoise = std::max(spread.first, 1e-12 * p.lever);
	const double rotationNoise = std::max(spread.second, 1e-12);
	out.translation = 1.0 / translationNoise;
	out.rotation = 1.0 / rotationNoise;
	return out;
}

/// The fixed lever's weighting, for starts without a linear solution: a
/// rotation weighs as the translation it causes at the calibration object.
Weighting leverWeighting(const Problem& p)
{
	Weighting out;
	out.rotation = p.lever;
	return out;
}

struct Solution
{
	Pose x = Pose::Identity();
	Pose z = Pose::Identity();
	double cost = std::numeric_limits<double>::infinity();
};

/// Least-squares refinement of X and Z from a start.
Solution refine(const Problem& p, const std::vector<size_t>& samples, const Weighting& weighting, const Pose& xStart,
				const Pose& zStart)
{
	Eigen::Quaterniond qx(Eigen::Matrix3d(xStart.topLeftCorner<3, 3>()));
	Eigen::Quaterniond qz(Eigen::Matrix3d(zStart.topLeftCorner<3, 3>()));
	Eigen::Vector3d tx = xStart.topRightCorner<3, 1>();
	Eigen::Vector3d tz = zStart.topRightCorner<3, 1>();

	ceres::Problem problem;
	for (size_t k : samples)
	{
		auto* cost =
			new ceres::AutoDiffCostFunction<Deviation, 6, 4, 3, 4, 3>(new Deviation(Deviation::of(p, k, weighting)));
		problem.AddResidualBlock(cost, nullptr, qx.coeffs().data(), tx.data(), qz.coeffs().data(), tz.data());
	}
	problem.SetManifold(qx.coeffs().data(), new ceres::EigenQuaternionManifold);
	problem.SetManifold(qz.coeffs().data(), new ceres::EigenQuaternionManifold);

	ceres::Solver::Options options;
	options.linear_solver_type = ceres::DENSE_QR;
	options.max_num_iterations = 100;
	options.function_tolerance = 1e-16;
	options.parameter_tolerance = 1e-16;
	options.gradient_tolerance = 1e-16;
	options.num_threads = 1;
	ceres::Solver::Summary summary;
	ceres::Solve(options, &problem, &summary);

	Solution out;
	out.x.topLeftCorner<3, 3>() = qx.normalized().toRotationMatrix();
	out.x.topRightCorner<3, 1>() = tx;
	out.z.topLeftCorner<3, 3>() = qz.normalized().toRotationMatrix();
	out.z.topRightCorner<3, 1>() = tz;
	out.cost = summary.IsSolutionUsable() ? summary.final_cost : std::numeric_limits<double>::infinity();
	if (!out.x.allFinite() || !out.z.allFinite())
		out.cost = std::numeric_limits<double>::infinity();
	return out;
}

/// For a given rotation of X: the translations of X and Z by linear least
/// squares, and Z's rotation as a chordal mean.
Solution completeFromRotation(const Problem& p, const std::vector<size_t>& samples, const Eigen::Matrix3d& rx)
{
	// R_H t_X - t_Z = -(R_H R_X t_C + t_H)
	const auto rows = static_cast<Eigen::Index>(3 * samples.size());
	Eigen::MatrixXd a(rows, 6);
	Eigen::VectorXd b(rows);
	for (size_t i = 0; i < samples.size(); ++i)
	{
		const size_t k = samples[i];
		const Eigen::Matrix3d rh = p.hand[k].topLeftCorner<3, 3>();
		const auto row = static_cast<Eigen::Index>(3 * i);
		a.block<3, 3>(row, 0) = rh;
		a.block<3, 3>(row, 3) = -Eigen::Matrix3d::Identity();
		b.segment<3>(row) = -(rh * rx * p.camera[k].topRightCorner<3, 1>() + p.hand[k].topRightCorner<3, 1>());
	}
	const Eigen::VectorXd t = a.colPivHouseholderQr().solve(b);
	Solution out;
	out.x.topLeftCorner<3, 3>() = rx;
	out.x.topRightCorner<3, 1>() = t.head<3>();
	out.z = fixedTransform(p, out.x, samples);
	return out;
}

double totalCost(const Problem& p, const std::vector<size_t>& samples, const Weighting& weighting, const Pose& x,
				 const Pose& z)
{
	double sum = 0.0;
	for (size_t k : samples)
		sum += Deviation::of(p, k, weighting).at(x, z).squaredNorm();
	return 0.5 * sum;
}

/// Multi-level single linkage: refinements from the linear solution and from
/// random rotations, skipping starts near a better one; the lowest wins.
Solution globalSolution(const Problem& p, const std::vector<size_t>& samples, const Weighting& weighting,
						const std::optional<Pose>& linear, const std::optional<Pose>& previous)
{
	std::mt19937 random(20240601u);
	std::normal_distribution<double> gauss;
	std::vector<Solution> starts;
	for (const std::optional<Pose>& given : {linear, previous})
		if (given)
			starts.push_back(completeFromRotation(p, samples, given->topLeftCorner<3, 3>()));
	for (int i = 0; i < kGlobalStarts; ++i)
	{
		Eigen::Quaterniond q(gauss(random), gauss(random), gauss(random), gauss(random));
		starts.push_back(completeFromRotation(p, samples, q.normalized().toRotationMatrix()));
	}
	for (Solution& s : starts)
		s.cost = totalCost(p, samples, weighting, s.x, s.z);
	std::stable_sort(starts.begin(), starts.end(), [](const Solution& a, const Solution& b) { return a.cost < b.cost; });

	Solution best;
	std::vector<Eigen::Matrix3d> refinedFrom;
	for (const Solution& s : starts)
	{
		const Eigen::Matrix3d r = s.x.topLeftCorner<3, 3>();
		const bool linked = std::any_of(refinedFrom.begin(), refinedFrom.end(), [&r](const Eigen::Matrix3d& other) {
			return angleOf(other.transpose() * r) < kCriticalDistance;
		});
		if (linked)
			continue;
		refinedFrom.push_back(r);
		const Solution refined = refine(p, samples, weighting, s.x, s.z);
		if (refined.cost < best.cost)
			best = refined;
	}
	return best;
}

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

/// Logs a warning with the figures when the solution's rotation deviations
/// lie far beyond the rotation noise of the data (`apart`, see motionAngles):
/// samples the model does not explain.
void reportResiduals(const Problem& p, const std::vector<size_t>& samples, const Pose& x, const Pose& z, double apart)
{
	// for agreeing data the RMS deviation of a sample is about twice the
	// median disagreement of the motion angles
	constexpr double kFarBeyond = 10.0;
	// (per component in deviationSpread)
	const auto source = deviationSpread(p, samples, x, z, ResidualFrame::Source);
	const auto target = deviationSpread(p, samples, x, z, ResidualFrame::Target);
	const double rotation = std::sqrt(3.0) * source.second;
	const double translation = std::sqrt(3.0) * std::min(source.first, target.first);
	// exact data: rounding on both sides
	constexpr double kNoiseFloor = 1e-9;
	if (rotation > kFarBeyond * std::max(apart, kNoiseFloor))
		KESTRAVA_LOG(Log::Warning, kLogCategory,
					 fmt::format("The hand-eye solution leaves deviations far beyond the noise of the data: {:.3g} degrees "
								 "and {:.3g} (translation) RMS per sample, where the motions of the two sequences "
								 "disagree by {:.3g} degrees (median)",
								 rotation / kRadiansPerDegree, translation, apart / kRadiansPerDegree));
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
	if (m_first.size() < 3)
		return "hand-eye calibration needs at least three samples, got " + std::to_string(m_first.size());
	for (const TrackingSequence* s : {&m_first, &m_second})
		for (int k = 0; k < s->size(); ++k)
			if (!isRigid(s->sample(k).pose))
				return "sample " + std::to_string(k) + " of tracking sequence " + (s == &m_first ? "1" : "2") +
					   " is not a finite rigid transform";
	for (double v : {p_minRelativeAngleSampleSelection.value(), p_minRelativeTranslationSampleSelection.value(),
					 p_minRelativeAngle.value()})
		if (!(v >= 0.0) || !std::isfinite(v))
			return "the minimum relative angles and translation must be finite and not negative";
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
		if (p_resetMatrices)
		{
			m_movingToHand = Pose::Identity();
			m_fixedToBase = Pose::Identity();
		}
		if (const std::string error = inputError(); !error.empty())
		{
			fail(InvalidInput, error);
			return;
		}
		const auto fail = [this](const std::string& why) { Algorithm::fail(Error, why); };

		// bring both streams to H = hand->base and C = calib->cam, then to the
		// common form H X C = Z
		const bool firstIsHand = isHand(p_streamInfo1.value());
		const TrackingSequence& handSequence = firstIsHand ? m_first : m_second;
		const TrackingSequence& cameraSequence = firstIsHand ? m_second : m_first;
		const StreamInfo handInfo = firstIsHand ? p_streamInfo1.value() : p_streamInfo2.value();
		const StreamInfo cameraInfo = firstIsHand ? p_streamInfo2.value() : p_streamInfo1.value();
		const bool eyeOnBase = p_calibrationType == CalibrationType::EYE_ON_BASE;
		Problem problem;
		double leverSum = 0.0;
		for (int k = 0; k < handSequence.size(); ++k)
		{
			const Pose& h = handSequence.sample(k).pose;
			const Pose& c = cameraSequence.sample(k).pose;
			problem.hand.push_back(handInfo == HAND_TO_BASE ? h : inverse(h));
			const Pose calibToCam = cameraInfo == CALIB_TO_CAM ? c : inverse(c);
			problem.camera.push_back(eyeOnBase ? inverse(calibToCam) : calibToCam);
			leverSum += calibToCam.topRightCorner<3, 1>().squaredNorm();
		}
		const double lever = std::sqrt(leverSum / static_cast<double>(handSequence.size()));
		problem.lever = lever > 0.0 ? lever : 1.0;

		const double minAngle = p_minRelativeAngle * kRadiansPerDegree;
		std::vector<size_t> samples = selectSamples(problem, p_minRelativeAngleSampleSelection * kRadiansPerDegree,
													p_minRelativeTranslationSampleSelection);
		if (samples.size() < 3)
			return fail("only " + std::to_string(samples.size()) + " samples remain after sample selection");
		const char* const sequenceOf[] = {firstIsHand ? "2" : "1", firstIsHand ? "1" : "2"};
		for (const bool hand : {true, false})
			if (!hasTwoAxes(hand ? problem.hand : problem.camera, hand, samples, minAngle))
				return fail(std::string("tracking sequence ") + sequenceOf[hand] + (hand ? " (the hand)" : " (the camera)") +
							" rotates about fewer than two axes by at least min_relative_angle");
		if (p_useRansac)
		{
			samples = ransacInliers(problem, samples, p_ransacIterations, p_poseInlierThreshold, minAngle);
			if (samples.size() < 3 || !hasTwoAxes(problem, samples, minAngle))
				return fail("RANSAC found no three samples that agree within pose_inlier_threshold");
		}

		// sequences that do not move together (unrelated recordings, or
		// samples paired wrongly) have no hand-eye transform
		const auto [apart, turned] = motionAngles(problem, samples);
		if (apart > kUnrelatedMotionShare * turned)
			return fail(fmt::format("the two sequences do not move together: between successive samples the hand and the "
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
				return fail(fmt::format(
					"tracking sequence {} {} rotates about fewer than two axes beyond the noise of the data: about a "
					"second axis its motions turn by {:.3g} degrees (RMS), less than {:g} times the {:.3g} degrees "
					"(RMS) by which the motions of the two sequences disagree, which leaves the hand-eye transform "
					"open about the first axis; turn the hand about a second axis between samples",
					sequenceOf[hand], hand ? "(the hand)" : "(the camera)", spread / kRadiansPerDegree, kResolvedAxis,
					noise / kRadiansPerDegree));
		}

		const std::optional<Pose> linear = tsaiLenz(problem, samples);
		// the refinements weigh each part of the deviations by the noise the
		// linear solution leaves
		const Weighting weighting = linear ? noiseWeighting(problem, samples, *linear, fixedTransform(problem, *linear, samples))
										   : leverWeighting(problem);
		Solution solution;
		if (p_method == GLOBAL_MLSL)
		{
			const std::optional<Pose> previous =
				p_resetMatrices ? std::nullopt : std::optional<Pose>(m_movingToHand);
			solution = globalSolution(problem, samples, weighting, linear, previous);
		}
		else if (linear)
		{
			solution.x = *linear;
			solution.z = fixedTransform(problem, *linear, samples);
			solution.cost = totalCost(problem, samples, weighting, solution.x, solution.z);
			if (p_refineNonLinear)
			{
				const Solution refined = refine(problem, samples, weighting, solution.x, solution.z);
				if (refined.cost <= solution.cost)
					solution = refined;
			}
		}
		if (!std::isfinite(solution.cost) || !solution.x.allFinite() || !solution.z.allFinite())
			return fail("no solution was found");
		reportResiduals(problem, samples, solution.x, solution.z, apart);

		m_movingToHand = solution.x;
		m_fixedToBase = solution.z;
		addOutputs(samples);
		setStatus(Success);
	}
	catch (...)
	{
		failOnException("Hand-eye calibration");
	}
}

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
			predicted = p_streamInfo1 == CALIB_TO_CAM ? calibToCam : inverse(calibToCam);
		}
		second->add(s2.timestamp, predicted);
	}
	addOutput(std::move(first));
	addOutput(std::move(second));
}

}    // namespace Kestrava
