// The iterative closest point loop: pairs found by nearest neighbours, on a
// surface or by projection, filtered, and the step that moves them onto each
// other, until the steps settle.

#include "AlignmentDetail.h"

#include "backends/Open3DBackend.h"

#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/algorithms/parallel/Scratch.h>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

namespace Kestrava {
namespace AlignmentDetail {

namespace {

constexpr double kPi = 3.14159265358979323846;
/// Updates smaller than this (radians, and relative to the scene's radius)
/// are at the precision of doubles.
constexpr double kToleranceFloor = 1e-13;

/// Sums of one linearised step: J^T W J and J^T W r over the pairs.
struct NormalEquations
{
	Eigen::Matrix<double, 6, 6> jtj = Eigen::Matrix<double, 6, 6>::Zero();
	Eigen::Matrix<double, 6, 1> jtr = Eigen::Matrix<double, 6, 1>::Zero();

	void add(const Eigen::Matrix<double, 3, 6>& j, const Eigen::Matrix3d& w, const Eigen::Vector3d& r)
	{
		jtj.noalias() += j.transpose() * w * j;
		jtr.noalias() += j.transpose() * w * r;
	}
	void add(const Eigen::Matrix<double, 1, 6>& j, double r)
	{
		jtj.noalias() += j.transpose() * j;
		jtr.noalias() += j.transpose() * r;
	}
};

/// The rigid transform of a step x = (rotation vector, translation).
Eigen::Matrix4d stepTransform(const Eigen::Matrix<double, 6, 1>& x)
{
	Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
	const double angle = x.head<3>().norm();
	if (angle > 0.0)
		t.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, x.head<3>() / angle).toRotationMatrix();
	t.topRightCorner<3, 1>() = x.tail<3>();
	return t;
}

/// Cross-product matrix: skew(a) * b = a x b.
Eigen::Matrix3d skew(const Eigen::Vector3d& a)
{
	Eigen::Matrix3d m;
	m << 0.0, -a.z(), a.y(), a.z(), 0.0, -a.x(), -a.y(), a.x(), 0.0;
	return m;
}

/// One Gauss-Newton step of the point-to-plane or generalized ICP cost about
/// the current placement, for small rotations: s' = s + w x s + t.
Eigen::Matrix4d linearisedStep(Estimation estimation, const Cloud& moved, const Cloud& target,
							   const std::vector<Eigen::Vector2i>& pairs)
{
	// sums over fixed ranges, added in their order: the step does not depend on
	// how many cores computed it
	const std::vector<NormalEquations> rangeSums =
		Parallel::mapRanges<NormalEquations>(pairs.size(), kParallelBlock, [&](size_t begin, size_t end) {
		NormalEquations sums;
		for (size_t k = begin; k < end; ++k)
		{
			const size_t si = static_cast<size_t>(pairs[k](0));
			const size_t ti = static_cast<size_t>(pairs[k](1));
			const Eigen::Vector3d& s = moved.points[si];
			const Eigen::Vector3d& t = target.points[ti];
			if (estimation == Estimation::PointToPlane)
			{
				const Eigen::Vector3d& n = target.normals[ti];
				Eigen::Matrix<double, 1, 6> j;
				j << s.cross(n).transpose(), n.transpose();
				sums.add(j, (s - t).dot(n));
			}
			else
			{
				const Eigen::Matrix3d w = (target.covariances[ti] + moved.covariances[si]).inverse();
				Eigen::Matrix<double, 3, 6> j;
				j << -skew(s), Eigen::Matrix3d::Identity();
				sums.add(j, w, s - t);
			}
		}
		return sums;
	});
	NormalEquations total;
	for (const NormalEquations& sums : rangeSums)
	{
		total.jtj += sums.jtj;
		total.jtr += sums.jtr;
	}
	const Eigen::Matrix<double, 6, 1> x = total.jtj.ldlt().solve(-total.jtr);
	return stepTransform(x);
}

/// Sums over point pairs for the rigid fit, about reference points near
/// the data (the first pair), so that the covariance loses nothing to
/// cancellation far from the origin.
struct PairSums
{
	Eigen::Vector3d source = Eigen::Vector3d::Zero(), target = Eigen::Vector3d::Zero();
	Eigen::Matrix3d cross = Eigen::Matrix3d::Zero();    // sum of target * source^T
};

/// The rotation and translation that move the paired source points onto
/// the target in the least-squares sense (Umeyama's method without scale,
/// on the sums over the pairs: no copy of the paired points per iteration).
Eigen::Matrix4d rigidStep(const Cloud& moved, const Cloud& target, const std::vector<Eigen::Vector2i>& pairs)
{
	const Eigen::Vector3d sourceReference = moved.points[static_cast<size_t>(pairs.front()(0))];
	const Eigen::Vector3d targetReference = target.points[static_cast<size_t>(pairs.front()(1))];
	// fixed ranges added in their order: the step does not depend on how
	// many cores computed it
	const std::vector<PairSums> rangeSums = Parallel::mapRanges<PairSums>(pairs.size(), kParallelBlock, [&](size_t begin, size_t end) {
		PairSums sums;
		for (size_t k = begin; k < end; ++k)
		{
			const Eigen::Vector3d s = moved.points[static_cast<size_t>(pairs[k](0))] - sourceReference;
			const Eigen::Vector3d t = target.points[static_cast<size_t>(pairs[k](1))] - targetReference;
			sums.source += s;
			sums.target += t;
			sums.cross.noalias() += t * s.transpose();
		}
		return sums;
	});
	PairSums total;
	for (const PairSums& sums : rangeSums)
	{
		total.source += sums.source;
		total.target += sums.target;
		total.cross += sums.cross;
	}
	const double n = static_cast<double>(pairs.size());
	const Eigen::Vector3d sourceMean = total.source / n, targetMean = total.target / n;
	const Eigen::Matrix3d sigma = total.cross / n - targetMean * sourceMean.transpose();
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(sigma, Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Vector3d signs = Eigen::Vector3d::Ones();
	if (svd.matrixU().determinant() * svd.matrixV().determinant() < 0.0)
		signs(2) = -1.0;
	Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
	const Eigen::Matrix3d rotation = svd.matrixU() * signs.asDiagonal() * svd.matrixV().transpose();
	step.topLeftCorner<3, 3>() = rotation;
	step.topRightCorner<3, 1>() = (targetMean + targetReference) - rotation * (sourceMean + sourceReference);
	return step;
}

/// The transform that moves the paired source points onto the target.
Eigen::Matrix4d estimateStep(Estimation estimation, const Cloud& moved, const Cloud& target,
							 const std::vector<Eigen::Vector2i>& pairs)
{
	if (estimation != Estimation::PointToPoint)
		return linearisedStep(estimation, moved, target, pairs);
	return rigidStep(moved, target, pairs);
}

double rootMeanSquare(double sumSquared, size_t count)
{
	return count == 0 ? 0.0 : std::sqrt(sumSquared / static_cast<double>(count));
}

/// The point of triangle abc closest to p (by the regions of its corners,
/// edges and face).
Eigen::Vector3d closestPointOnTriangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
									   const Eigen::Vector3d& c)
{
	const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
	const double d1 = ab.dot(ap), d2 = ac.dot(ap);
	if (d1 <= 0.0 && d2 <= 0.0)
		return a;
	const Eigen::Vector3d bp = p - b;
	const double d3 = ab.dot(bp), d4 = ac.dot(bp);
	if (d3 >= 0.0 && d4 <= d3)
		return b;
	const double vc = d1 * d4 - d3 * d2;
	if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0)
		return a + d1 / (d1 - d3) * ab;
	const Eigen::Vector3d cp = p - c;
	const double d5 = ab.dot(cp), d6 = ac.dot(cp);
	if (d6 >= 0.0 && d5 <= d6)
		return c;
	const double vb = d5 * d2 - d1 * d6;
	if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0)
		return a + d2 / (d2 - d6) * ac;
	const double va = d3 * d6 - d5 * d4;
	if (va <= 0.0 && d4 - d3 >= 0.0 && d5 - d6 >= 0.0)
		return b + (d4 - d3) / ((d4 - d3) + (d5 - d6)) * (c - b);
	const double denominator = va + vb + vc;
	if (!(std::abs(denominator) > 0.0))
		return a;    // a degenerate triangle: a corner stands for it
	return a + ab * (vb / denominator) + ac * (vc / denominator);
}

