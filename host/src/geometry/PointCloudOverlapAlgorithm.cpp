#include <kestrava/algorithms/PointCloudOverlapAlgorithm.h>

#include <kestrava/core/Log.h>

#include <open3d/geometry/KDTreeFlann.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace Kestrava {

namespace {

const char* const kLogCategory = "Vision.PointCloudOverlap";
constexpr double kPi = 3.14159265358979323846;

/// A cloud in world coordinates with a search tree over its finite points.
struct PreparedCloud
{
	size_t size = 0;
	std::vector<Eigen::Vector3d> points;
	/// Unit normals in world coordinates; a zero vector marks a normal that
	/// cannot be used (missing, zero or not finite). Empty: the cloud has none.
	std::vector<Eigen::Vector3d> normals;
	std::vector<bool> finite;
	/// Row of the search tree -> index of the point in the cloud.
	std::vector<int> treeToPoint;
	/// The tree's points, one per column. The tree refers to this storage
	/// instead of copying it, so it lives as long as the tree.
	std::unique_ptr<Eigen::MatrixXd> treeData;
	std::unique_ptr<open3d::geometry::KDTreeFlann> tree;
};

Eigen::Vector3d unitOrZero(const Eigen::Vector3d& v)
{
	const double length = v.norm();
	if (!std::isfinite(length) || length <= 0.0)
		return Eigen::Vector3d::Zero();
	return v / length;
}

/// `withTree`: whether the cloud is searched (is the target of some pair).
PreparedCloud prepare(const PointCloud& cloud, bool withTree)
{
	PreparedCloud out;
	out.size = cloud.points().size();
	const Eigen::Matrix4d& toWorld = cloud.matrixToWorld();
	const Eigen::Matrix3d linear = toWorld.topLeftCorner<3, 3>();
	const Eigen::Vector3d translation = toWorld.topRightCorner<3, 1>();
	// normals follow the inverse transpose so that they stay perpendicular to
	// the surface under scaling; a singular matrix makes them unusable
	const Eigen::Matrix3d normalMatrix = linear.inverse().transpose();

	out.points.reserve(out.size);
	out.finite.resize(out.size);
	out.treeToPoint.reserve(out.size);
	for (size_t k = 0; k < out.size; ++k)
	{
		const Eigen::Vector3d p = linear * cloud.points()[k] + translation;
		out.points.push_back(p);
		const bool finite = p.allFinite();
		out.finite[k] = finite;
		if (finite)
			out.treeToPoint.push_back(static_cast<int>(k));
	}

	if (cloud.hasNormals())
	{
		out.normals.reserve(out.size);
		for (const Eigen::Vector3d& n : cloud.normals())
			out.normals.push_back(unitOrZero(normalMatrix * n));
	}

	if (withTree && !out.treeToPoint.empty())
	{
		out.treeData = std::make_unique<Eigen::MatrixXd>(3, static_cast<Eigen::Index>(out.treeToPoint.size()));
		for (size_t row = 0; row < out.treeToPoint.size(); ++row)
			out.treeData->col(static_cast<Eigen::Index>(row)) = out.points[static_cast<size_t>(out.treeToPoint[row])];
		out.tree = std::make_unique<open3d::geometry::KDTreeFlann>(*out.treeData);
	}
	return out;
}

/// Result of matching every point of a source cloud against a target cloud.
struct MatchResult
{
	std::vector<bool> sourceMask;
	/// Target points that were the nearest match of an overlapping source point.
	std::vector<bool> targetHits;
	size_t matched = 0;
	double sumSquaredDistance = 0.0;
};

struct MatchingRule
{
	double maxSquaredDistance;
	/// Smallest |cos| between two usable normals that still matches.
	double minAbsCosine;
};

MatchResult matchAgainst(const PreparedCloud& source, const PreparedCloud& target, const MatchingRule& rule)
{
	MatchResult result;
	result.sourceMask.assign(source.size, false);
	result.targetHits.assign(target.size, false);
	if (!target.tree)
		return result;

	const bool compareNormals = !source.normals.empty() && !target.normals.empty();
	std::vector<int> indices;
	std::vector<double> squaredDistances;
	for (size_t k = 0; k < source.size; ++k)
	{
		if (!source.finite[k])
			continue;
		if (target.tree->SearchKNN(source.points[k], 1, indices, squaredDistances) < 1)
			continue;
		const double d2 = squaredDistances[0];
		if (!(d2 <= rule.maxSquaredDistance))
			continue;
		const size_t t = static_cast<size_t>(target.treeToPoint[static_cast<size_t>(indices[0])]);
		if (compareNormals)
		{
			const Eigen::Vector3d& ns = source.normals[k];
			const Eigen::Vector3d& nt = target.normals[t];
			const bool usable = !ns.isZero(0.0) && !nt.isZero(0.0);
			if (usable && std::abs(ns.dot(nt)) < rule.minAbsCosine)
				continue;
		}
		result.sourceMask[k] = true;
		result.targetHits[t] = true;
		++result.matched;
		result.sumSquaredDistance += d2;
	}
	return result;
}

double fraction(size_t part, size_t whole)
{
	return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

double rootMeanSquare(double sumSquared, size_t count)
{
	return count == 0 ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(sumSquared / static_cast<double>(count));
}

}    // namespace

PointCloudOverlapAlgorithm::PointCloudOverlapAlgorithm(const std::vector<PointCloud*>& clouds)
	: m_clouds(clouds)
{
}

PointCloudOverlapAlgorithm::~PointCloudOverlapAlgorithm() = default;

bool PointCloudOverlapAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.empty())
		return false;
	std::vector<PointCloud*> clouds;
	for (Data* d : data.items())
	{
		auto* cloud = dynamic_cast<PointCloud*>(d);
		if (!cloud)
			return false;
		clouds.push_back(cloud);
	}
	if (algorithm)
		*algorithm = new PointCloudOverlapAlgorithm(clouds);
	return true;
}

