// Subsampling modes: at random, by voxel (mean or nearest the centre) and by
// consolidated plane quadrics (by distance: DistanceSubsampling.cpp). All of
// them build sparse clouds from the valid points.

#include "FilterModes.h"

#include <kestrava/algorithms/filtering/NeighbourGrid.h>
#include <kestrava/algorithms/parallel/ParallelFor.h>

#include <Eigen/Eigenvalues>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace Kestrava {
namespace Filtering {

namespace {

constexpr double kPi = 3.14159265358979323846;
/// Voxels per chunk of a parallel loop that does little for each.
constexpr size_t kVoxelChunk = 8192;
/// Voxels of `leaf` over the points of `subset`, the lattice starting at
/// `origin` plus whole leaves.
CellIndex voxelsOf(const std::vector<Eigen::Vector3d>& points, const std::vector<int>* subset, double leaf,
				   const Eigen::Vector3d& origin)
{
	try
	{
		return CellIndex(points, subset, origin, leaf, false);
	}
	catch (const std::range_error&)
	{
		throw Refusal(fmt::format("A voxel size of {} is too small for the extent of the cloud", leaf));
	}
}

/// The lattice of VoxelGridSubsampling: half a leaf below the smallest
/// coordinates.
Eigen::Vector3d voxelOrigin(const PointCloud& cloud, const ValidPoints& valid, double leaf)
{
	return pointBounds(cloud.points(), valid.subset()).first - Eigen::Vector3d::Constant(0.5 * leaf);
}

void copyPoint(const PointCloud& cloud, int from, FilteredCloud& out, size_t to)
{
	const size_t i = static_cast<size_t>(from);
	out.points[to] = cloud.points()[i];
	if (!out.normals.empty())
		out.normals[to] = cloud.normals()[i];
	if (!out.colors.empty())
		out.colors[to] = cloud.colors()[i];
}

}    // namespace

FilteredCloud randomSubsampling(const PointCloud& cloud, const Settings& s)
{
	const ValidPoints valid(cloud);
	const uint64_t target = s.finalPointsNum;
	if (target > std::max<uint64_t>(static_cast<uint64_t>(valid.count()), kMaxGrownPoints))
		throw Refusal(fmt::format("Random subsampling would grow the cloud to {} points, more than the limit of {}", target,
								  kMaxGrownPoints));
	RandomBits generator;
	std::uniform_real_distribution<double> uniform(0.0, 1.0);

	std::vector<int> kept;
	for (int i = 0; i < cloud.size(); ++i)
		if (cloud.isValidPoint(i) && !(uniform(generator) < s.discardProbability))
			kept.push_back(i);

	const size_t count = kept.size();
	if (target > 0 && target < count)
	{
		// a random subset, in point order
		for (size_t j = 0; j < target; ++j)
			std::swap(kept[j], kept[j + generator() % (count - j)]);
		kept.resize(target);
		std::sort(kept.begin(), kept.end());
	}
	else if (target > count && count > 0)
	{
		// whole copies while they fit, then copies of a random part
		const size_t shortfall = target - count;
		for (size_t copy = 0; copy < shortfall / count; ++copy)
			kept.insert(kept.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count));
		std::vector<int> part(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count));
		const size_t rest = shortfall % count;
		for (size_t j = 0; j < rest; ++j)
			std::swap(part[j], part[j + generator() % (count - j)]);
		kept.insert(kept.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(rest));
	}

	FilteredCloud out = sized(cloud, kept.size());
	for (size_t j = 0; j < kept.size(); ++j)
		copyPoint(cloud, kept[j], out, j);
	return out;
}

namespace {

/// One point per occupied voxel of `leaf` over the valid points (voxels as
/// in VoxelGridSubsampling): pick(voxels, voxel, out, slot) writes it.
template <typename Pick>
FilteredCloud onePointPerVoxel(const PointCloud& cloud, double leaf, const Pick& pick)
{
	const ValidPoints valid(cloud);
	if (valid.count() == 0)
		return {};
	const CellIndex voxels = voxelsOf(cloud.points(), valid.subset(), leaf, voxelOrigin(cloud, valid, leaf));
	FilteredCloud out = sized(cloud, static_cast<size_t>(voxels.cellCount()));
	// a voxel takes a few points' worth of work, a thread's wake-up
	// thousands of them
	Parallel::forChunks(out.points.size(), kVoxelChunk, [&](size_t b, size_t e) {
		for (size_t c = b; c < e; ++c)
			pick(voxels, static_cast<int>(c), out, c);
	});
	return out;
}

}    // namespace

FilteredCloud voxelGridSubsampling(const PointCloud& cloud, const Settings& s)
{
	return onePointPerVoxel(cloud, s.leafSizeVoxelGrid, [&cloud](const CellIndex& voxels, int voxel, FilteredCloud& out, size_t slot) {
		storeMean(cloud, voxels.begin(voxel), voxels.end(voxel), out, slot);
	});
}

FilteredCloud uniformSubsampling(const PointCloud& cloud, const Settings& s)
{
	return onePointPerVoxel(cloud, s.leafSizeUniform, [&cloud](const CellIndex& voxels, int voxel, FilteredCloud& out, size_t slot) {
		const Eigen::Vector3d centre = voxels.centreOf(voxel);
		int nearest = *voxels.begin(voxel);
		double best = std::numeric_limits<double>::infinity();
		for (const int* p = voxels.begin(voxel); p != voxels.end(voxel); ++p)
		{
			const double d2 = (cloud.points()[static_cast<size_t>(*p)] - centre).squaredNorm();
			if (d2 < best)
			{
				best = d2;
				nearest = *p;
			}
		}
		copyPoint(cloud, nearest, out, slot);
	});
}