/// Finds the pairs of one iteration.
class Matcher
{
public:
	Matcher(const Cloud& target, const IcpOptions& options)
		: m_target(target)
		, m_options(options)
		, m_useAngle(options.maxAngle < 90.0 && (target.isSurface() || target.hasNormals()))
		, m_minAbsCosine(std::cos(options.maxAngle * kPi / 180.0))
	{
		if (options.projective)
			return;
		if (!target.isSurface())
		{
			m_tree = open3DBackend().pointIndex(target.points);
			return;
		}
		m_surface = open3DBackend().surfaceIndex(target.points, target.triangles);
		m_faceNormals.reserve(target.triangles.size());
		for (const Eigen::Vector3i& t : target.triangles)
		{
			const Eigen::Vector3d& a = target.points[static_cast<size_t>(t.x())];
			const Eigen::Vector3d n =
				(target.points[static_cast<size_t>(t.y())] - a).cross(target.points[static_cast<size_t>(t.z())] - a);
			const double length = n.norm();
			m_faceNormals.push_back(length > 0.0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero());
		}
	}

	/// What the rows of the pairs refer to: the target's points, or for a
	/// surface the closest points found for each source point by the last
	/// match (row k: source point k's), with their triangles' normals.
	const Cloud& pairedTarget() const { return m_surface ? m_matched : m_target; }