std::string PointCloudOverlapAlgorithm::inputProblem() const
{
	const double distance = matchingDistanceThreshold();
	const double angle = matchingAngleThreshold();
	if (!std::isfinite(distance) || distance < 0.0)
		return "The matching distance threshold must be a finite, non-negative number, not " + std::to_string(distance);
	if (!std::isfinite(angle) || angle < 0.0)
		return "The matching angle threshold must be a finite, non-negative number, not " + std::to_string(angle);
	for (size_t i = 0; i < m_clouds.size(); ++i)
	{
		if (!m_clouds[i])
			return "A point cloud to compare is missing";
		// the points are placed with the upper three rows only: a projective
		// or non-finite matrix would silently give a wrong (or zero) overlap
		const Eigen::Matrix4d& toWorld = m_clouds[i]->matrixToWorld();
		if (!toWorld.allFinite() || toWorld.row(3) != Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0))
			return "The world matrix of point cloud " + std::to_string(i) + " is not a finite affine transformation";
	}
	return {};
}

void PointCloudOverlapAlgorithm::compute()
{
	m_map.clear();
	m_output = OwningDataList();
	if (const std::string problem = inputProblem(); !problem.empty())
	{
		KESTRAVA_LOG(Log::Error, kLogCategory, problem);
		setStatus(InvalidInput);
		return;
	}
	if (!m_computeOverlapMap && !m_exportOverlapPointClouds)
	{
		setStatus(Success);
		return;
	}

	try
	{
		const size_t n = m_clouds.size();
		const bool bidirectional = computeBidirectionalOverlap();
		const bool withRMS = computeRMS();
		// one way, only clouds after the first are ever searched
		std::vector<PreparedCloud> prepared;
		prepared.reserve(n);
		for (size_t i = 0; i < n; ++i)
			prepared.push_back(prepare(*m_clouds[i], n > 1 && (bidirectional || i > 0)));

		const double distance = matchingDistanceThreshold();
		// |cos| never drops below 0, so any angle of 90 degrees or more accepts
		// every normal; a small slack keeps parallel unit normals (|cos| that
		// rounds to just below 1) matching at a zero threshold
		const double angle = std::min(matchingAngleThreshold(), 90.0);
		const MatchingRule rule{distance * distance, std::cos(angle * kPi / 180.0) - 1e-12};

		std::vector<PairResult> map(n * n);
		for (size_t i = 0; i < n; ++i)
		{
			// a cloud overlaps itself wherever it has a (finite) point
			PairResult& self = map[i * n + i];
			self.mask = prepared[i].finite;
			const size_t finiteCount = prepared[i].treeToPoint.size();
			self.overlap = fraction(finiteCount, prepared[i].size);
			self.rms = withRMS ? rootMeanSquare(0.0, finiteCount) : -1.0;

			for (size_t j = bidirectional ? 0 : i + 1; j < n; ++j)
			{
				if (j == i)
					continue;
				MatchResult match = matchAgainst(prepared[i], prepared[j], rule);
				PairResult& forward = map[i * n + j];
				forward.overlap = fraction(match.matched, prepared[i].size);
				forward.rms = withRMS ? rootMeanSquare(match.sumSquaredDistance, match.matched) : -1.0;
				forward.mask = std::move(match.sourceMask);
				if (!bidirectional)
				{
					PairResult& backward = map[j * n + i];
					backward.overlap = forward.overlap;
					backward.rms = forward.rms;
					backward.mask = std::move(match.targetHits);
				}
			}
		}
		m_map = std::move(map);
		if (m_exportOverlapPointClouds)
			exportClouds();
		setStatus(Success);
	}
	catch (const std::exception& e)
	{
		m_map.clear();
		m_output = OwningDataList();
		KESTRAVA_LOG(Log::Error, kLogCategory, std::string("Computing the point cloud overlap failed: ") + e.what());
		setStatus(Error);
	}
}

