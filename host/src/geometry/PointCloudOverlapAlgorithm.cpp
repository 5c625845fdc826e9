#include <kestrava/algorithms/geometry/PointCloudOverlapAlgorithm.h>

#include "backends/Open3DBackend.h"

#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/algorithms/parallel/Scratch.h>
#include <kestrava/core/Log.h>
#include <kestrava/data/PointBuffers.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace Kestrava {

namespace {

const char* const kLogCategory = LogCategory::PointCloudOverlap;
constexpr double kPi = 3.14159265358979323846;

Eigen::Vector3d unitOrZero(const Eigen::Vector3d& v)
{
	const double length = v.norm();
	if (!std::isfinite(length) || length <= 0.0)
		return Eigen::Vector3d::Zero();
	return v / length;
}

/// A cloud read in place, its points and normals placed in world coordinates
/// as they are read.
struct WorldFrame
{
	explicit WorldFrame(const PointCloud& c)
		: cloud(c)
		, linear(c.matrixToWorld().topLeftCorner<3, 3>())
		, translation(c.matrixToWorld().topRightCorner<3, 1>())
		// normals follow the inverse transpose so that they stay perpendicular
		// to the surface under scaling; a singular matrix makes them unusable
		, normalMatrix(linear.inverse().transpose())
	{
	}
	size_t size() const { return cloud.points().size(); }
	bool hasNormals() const { return cloud.hasNormals(); }
	Eigen::Vector3d point(size_t k) const { return linear * cloud.points()[k] + translation; }
	/// The unit normal in world coordinates; zero when it cannot be used
	/// (zero or not finite).
	Eigen::Vector3d normal(size_t k) const { return unitOrZero(normalMatrix * cloud.normals()[k]); }

	const PointCloud& cloud;
	const Eigen::Matrix3d linear;
	const Eigen::Vector3d translation;
	const Eigen::Matrix3d normalMatrix;
};

/// Which points of a cloud are finite in world coordinates.
struct FinitePoints
{
	std::vector<bool> mask;
	size_t count = 0;
};

}    // namespace

/// A search tree over the finite points of a cloud in world coordinates.
struct PointCloudOverlapAlgorithm::SearchTree
{
	/// The points, one per column; the tree reads them from here, so they
	/// live as long as the tree. They also tell whether the tree still fits
	/// its cloud.
	Eigen::MatrixXd points;
	/// Column -> index of the point in the cloud.
	Scratch::Vector<uint32_t> columnToPoint;
	/// Null when the cloud has no finite point.
	std::unique_ptr<PointIndex> tree;

	size_t pointIndex(int column) const { return columnToPoint[static_cast<size_t>(column)]; }
};