	/// Distance of each source point to its match candidate (infinity when
	/// there is none), before any filter.
	std::vector<double> candidateDistances(const Cloud& moved) const
	{
		Scratch::Vector<int> row(moved.points.size(), -1);
		Scratch::Vector<double> d2(moved.points.size(), std::numeric_limits<double>::infinity());
		candidates(moved, std::numeric_limits<double>::infinity(), row, d2);
		std::vector<double> out(d2.size());
		std::transform(d2.begin(), d2.end(), out.begin(), [](double v) { return std::sqrt(v); });
		return out;
	}

	/// The accepted pairs and their summed squared distance.
	std::vector<Eigen::Vector2i> match(const Cloud& moved, double maxDistance, double& sumSquared) const
	{
		const size_t n = moved.points.size();
		Scratch::Vector<int> row(n, -1);
		Scratch::Vector<double> d2(n, std::numeric_limits<double>::infinity());
		candidates(moved, maxDistance, row, d2);

		std::unique_ptr<PointIndex> sourceTree;
		if (m_options.reciprocal && !m_options.projective)
			sourceTree = open3DBackend().pointIndex(moved.points);
		const bool useAngle = m_useAngle && moved.hasNormals();
		const double max2 = maxDistance * maxDistance;
		const Cloud& target = pairedTarget();

		Scratch::Vector<char> keep(n, 0);
		Parallel::forChunks(n, kParallelBlock, [&](size_t begin, size_t end) {
			std::vector<int> indices;
			std::vector<double> distances;
			for (size_t k = begin; k < end; ++k)
			{
				if (row[k] < 0 || !(d2[k] <= max2))
					continue;
				const size_t t = static_cast<size_t>(row[k]);
				if (useAngle && std::abs(moved.normals[k].dot(target.normals[t])) < m_minAbsCosine)
					continue;
				if (sourceTree)
				{
					if (sourceTree->searchKnn(target.points[t], 1, indices, distances) < 1 ||
						indices[0] != static_cast<int>(k))
						continue;
				}
				keep[k] = 1;
			}
		});

		std::vector<Eigen::Vector2i> pairs;
		pairs.reserve(static_cast<size_t>(std::count(keep.begin(), keep.end(), char(1))));
		sumSquared = 0.0;
		for (size_t k = 0; k < n; ++k)
		{
			if (!keep[k])
				continue;
			pairs.emplace_back(static_cast<int>(k), row[k]);
			sumSquared += d2[k];
		}
		return pairs;
	}

private:
	/// The nearest target point of each source point within `radius`
	/// (infinity: any distance).
	void candidates(const Cloud& moved, double radius, Scratch::Vector<int>& row, Scratch::Vector<double>& d2) const
	{
		if (m_options.projective)
		{
			projectiveCandidates(moved, row, d2);
			return;
		}
		if (m_surface)
		{
			surfaceCandidates(moved, radius, row, d2);
			return;
		}
		Parallel::forChunks(moved.points.size(), kParallelBlock, [&](size_t begin, size_t end) {
			std::vector<int> indices;
			std::vector<double> distances;
			for (size_t k = begin; k < end; ++k)
			{
				// a bounded search prunes the tree's far branches
				const int found = std::isfinite(radius) ? m_tree->searchHybrid(moved.points[k], radius, 1, indices, distances)
														: m_tree->searchKnn(moved.points[k], 1, indices, distances);
				if (found < 1)
					continue;
				row[k] = indices[0];
				d2[k] = distances[0];
			}
		});
	}