void PointCloudOverlapAlgorithm::exportClouds()
{
	const size_t n = m_clouds.size();
	for (size_t i = 0; i < n; ++i)
	{
		const PointCloud& cloud = *m_clouds[i];
		const size_t size = cloud.points().size();
		// a point is exported when it overlaps any other cloud
		std::vector<bool> keep(size, false);
		for (size_t j = 0; j < n; ++j)
		{
			if (j == i)
				continue;
			const std::vector<bool>& mask = m_map[i * n + j].mask;
			for (size_t k = 0; k < size; ++k)
				if (mask[k])
					keep[k] = true;
		}

		std::vector<Eigen::Vector3d> points, normals, colors;
		for (size_t k = 0; k < size; ++k)
		{
			if (!keep[k])
				continue;
			points.push_back(cloud.points()[k]);
			if (cloud.hasNormals())
				normals.push_back(cloud.normals()[k]);
			if (cloud.hasColors())
				colors.push_back(cloud.colors()[k]);
		}
		auto out = std::make_unique<PointCloud>(std::move(points), std::move(normals), std::move(colors), 0, 0, cloud.name());
		out->setMatrixToWorld(cloud.matrixToWorld());
		addOutput(std::move(out));
	}
}

const PointCloudOverlapAlgorithm::PairResult& PointCloudOverlapAlgorithm::pair(int source, int target) const
{
	const int n = numberOfClouds();
	if (source < 0 || source >= n || target < 0 || target >= n)
		throw std::out_of_range("Point cloud index out of range: (" + std::to_string(source) + ", " +
								std::to_string(target) + ") for " + std::to_string(n) + " point clouds");
	if (m_map.empty())
		throw std::logic_error("The overlap map has not been computed");
	return m_map[static_cast<size_t>(source) * static_cast<size_t>(n) + static_cast<size_t>(target)];
}

double PointCloudOverlapAlgorithm::overlap(int source, int target, std::vector<bool>* mask) const
{
	const PairResult& result = pair(source, target);
	if (mask)
		*mask = result.mask;
	return result.overlap;
}

double PointCloudOverlapAlgorithm::rms(int source, int target) const
{
	return pair(source, target).rms;
}

}    // namespace Kestrava