namespace {

using SearchTree = PointCloudOverlapAlgorithm::SearchTree;

FinitePoints finitePoints(const WorldFrame& frame)
{
	FinitePoints out;
	out.mask.resize(frame.size());
	for (size_t k = 0; k < frame.size(); ++k)
	{
		const bool finite = frame.point(k).allFinite();
		out.mask[k] = finite;
		out.count += finite ? 1 : 0;
	}
	return out;
}

/// `v`'s lowest 21 bits spread out to every third bit.
uint64_t spreadBits(uint64_t v)
{
	v &= 0x1fffff;
	v = (v | v << 32) & 0x1f00000000ffffULL;
	v = (v | v << 16) & 0x1f0000ff0000ffULL;
	v = (v | v << 8) & 0x100f00f00f00f00fULL;
	v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
	v = (v | v << 2) & 0x1249249249249249ULL;
	return v;
}

/// The indices of the finite points of `frame`, nearby points next to each
/// other (along a Z-order curve through their bounding box). Trees built and
/// searched in this order touch far less memory than in a cloud's own order,
/// which may be random.
Scratch::Vector<uint32_t> spatialOrder(const WorldFrame& frame, const FinitePoints& finite)
{
	Scratch::Vector<uint32_t> order;
	order.reserve(finite.count);
	Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
	Eigen::Vector3d high = -low;
	for (size_t k = 0; k < frame.size(); ++k)
		if (finite.mask[k])
		{
			const Eigen::Vector3d p = frame.point(k);
			low = low.cwiseMin(p);
			high = high.cwiseMax(p);
			order.push_back(static_cast<uint32_t>(k));
		}
	if (order.size() < 2)
		return order;
	constexpr double kCells = double((1 << 21) - 1);
	// cells per unit along each axis; a flat axis gets one cell
	const Eigen::Vector3d extent = high - low;
	const Eigen::Vector3d scale =
		(extent.array() > 0.0).select(kCells / extent.array(), Eigen::Vector3d::Zero().array()).matrix();
	// the cell of a coordinate, whatever the arithmetic gave (an extent too
	// large for a double makes infinities and NaNs)
	const auto cellOf = [&](double t) -> uint64_t {
		if (!(t > 0.0))
			return 0;
		return t < kCells ? static_cast<uint64_t>(t) : static_cast<uint64_t>(kCells);
	};
	const Scratch::Array<uint64_t> keys = Scratch::uninitialized<uint64_t>(order.size());
	Parallel::forChunks(order.size(), 16384, [&](size_t begin, size_t end) {
		for (size_t j = begin; j < end; ++j)
		{
			const Eigen::Vector3d cell = (frame.point(order[j]) - low).cwiseProduct(scale);
			keys[j] = spreadBits(cellOf(cell.x())) | spreadBits(cellOf(cell.y())) << 1 | spreadBits(cellOf(cell.z())) << 2;
		}
	});
	Parallel::sortByKey(keys.get(), order.data(), order.size(), 63);
	return order;
}

/// Whether `tree` was built on exactly the finite world points of `frame`.
bool treeFits(const SearchTree& tree, const WorldFrame& frame, const FinitePoints& finite)
{
	if (static_cast<size_t>(tree.points.cols()) != finite.count)
		return false;
	// the columns name distinct points, as many as are finite now: they fit
	// when each of them is finite and in the same place
	for (Eigen::Index column = 0; column < tree.points.cols(); ++column)
	{
		const size_t k = tree.columnToPoint[static_cast<size_t>(column)];
		if (k >= frame.size() || !finite.mask[k] || tree.points.col(column) != frame.point(k))
			return false;
	}
	return true;
}

std::unique_ptr<SearchTree> buildTree(const WorldFrame& frame, const FinitePoints& finite)
{
	auto out = std::make_unique<SearchTree>();
	out->columnToPoint = spatialOrder(frame, finite);
	out->points.resize(3, static_cast<Eigen::Index>(finite.count));
	for (size_t column = 0; column < out->columnToPoint.size(); ++column)
		out->points.col(static_cast<Eigen::Index>(column)) = frame.point(out->columnToPoint[column]);
	if (finite.count > 0)
		out->tree = open3DBackend().pointIndex(out->points);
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

/// Source points searched per chunk of the parallel loop.
constexpr size_t kSearchChunk = 1024;

MatchResult matchAgainst(const WorldFrame& source, const FinitePoints& sourceFinite, const WorldFrame& target,
						 const SearchTree& targetTree, const MatchingRule& rule)
{
	MatchResult result;
	result.sourceMask.assign(source.size(), false);
	result.targetHits.assign(target.size(), false);
	if (!targetTree.tree)
		return result;

	// the searches run in parallel and write only their own point's entry;
	// the masks and sums are then gathered in point order, so the results do
	// not depend on how the points were split among the threads
	constexpr int kNoMatch = -1;
	// on scratch memory: a new overlap object for the same clouds faults none of it in again
	const Scratch::Array<int> nearest = Scratch::uninitialized<int>(source.size());
	const Scratch::Array<double> squaredDistance = Scratch::uninitialized<double>(source.size());
	const bool compareNormals = source.hasNormals() && target.hasNormals();
	std::fill(nearest.get(), nearest.get() + source.size(), kNoMatch);
	// neighbouring queries in turn, so that each thread's searches stay in one part of the tree
	const Scratch::Vector<uint32_t> order = spatialOrder(source, sourceFinite);
	Parallel::forChunks(order.size(), kSearchChunk, [&](size_t begin, size_t end) {
		std::vector<int> indices;
		std::vector<double> distances;
		for (size_t j = begin; j < end; ++j)
		{
			const size_t k = order[j];
			if (targetTree.tree->searchKnn(source.point(k), 1, indices, distances) < 1)
				continue;
			const double d2 = distances[0];
			if (!(d2 <= rule.maxSquaredDistance))
				continue;
			const size_t t = targetTree.pointIndex(indices[0]);
			if (compareNormals)
			{
				const Eigen::Vector3d ns = source.normal(k);
				const Eigen::Vector3d nt = target.normal(t);
				const bool usable = !ns.isZero(0.0) && !nt.isZero(0.0);
				if (usable && std::abs(ns.dot(nt)) < rule.minAbsCosine)
					continue;
			}
			nearest[k] = static_cast<int>(t);
			squaredDistance[k] = d2;
		}
	});
	for (size_t k = 0; k < source.size(); ++k)
	{
		if (nearest[k] == kNoMatch)
			continue;
		result.sourceMask[k] = true;
		result.targetHits[static_cast<size_t>(nearest[k])] = true;
		++result.matched;
		result.sumSquaredDistance += squaredDistance[k];
	}
	return result;
}

/// Makes `trees[i]` the search tree of every cloud i that is `searched`.
void prepareTrees(std::vector<std::unique_ptr<SearchTree>>& trees, const std::vector<WorldFrame>& frames,
				  const std::vector<FinitePoints>& finite, const std::function<bool(size_t)>& searched)
{
	const size_t n = frames.size();
	trees.resize(n);
	// a kept tree serves as long as its cloud's world points are the same;
	// the others are built anew, several clouds at a time
	std::vector<size_t> toBuild;
	for (size_t i = 0; i < n; ++i)
	{
		if (!searched(i))
			continue;
		if (!trees[i] || !treeFits(*trees[i], frames[i], finite[i]))
		{
			trees[i].reset();
			toBuild.push_back(i);
		}
	}
	Parallel::forChunks(toBuild.size(), 1, [&](size_t begin, size_t end) {
		for (size_t b = begin; b < end; ++b)
			trees[toBuild[b]] = buildTree(frames[toBuild[b]], finite[toBuild[b]]);
	});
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
	// every element a point cloud: getAll skips nulls and other data
	const std::vector<PointCloud*> clouds = data.getAll<PointCloud>();
	if (data.empty() || static_cast<int>(clouds.size()) != data.size())
		return false;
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
		std::vector<WorldFrame> frames;
		std::vector<FinitePoints> finite;
		frames.reserve(n);
		finite.reserve(n);
		for (size_t i = 0; i < n; ++i)
		{
			const PointCloud& cloud = *m_clouds[i];
			frames.emplace_back(cloud);
			finite.push_back(finitePoints(frames.back()));
		}
		// one way, only clouds after the first are ever searched
		const auto searched = [&](size_t i) { return n > 1 && (bidirectional || i > 0); };
		prepareTrees(m_trees, frames, finite, searched);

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
			self.mask = finite[i].mask;
			self.overlap = fraction(finite[i].count, frames[i].size());
			self.rms = withRMS ? rootMeanSquare(0.0, finite[i].count) : -1.0;

			for (size_t j = bidirectional ? 0 : i + 1; j < n; ++j)
			{
				if (j == i)
					continue;
				MatchResult match = matchAgainst(frames[i], finite[i], frames[j], *m_trees[j], rule);
				PairResult& forward = map[i * n + j];
				forward.overlap = fraction(match.matched, frames[i].size());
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
	catch (...)
	{
		m_map.clear();
		m_trees.clear();
		m_output = OwningDataList();
		failOnException("Computing the point cloud overlap");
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

		const size_t count = static_cast<size_t>(std::count(keep.begin(), keep.end(), true));
		std::vector<Eigen::Vector3d> points = PointBuffers::selected(cloud.points(), keep, count);
		std::vector<Eigen::Vector3d> normals =
			cloud.hasNormals() ? PointBuffers::selected(cloud.normals(), keep, count) : std::vector<Eigen::Vector3d>();
		std::vector<Eigen::Vector3d> colors =
			cloud.hasColors() ? PointBuffers::selected(cloud.colors(), keep, count) : std::vector<Eigen::Vector3d>();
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