	/// The closest point of the surface to each source point within
	/// `radius`: the hierarchy names the triangle, the point on it is exact.
	void surfaceCandidates(const Cloud& moved, double radius, Scratch::Vector<int>& row, Scratch::Vector<double>& d2) const
	{
		const size_t n = moved.points.size();
		const bool covariances = m_options.estimation == Estimation::Generalized;
		m_matched.points.assign(n, Eigen::Vector3d::Zero());
		m_matched.normals.assign(n, Eigen::Vector3d::Zero());
		m_matched.covariances.assign(covariances ? n : 0, Eigen::Matrix3d::Identity());
		Scratch::Vector<int> nearest(n, -1);
		const double radius2 = radius * radius;
		constexpr size_t kChunk = 2048;
		Parallel::forChunks(n, kChunk, [&](size_t begin, size_t end) {
			m_surface->nearestTriangles(moved.points.data() + begin, end - begin, nearest.data() + begin);
			for (size_t k = begin; k < end; ++k)
			{
				if (nearest[k] < 0)
					continue;
				const Eigen::Vector3i& t = m_target.triangles[static_cast<size_t>(nearest[k])];
				const Eigen::Vector3d q = closestPointOnTriangle(moved.points[k], m_target.points[static_cast<size_t>(t.x())],
																 m_target.points[static_cast<size_t>(t.y())],
																 m_target.points[static_cast<size_t>(t.z())]);
				const double distance2 = (q - moved.points[k]).squaredNorm();
				if (std::isfinite(radius) && !(distance2 <= radius2))
					continue;
				const Eigen::Vector3d& normal = m_faceNormals[static_cast<size_t>(nearest[k])];
				m_matched.points[k] = q;
				m_matched.normals[k] = normal;
				if (covariances)
					// the plane's covariance: epsilon across, 1 along
					m_matched.covariances[k] -= (1.0 - kPlaneEpsilon) * normal * normal.transpose();
				row[k] = static_cast<int>(k);
				d2[k] = distance2;
			}
		});
	}

	void projectiveCandidates(const Cloud& moved, Scratch::Vector<int>& row, Scratch::Vector<double>& d2) const
	{
		const ProjectiveTarget& p = *m_options.projective;
		const Eigen::Matrix3d r = p.toCamera.topLeftCorner<3, 3>();
		const Eigen::Vector3d t = p.toCamera.topRightCorner<3, 1>();
		for (size_t k = 0; k < moved.points.size(); ++k)
		{
			const Eigen::Vector3d c = r * moved.points[k] + t;
			if (!(c.z() > 0.0))
				continue;
			const double u = std::round(p.fx * c.x() / c.z() + p.cx);
			const double v = std::round(p.fy * c.y() / c.z() + p.cy);
			if (!(u >= 0.0 && v >= 0.0 && u < p.width && v < p.height))
				continue;
			const int target = p.pixelToRow[static_cast<size_t>(v) * static_cast<size_t>(p.width) + static_cast<size_t>(u)];
			if (target < 0)
				continue;
			row[k] = target;
			d2[k] = (m_target.points[static_cast<size_t>(target)] - moved.points[k]).squaredNorm();
		}
	}

