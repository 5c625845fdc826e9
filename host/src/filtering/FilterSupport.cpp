/*
 * Helpers shared by the point cloud filters. They build a filter's FilteredCloud result, either as
 * a selection (keep flags over the source points, plus the grid size of dense clouds) or as new
 * buffers. contentsOf turns such a result into real contents, and applyInPlace edits a cloud with
 * it. Organized results (width above zero) overwrite dropped points with the cloud's invalid
 * point; other results compact the buffers. Further helpers list valid points, average groups of
 * points, refuse oversized neighbour searches, fit planes from accumulated sums and seed random
 * generators.
 */
#include "FilterModes.h"

#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/data/PointBuffers.h>

#include <Eigen/Eigenvalues>
#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>

namespace Kestrava {
namespace Filtering {

ValidPoints::ValidPoints(const PointCloud& cloud)
{
	// most clouds have no invalid point: they need no list of indices
	const int n = cloud.size();
	// The scan stops at the first invalid point. Every point before it is known to be valid, so
	// those indices are filled in by iota. For example, with five points where only point 2 is
	// invalid, the indices become {0,1} and then 3 and 4 are appended, giving a count of 4.
	int firstInvalid = 0;
	while (firstInvalid < n && cloud.isValidPoint(firstInvalid))
		++firstInvalid;
	m_all = firstInvalid == n;
	if (m_all)
	{
		m_count = n;
		return;
	}
	m_indices.resize(static_cast<size_t>(firstInvalid));
	std::iota(m_indices.begin(), m_indices.end(), 0);
	// The loop starts past firstInvalid because that point is already known to be invalid.
	for (int i = firstInvalid + 1; i < n; ++i)
		if (cloud.isValidPoint(i))
			m_indices.push_back(i);
	m_count = static_cast<int>(m_indices.size());
}

FilteredCloud copyOf(const PointCloud& cloud, CopiedParts parts)
{
	FilteredCloud out;
	out.points = PointBuffers::copy(cloud.points());
	if (cloud.hasNormals() && parts != CopiedParts::AllButNormals)
		out.normals = PointBuffers::copy(cloud.normals());
	if (cloud.hasColors() && parts != CopiedParts::AllButColors)
		out.colors = PointBuffers::copy(cloud.colors());
	// Only dense clouds pass on their width and height. dropUnflagged treats a positive width as a
	// grid whose layout must be kept.
	if (cloud.isDense())
	{
		out.width = cloud.width();
		out.height = cloud.height();
	}
	return out;
}

FilteredCloud sized(const PointCloud& cloud, size_t count)
{
	FilteredCloud out;
	out.points = PointBuffers::uninitialized(count);
	if (cloud.hasNormals())
		out.normals = PointBuffers::uninitialized(count);
	if (cloud.hasColors())
		out.colors = PointBuffers::uninitialized(count);
	return out;
}

// This is a selection with no keep flags. contentsOf answers it with a full copy of the source.
FilteredCloud unchanged(const PointCloud& cloud)
{
	FilteredCloud out;
	out.isSelection = true;
	if (cloud.isDense())
	{
		out.width = cloud.width();
		out.height = cloud.height();
	}
	return out;
}

FilteredCloud select(const PointCloud& /*cloud*/, const std::vector<uint8_t>& keep)
{
	FilteredCloud out;
	out.isSelection = true;
	out.keep = keep;
	return out;
}

void dropUnflagged(FilteredCloud& cloud, const std::vector<uint8_t>& keep, const Eigen::Vector3d& invalidPoint)
{
	// In an organized grid, dropped points are overwritten with the invalid point and not removed,
	// so every index keeps its place. Normals and colors are left as they are.
	if (cloud.width > 0)
	{
		for (size_t i = 0; i < keep.size(); ++i)
			if (!keep[i])
				cloud.points[i] = invalidPoint;
		return;
	}
	auto compact = [&keep](std::vector<Eigen::Vector3d>& values) {
		// A buffer whose size differs from the flags is skipped, so an absent (empty) normals or
		// colors buffer stays empty.
		if (values.size() != keep.size())
			return;
		size_t kept = 0;
		for (size_t i = 0; i < keep.size(); ++i)
			if (keep[i])
				values[kept++] = values[i];
		values.resize(kept);
	};
	compact(cloud.points);
	compact(cloud.normals);
	compact(cloud.colors);
}

// Unlike select, this keeps a dense cloud's width and height. The flagged-off points then become
// invalid points instead of being removed.
FilteredCloud removeUnflagged(const PointCloud& cloud, const std::vector<uint8_t>& keep)
{
	FilteredCloud out = unchanged(cloud);
	out.keep = keep;
	return out;
}

namespace {

std::vector<Eigen::Vector3d> copied(const Scratch::Vector<Eigen::Vector3d>& values)
{
	std::vector<Eigen::Vector3d> out = PointBuffers::uninitialized(values.size());
	std::copy(values.begin(), values.end(), out.begin());
	return out;
}

}    // namespace

FilteredCloud contentsOf(const PointCloud& source, FilteredCloud&& selection)
{
	if (selection.hasOnlyNewNormals)
	{
		FilteredCloud out = copyOf(source, CopiedParts::AllButNormals);
		out.normals = copied(selection.newNormals);
		return out;
	}
	// A result that is not a selection already holds its own buffers, so they are moved out
	// unchanged.
	if (!selection.isSelection)
		return std::move(selection);
	const std::vector<uint8_t>& keep = selection.keep;
	// With no flags, or with a grid to keep, the whole source is copied first, and unflagged
	// points are then marked invalid when flags exist.
	if (keep.empty() || selection.width > 0)
	{
		FilteredCloud out = copyOf(source);
		out.width = selection.width;
		out.height = selection.height;
		if (!keep.empty())
			dropUnflagged(out, keep, source.invalidPoint());
		return out;
	}
	FilteredCloud out;
	// Any nonzero flag counts as kept. For example, keep {1,0,2,0} gives a count of 4 - 2 = 2.
	const size_t count = keep.size() - static_cast<size_t>(std::count(keep.begin(), keep.end(), uint8_t(0)));
	out.points = PointBuffers::selected(source.points(), keep, count);
	if (source.hasNormals())
		out.normals = PointBuffers::selected(source.normals(), keep, count);
	if (source.hasColors())
		out.colors = PointBuffers::selected(source.colors(), keep, count);
	return out;
}

void replaceNormals(PointCloud& cloud, const FilteredCloud& result)
{
	std::vector<Eigen::Vector3d>& normals = cloud.normals();
	// The normals are reallocated only when their size differs; otherwise the existing storage is
	// overwritten.
	if (normals.size() != result.newNormals.size())
		normals = copied(result.newNormals);
	else
		std::copy(result.newNormals.begin(), result.newNormals.end(), normals.begin());
}

void applyInPlace(PointCloud& cloud, const FilteredCloud& selection)
{
	// There is nothing to do when there are no flags or when every flag is nonzero.
	if (selection.keep.empty() || std::find(selection.keep.begin(), selection.keep.end(), uint8_t(0)) == selection.keep.end())
		return;
	FilteredCloud contents;
	contents.width = selection.width;
	// The cloud's buffers are swapped into a FilteredCloud so that dropUnflagged can edit them,
	// then swapped back. No point data is copied. The width comes from the selection, so grid
	// selections mark points invalid rather than compacting them.
	contents.points.swap(cloud.points());
	contents.normals.swap(cloud.normals());
	contents.colors.swap(cloud.colors());
	dropUnflagged(contents, selection.keep, cloud.invalidPoint());
	contents.points.swap(cloud.points());
	contents.normals.swap(cloud.normals());
	contents.colors.swap(cloud.colors());
}

void storeMean(const PointCloud& cloud, const int* begin, const int* end, FilteredCloud& out, size_t slot)
{
	// The range [begin, end) must hold at least one index, because the first one is dereferenced
	// and the count divides.
	const double count = static_cast<double>(end - begin);
	const Eigen::Vector3d& reference = cloud.points()[static_cast<size_t>(*begin)];
	Eigen::Vector3d offset = Eigen::Vector3d::Zero();
	// Points are summed as offsets from the first point, which keeps precision when coordinates
	// are large.
	for (const int* p = begin; p != end; ++p)
		offset += cloud.points()[static_cast<size_t>(*p)] - reference;
	out.points[slot] = reference + offset / count;
	if (!out.normals.empty())
	{
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		for (const int* p = begin; p != end; ++p)
			sum += cloud.normals()[static_cast<size_t>(*p)];
		const double length = sum.norm();
		// The mean normal is the normalized sum. A sum of zero, for example from opposite normals,
		// is stored as zero.
		out.normals[slot] = length > 0.0 ? Eigen::Vector3d(sum / length) : sum;
	}
	if (!out.colors.empty())
	{
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		for (const int* p = begin; p != end; ++p)
			sum += cloud.colors()[static_cast<size_t>(*p)];
		out.colors[slot] = sum / count;
	}
}

void checkNeighbourWork(double points, double perPoint, const char* what)
{
	// radiusGrid passes 1.0 points and the total pair count, so the product is the whole number of
	// distance checks the search would make. The check runs before any search.
	if (points * perPoint > kMaxNeighbourVisits)
		throw Refusal(fmt::format("{} would visit {:.3g} neighbours ({} points x {}), more than the limit of {:.3g}", what,
								  points * perPoint, points, perPoint, kMaxNeighbourVisits));
}

NeighbourGrid radiusGrid(const PointCloud& cloud, const ValidPoints& valid, double radius, const char* what)
{
	NeighbourGrid grid = NeighbourGrid::forRadius(cloud.points(), valid.subset(), radius);
	checkNeighbourWork(1.0, grid.radiusSearchPairs(radius), what);
	return grid;
}

void CovarianceSum::add(const Eigen::Vector3d& p)
{
	if (m_count == 0)
		m_reference = p;
	const Eigen::Vector3d d = p - m_reference;
	m_sum += d;
	m_outer += d * d.transpose();
	++m_count;
}

Eigen::Vector3d CovarianceSum::mean() const
{
	return m_count ? Eigen::Vector3d(m_reference + m_sum / m_count) : m_reference;
}

Eigen::Matrix3d CovarianceSum::covariance() const
{
	if (m_count == 0)
		return Eigen::Matrix3d::Zero();
	const Eigen::Vector3d m = m_sum / m_count;
	// This is the mean of d·dᵀ minus the mean's outer product, divided by the count (population
	// covariance).
	return m_outer / m_count - m * m.transpose();
}

PlaneFit CovarianceSum::fit() const
{
	return planeFromCovariance(mean(), covariance(), m_count);
}

PlaneFit planeFromCovariance(const Eigen::Vector3d& centroid, const Eigen::Matrix3d& covariance, int count)
{
	PlaneFit fit;
	fit.centroid = centroid;
	// On every early return the fit carries only its centroid.
	if (count < 3 || !covariance.allFinite())
		return fit;
	// scaled to a unit trace first: the closed form is exact enough then, and
	// tiny or huge coordinates do not matter
	const double trace = covariance.trace();
	// The negated test also rejects a NaN trace.
	if (!(trace > 0.0))
		return fit;
	Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
	solver.computeDirect(covariance / trace);
	// Eigen returns these eigenvalues in increasing order, so column 0 is the direction of least
	// spread, which is the normal. Clamping at zero removes small negative rounding.
	const Eigen::Vector3d values = solver.eigenvalues().cwiseMax(0.0);
	// a line (or one spot) has no plane
	if (!(values[1] > 1e-10))
		return fit;
	fit.normal = solver.eigenvectors().col(0).normalized();
	// After scaling to a unit trace the values sum to about 1. For example, values {0.1, 0.3, 0.6}
	// give a variation of 0.1, and points lying exactly on a plane give 0.
	fit.variation = values[0] / values.sum();
	fit.ok = fit.normal.allFinite();
	return fit;
}

RandomBits::RandomBits()
{
	// The operating system's entropy costs microseconds a read, more than a
	// small cloud's whole filter: it is read once per process (again in a
	// forked child, so that parent and child draw apart), and each generator
	// takes the next values of a counter through splitmix64, which turns
	// consecutive counts into unrelated states.
	static std::atomic<bool> seeded{false};
	static std::atomic<uint64_t> entropy{0};
	static std::atomic<uint64_t> counter{0};
	// a fork handler rather than a process id compared every time: asking
	// for the id is a system call
	static const bool forgottenInChildren = [] {
		return pthread_atfork(nullptr, nullptr, [] { seeded.store(false, std::memory_order_relaxed); }) == 0;
	}();
	(void)forgottenInChildren;
	if (!seeded.load(std::memory_order_acquire))
	{
		std::random_device device;
		// Two reads are combined because each read of std::random_device yields an unsigned int.
		entropy.store((static_cast<uint64_t>(device()) << 32) ^ device(), std::memory_order_relaxed);
		seeded.store(true, std::memory_order_release);
	}
	// Each generator reserves four consecutive counts, one per state word. Generators made at the
	// same moment on different threads therefore never share a state.
	const uint64_t first = counter.fetch_add(4, std::memory_order_relaxed);
	for (uint64_t i = 0; i < 4; ++i)
	{
		uint64_t z = entropy.load(std::memory_order_relaxed) + 0x9e3779b97f4a7c15ull * (first + i + 1);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		m_state[i] = z ^ (z >> 31);
	}
}

}    // namespace Filtering
}    // namespace Kestrava