namespace {

/// The plane quadric of a voxel (sums over its points) and what the gates
/// compare.
struct VoxelQuadric
{
	Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
	Eigen::Vector3d b = Eigen::Vector3d::Zero();
	Eigen::Vector3d normalSum = Eigen::Vector3d::Zero();
	Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
	Eigen::Vector3d color = Eigen::Vector3d::Zero();
};

/// The minimum of x^T A x - 2 b^T x, taken nearest `near` where the quadric
/// is flat in some direction (A singular when std is 0).
Eigen::Vector3d quadricMinimum(const Eigen::Matrix3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& near)
{
	Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(a);
	const Eigen::Vector3d values = solver.eigenvalues();
	const double largest = values.cwiseAbs().maxCoeff();
	const Eigen::Vector3d residual = solver.eigenvectors().transpose() * (b - a * near);
	Eigen::Vector3d step = Eigen::Vector3d::Zero();
	for (int i = 0; i < 3; ++i)
		if (values[i] > 1e-12 * largest)
			step[i] = residual[i] / values[i];
	return near + solver.eigenvectors() * step;
}

}    // namespace

FilteredCloud quadricSubsampling(const PointCloud& cloud, const Settings& s)
{
	if (!cloud.hasNormals())
		throw Refusal("Quadric based subsampling needs normals: compute them first");
	const std::vector<Eigen::Vector3d>& points = cloud.points();
	const std::vector<Eigen::Vector3d>& normals = cloud.normals();

	// points with a usable normal; the others carry no plane
	std::vector<int> usable;
	for (int i = 0; i < cloud.size(); ++i)
	{
		const Eigen::Vector3d& n = normals[static_cast<size_t>(i)];
		if (cloud.isValidPoint(i) && n.allFinite() && n.squaredNorm() > 0.0)
			usable.push_back(i);
	}
	if (usable.empty())
		return {};
	const double leaf = s.quadricVoxelGridSize;
	const CellIndex voxels = voxelsOf(points, &usable, leaf, pointBounds(points, &usable).first);

	// probabilistic plane quadrics (normal deviation std) summed per voxel
	const double variance = s.quadricStd * s.quadricStd;
	const size_t count = static_cast<size_t>(voxels.cellCount());
	std::vector<VoxelQuadric> quadrics(count);
	Parallel::forChunks(count, 1024, [&](size_t b, size_t e) {
		for (size_t c = b; c < e; ++c)
		{
			VoxelQuadric& q = quadrics[c];
			const int cell = static_cast<int>(c);
			for (const int* p = voxels.begin(cell); p != voxels.end(cell); ++p)
			{
				const Eigen::Vector3d n = normals[static_cast<size_t>(*p)].normalized();
				const Eigen::Vector3d& x = points[static_cast<size_t>(*p)];
				q.a += n * n.transpose() + variance * Eigen::Matrix3d::Identity();
				q.b += n.dot(x) * n + variance * x;
				q.normalSum += n;
				q.centroid += x;
				if (cloud.hasColors())
					q.color += cloud.colors()[static_cast<size_t>(*p)];
			}
			q.centroid /= voxels.size(cell);
			q.color /= voxels.size(cell);
		}
	});

	// consolidate each voxel with the voxels around it whose normal and
	// colour agree with its own
	std::vector<Eigen::Vector3d> centroids(count);
	for (size_t c = 0; c < count; ++c)
		centroids[c] = quadrics[c].centroid;
	const double minNormalCosine = std::cos(s.quadricMaxAngle * kPi / 180.0);
	const bool gateColors = s.quadricUseColors && cloud.hasColors();
	auto agrees = [&](const VoxelQuadric& target, const VoxelQuadric& other) {
		if (&target == &other)
			return true;
		if (target.normalSum.normalized().dot(other.normalSum.normalized()) < minNormalCosine)
			return false;
		if (!gateColors || target.color.isZero(0.0) || other.color.isZero(0.0))
			return true;
		return target.color.normalized().dot(other.color.normalized()) > s.quadricMinColorDot;
	};
	FilteredCloud out;
	out.points.resize(count);
	out.normals.resize(count);
	if (cloud.hasColors())
		out.colors.resize(count);
	auto emit = [&](size_t c, const Eigen::Matrix3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& normalSum) {
		out.points[c] = quadricMinimum(a, b, quadrics[c].centroid);
		out.normals[c] = normalSum.normalized();
		if (!out.colors.empty())
			out.colors[c] = quadrics[c].color;
	};
	if (s.quadricConsolidatingRadius > 0.0)
	{
		const NeighbourGrid grid = NeighbourGrid::forRadius(centroids, nullptr, s.quadricConsolidatingRadius);
		checkNeighbourWork(1.0, grid.radiusSearchPairs(s.quadricConsolidatingRadius), "Consolidating quadrics");
		grid.forEachWithinRadius(s.quadricConsolidatingRadius, [&](int v, const Neighbours& nb) {
			const VoxelQuadric& target = quadrics[static_cast<size_t>(v)];
			Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
			Eigen::Vector3d b = Eigen::Vector3d::Zero(), normalSum = Eigen::Vector3d::Zero();
			for (int j = 0; j < nb.count; ++j)
			{
				const VoxelQuadric& other = quadrics[static_cast<size_t>(nb.indices[j])];
				if (!agrees(target, other))
					continue;
				a += other.a;
				b += other.b;
				normalSum += other.normalSum;
			}
			emit(static_cast<size_t>(v), a, b, normalSum);
		});
	}
	else
	{
		for (size_t c = 0; c < count; ++c)
			emit(c, quadrics[c].a, quadrics[c].b, quadrics[c].normalSum);
	}
	return out;
}

}    // namespace Filtering
}    // namespace Kestrava