	const Cloud& m_target;
	const IcpOptions& m_options;
	std::unique_ptr<PointIndex> m_tree;
	std::unique_ptr<SurfaceIndex> m_surface;
	std::vector<Eigen::Vector3d> m_faceNormals;
	/// The surface points of the last match (see pairedTarget).
	mutable Cloud m_matched;
	bool m_useAngle;
	double m_minAbsCosine;
};

/// The smallest number of pairs that determines the transform.
size_t minimumPairs(Estimation estimation)
{
	return estimation == Estimation::PointToPoint ? 3 : 6;
}

}    // namespace

double rotationAngle(const Eigen::Matrix4d& transform)
{
	// through the quaternion, exact for small angles (acos of the trace is not)
	return Eigen::AngleAxisd(Eigen::Matrix3d(transform.topLeftCorner<3, 3>())).angle();
}

Outcome globalRegistration(const Cloud& source, const Cloud& target, GlobalMethod method, double voxelSize,
								bool mutualFilter)
{
	return open3DBackend().globalRegistration(source, target, method, voxelSize, mutualFilter);
}

IcpResult iterativeClosestPoint(const Cloud& source, const Cloud& target,
								const Eigen::Matrix4d& initial, const IcpOptions& options)
{
	IcpResult result;
	Cloud fixedTarget = target;
	Cloud moved = source;
	if (options.estimation == Estimation::Generalized)
	{
		// a surface's covariances come with its closest points
		if (!fixedTarget.isSurface())
			planeCovariances(fixedTarget);
		planeCovariances(moved);
	}
	applyRigid(moved, initial);
	result.transform = initial;

	const Matcher matcher(fixedTarget, options);
	double maxDistance = options.maxDistance;
	if (options.overlapRatio < 1.0 && !moved.points.empty())
	{
		// the r-th of the sorted initial distances bounds the pairs
		std::vector<double> d = matcher.candidateDistances(moved);
		const size_t at = std::min(d.size() - 1, static_cast<size_t>(options.overlapRatio * static_cast<double>(d.size())));
		std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
		// clouds that already coincide give a quantile of 0, which rounding
		// would then exceed: keep a bound above rounding
		maxDistance = std::min(maxDistance, std::max(d[at], 1e-9 * options.sceneRadius));
	}

	const size_t needed = minimumPairs(options.estimation);
	double sumSquared = 0.0;
	std::vector<Eigen::Vector2i> pairs = matcher.match(moved, maxDistance, sumSquared);
	result.rmsBefore = rootMeanSquare(sumSquared, pairs.size());
	for (int iteration = 0; iteration < options.maxIterations; ++iteration)
	{
		if (pairs.size() < needed)
		{
			result.failure = "only " + std::to_string(pairs.size()) + " point pairs within the maximum correspondence distance";
			return result;
		}
		const Eigen::Matrix4d update = estimateStep(options.estimation, moved, matcher.pairedTarget(), pairs);
		if (!update.allFinite())
		{
			result.failure = "the transform update is not finite";
			return result;
		}
		applyRigid(moved, update);
		result.transform = update * result.transform;
		result.iterations = iteration + 1;
		pairs = matcher.match(moved, maxDistance, sumSquared);
		// below the floor an update is rounding noise: the iterations have
		// converged even when the caller's tolerance is zero
		const double tolerance = std::max(options.tolerance, kToleranceFloor);
		const bool settled = rotationAngle(update) < tolerance &&
							 update.topRightCorner<3, 1>().norm() < tolerance * options.sceneRadius;
		if (settled)
			break;
	}
	if (pairs.size() < needed)
	{
		result.failure = "only " + std::to_string(pairs.size()) + " point pairs within the maximum correspondence distance";
		return result;
	}
	result.rmsAfter = rootMeanSquare(sumSquared, pairs.size());
	result.fitness = static_cast<double>(pairs.size()) / static_cast<double>(std::max<size_t>(1, moved.points.size()));
	result.correspondences = std::move(pairs);
	result.success = true;
	return result;
}

}    // namespace AlignmentDetail
}    // namespace Kestrava
