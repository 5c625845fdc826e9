#include "HandEyeRefinement.h"

#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Log.h>

#include <fmt/format.h>

#include <ceres/autodiff_cost_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace Kestrava {
namespace HandEye {

namespace {

/// Random starts of the multi-start refinement.
constexpr int kGlobalStarts = 32;
/// Starts closer than this (radians of rotation) to a start already refined
/// with a lower cost are skipped: they fall into the same minimum.
constexpr double kCriticalDistance = 0.5;

Eigen::Matrix3d projectToRotation(const Eigen::Matrix3d& m)
{
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
	d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0 ? -1.0 : 1.0;
	return svd.matrixU() * d * svd.matrixV().transpose();
}

}    // namespace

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

namespace {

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

}    // namespace

Solution solveOnSamples(const Problem& p, const std::vector<size_t>& samples, bool global, bool refineNonLinear,
						const std::optional<Pose>& previous)
{
	const std::optional<Pose> linear = tsaiLenz(p, samples);
	// the refinements weigh each part of the deviations by the noise the
	// linear solution leaves
	const Weighting weighting = linear ? noiseWeighting(p, samples, *linear, fixedTransform(p, *linear, samples))
									   : leverWeighting(p);
	Solution solution;
	if (global)
		solution = globalSolution(p, samples, weighting, linear, previous);
	else if (linear)
	{
		solution.x = *linear;
		solution.z = fixedTransform(p, *linear, samples);
		solution.cost = totalCost(p, samples, weighting, solution.x, solution.z);
		if (refineNonLinear)
		{
			const Solution refined = refine(p, samples, weighting, solution.x, solution.z);
			if (refined.cost <= solution.cost)
				solution = refined;
		}
	}
	return solution;
}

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
		KESTRAVA_LOG(Log::Warning, LogCategory::HandEyeCalibration,
					 fmt::format("The hand-eye solution leaves deviations far beyond the noise of the data: {:.3g} degrees "
								 "and {:.3g} (translation) RMS per sample, where the motions of the two sequences "
								 "disagree by {:.3g} degrees (median)",
								 rotation / kRadiansPerDegree, translation, apart / kRadiansPerDegree));
}

}    // namespace HandEye
}    // namespace Kestrava
