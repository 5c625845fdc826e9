#pragma once
// Spatial grouping and neighbour searches over the points of a cloud.
//
// CellIndex sorts points into cubic cells of one size (a voxel grid that
// stores only occupied cells), in parallel and without memory that grows
// with the extent of the cloud: a tiny cell over a huge extent costs no more
// than a large one. NeighbourGrid answers radius and k-nearest queries for
// every indexed point at once, cell by cell, on all cores; its answers are
// exact (the same points a KD-tree would return, ties aside).
//
// Points must be finite; callers index only the points they trust.

#include <kestrava/algorithms/parallel/Scratch.h>

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Kestrava {

using CellCoord = Eigen::Matrix<int64_t, 3, 1>;

/// Smallest and largest coordinates of points[i] for every i in `subset`
/// (every point when it is null); +inf and -inf when there is none.
std::pair<Eigen::Vector3d, Eigen::Vector3d> pointBounds(const std::vector<Eigen::Vector3d>& points, const std::vector<int>* subset);
/// pointBounds, throwing std::range_error when the points are too far apart
/// for their squared distances (which would overflow to infinity: nothing
/// measured, ranked or averaged over such a cloud means anything).
std::pair<Eigen::Vector3d, Eigen::Vector3d> measurableBounds(const std::vector<Eigen::Vector3d>& points, const std::vector<int>* subset);

class CellIndex
{
public:
	/// Groups points[i] for every i in `subset` (every point when it is null)
	/// by the cell origin + cellSize * [c, c + 1) that holds them. Throws
	/// std::range_error when a cell coordinate would not fit 62 bits (a cell
	/// far too small for the extent) and std::invalid_argument for a cell
	/// size that is not positive and finite. `withPositions`: keep the
	/// copy of the points in cell order that searches read (positions()).
	CellIndex(const std::vector<Eigen::Vector3d>& points, const std::vector<int>* subset, const Eigen::Vector3d& origin,
			  double cellSize, bool withPositions = true);
	CellIndex(CellIndex&&) noexcept;
	CellIndex& operator=(CellIndex&&) noexcept;
	~CellIndex();

	/// Cells are numbered in the order of their coordinates: by x, then y,
	/// then z.
	int cellCount() const { return static_cast<int>(m_coords.size()); }
	int pointCount() const { return static_cast<int>(m_order.size()); }
	double cellSize() const { return m_cellSize; }
	const Eigen::Vector3d& origin() const { return m_origin; }
	const CellCoord& coord(int cell) const { return m_coords[static_cast<size_t>(cell)]; }
	/// The points of `cell` (indices into the cloud), in increasing order.
	const int* begin(int cell) const { return m_order.data() + m_start[static_cast<size_t>(cell)]; }
	const int* end(int cell) const { return m_order.data() + m_start[static_cast<size_t>(cell) + 1]; }
	int size(int cell) const { return m_start[static_cast<size_t>(cell) + 1] - m_start[static_cast<size_t>(cell)]; }
	/// Every indexed point, cell after cell.
	const Scratch::Vector<int>& order() const { return m_order; }
	/// The positions of the points of `cell` (beside begin(cell)), a copy in
	/// cell order so that scans of neighbouring cells read memory in a row
	/// (only when made withPositions).
	const Eigen::Vector3d* positions(int cell) const { return m_positions.data() + m_start[static_cast<size_t>(cell)]; }

	/// Whether `a` comes before `b` in cell order.
	static bool before(const CellCoord& a, const CellCoord& b)
	{
		return a.x() != b.x() ? a.x() < b.x() : (a.y() != b.y() ? a.y() < b.y() : a.z() < b.z());
	}
	/// The first cell from `from` on that does not come before `coord`
	/// (cellCount() when there is none); quick when it is near `from`.
	int seek(const CellCoord& coord, int from) const;
	/// The first cell that does not come before `coord` (cellCount() when
	/// there is none): a binary search over all cells.
	int lowerBound(const CellCoord& coord) const;
	/// The cell at `coord`, or -1 when no indexed point lies in it.
	int find(const CellCoord& coord) const;
	/// Calls visit(cell) for every cell with low <= coordinates <= high (per
	/// axis), in cell order, jumping over empty stretches.
	template <typename F>
	void forEachCellIn(const CellCoord& low, const CellCoord& high, F&& visit) const;

	/// The coordinates of the cell holding `point` (clamped to +-2^62).
	CellCoord coordOf(const Eigen::Vector3d& point) const;
	/// The smallest and largest coordinates of the occupied cells (per axis).
	const CellCoord& lowCorner() const { return m_low; }
	const CellCoord& highCorner() const { return m_high; }
	Eigen::Vector3d centreOf(int cell) const;

private:
	Eigen::Vector3d m_origin;
	double m_cellSize;
	// scratch of the call that builds the index: kept for the next call
	Scratch::Vector<int> m_order;
	Scratch::Vector<Eigen::Vector3d> m_positions;
	Scratch::Vector<int> m_start;
	Scratch::Vector<CellCoord> m_coords;
	CellCoord m_low = CellCoord::Zero(), m_high = CellCoord::Constant(-1);
};

template <typename F>
void CellIndex::forEachCellIn(const CellCoord& low, const CellCoord& high, F&& visit) const
{
	const int count = cellCount();
	// from anywhere: a plain binary search, not seek()'s gallop from the start
	int i = lowerBound(low);
	while (i < count)
	{
		const CellCoord& c = coord(i);
		if (c.x() > high.x())
			return;
		CellCoord next;
		if (c.y() < low.y())
			next = CellCoord(c.x(), low.y(), low.z());
		else if (c.y() > high.y())
			next = CellCoord(c.x() + 1, low.y(), low.z());
		else if (c.z() < low.z())
			next = CellCoord(c.x(), c.y(), low.z());
		else if (c.z() > high.z())
			next = c.y() < high.y() ? CellCoord(c.x(), c.y() + 1, low.z()) : CellCoord(c.x() + 1, low.y(), low.z());
		else
		{
			visit(i++);
			continue;
		}
		i = seek(next, i);
	}
}

/// The neighbours of one point: indices into the cloud, squared distances
/// and positions (copies that lie together in memory, where the cloud's
/// points of a neighbourhood lie anywhere).
struct Neighbours
{
	const int* indices = nullptr;
	const double* squaredDistances = nullptr;
	int count = 0;
	const Eigen::Vector3d* positions = nullptr;
};

/// The order in which a k-nearest search lists a point's neighbours.
enum class NeighbourOrder
{
	NearestFirst,
	/// Any order (the same on every run): for sums over the neighbours,
	/// which need not pay for a sort.
	Any,
};

class NeighbourGrid
{
public:
	using Visitor = std::function<void(int point, const Neighbours& neighbours)>;

	/// A grid for radius searches up to `radius`.
	static NeighbourGrid forRadius(const std::vector<Eigen::Vector3d>& points, const std::vector<int>* subset, double radius);
	/// A grid for searches of the k nearest points, sized for the density of
	/// the cloud.
	static NeighbourGrid forNearest(const std::vector<Eigen::Vector3d>& points, const std::vector<int>* subset, int k);
	NeighbourGrid(NeighbourGrid&&) noexcept;
	~NeighbourGrid();

	const CellIndex& cells() const { return m_cells; }
	int pointCount() const { return m_cells.pointCount(); }

	/// How many point pairs forEachWithinRadius(radius) measures: a cost to
	/// weigh before the search, found from the cell counts alone.
	double radiusSearchPairs(double radius) const;
	/// For every indexed point, in parallel: visit(point, the indexed points
	/// within `radius` of it, itself included, in no particular order).
	/// `visit` runs concurrently on several threads.
	void forEachWithinRadius(double radius, const Visitor& visit) const;
	/// For every indexed point, in parallel: visit(point, its k nearest
	/// indexed points, itself included, in `order`). k is capped at the
	/// number of indexed points. `visit` runs concurrently.
	void forEachNearest(int k, const Visitor& visit, NeighbourOrder order = NeighbourOrder::NearestFirst) const;

private:
	explicit NeighbourGrid(CellIndex cells);
	void nearestByTree(const std::vector<int>& queries, int k, const Visitor& visit, NeighbourOrder order) const;

	const std::vector<Eigen::Vector3d>* m_points;
	CellIndex m_cells;
};

}    // namespace Kestrava
