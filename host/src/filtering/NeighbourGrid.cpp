#include <kestrava/algorithms/filtering/NeighbourGrid.h>

#include "backends/Open3DBackend.h"

#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/algorithms/parallel/Scratch.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace Kestrava {

namespace {

/// Cell coordinates stay within +-2^62, so that neighbours (+-1) and
/// differences never overflow.
constexpr double kCoordLimit = 4611686018427387904.0;
/// The neighbour grids keep at most 2^20 cells along an axis (larger cells
/// only make a search look at more points), so that keys pack into 64 bits.
constexpr double kMaxCellsPerAxis = 1048576.0;
/// Points per chunk of the loops that do a few nanoseconds of work for a
/// point (keys, copies): waking a thread costs tens of microseconds.
constexpr size_t kPointChunk = size_t(1) << 15;
/// Relative margin between a search radius and the cells that cover it.
constexpr double kSlack = 1e-6;
constexpr size_t kCellChunk = 256;

size_t indexedCount(const std::vector<Eigen::Vector3d>& points, const std::vector<int>* subset)
{
	return subset ? subset->size() : points.size();
}

int indexedPoint(const std::vector<int>* subset, size_t j)
{
	return subset ? (*subset)[j] : static_cast<int>(j);
}

int bitWidth(uint64_t value)
{
	int bits = 0;
	while (value)
	{
		++bits;
		value >>= 1;
	}
	return bits;
}

/// Cells of an extent beyond the largest double are still finite (the
/// points that far apart are then refused by CellIndex).
double finiteCell(double cell)
{
	return std::isfinite(cell) ? cell : std::numeric_limits<double>::max() / 4.0;
}
/// How many cells around a query's cell hold every point within `radius`.
int64_t cellReach(double radius, double cellSize)
{
	return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(std::min(radius * (1.0 + 0.1 * kSlack) / cellSize, 1e6))));
}

/// Candidate points of a block of cells, positions copied for fast scans,
/// cell after cell.
struct Candidates
{
	std::vector<int> index;
	std::vector<Eigen::Vector3d> position;
	/// Where each cell's points start (one past the last cell's at the end)
	/// and the low corner of each cell.
	std::vector<int> cellStart{0};
	std::vector<Eigen::Vector3d> cellLow;

	void clear()
	{
		index.clear();
		position.clear();
		cellStart.assign(1, 0);
		cellLow.clear();
	}
	int cellCount() const { return static_cast<int>(cellLow.size()); }
};

/// The k nearest candidates of one query: an insertion list for small k;
/// for large k the candidates no farther than a bound, which is tightened
/// to the k-th nearest of those (by distance, then point index) each time
/// they reach 2k, a selection costing a few steps a candidate kept.
class NearestList
{
public:
	void reset(int k)
	{
		m_k = k;
		m_distances.clear();
		m_indices.clear();
		m_slots.clear();
		m_kept.clear();
		m_bound = std::numeric_limits<double>::infinity();
	}

	/// Whether candidates are kept by a bound, which lets rankAll offer them
	/// in any order.
	static bool byBound(int k) { return k > kInsertionLimit; }

	/// Offers the candidate at `slot` of the candidates.
	void offer(double d2, int index, int slot)
	{
		if (byBound(m_k))
		{
			if (d2 > m_bound)
				return;
			m_kept.push_back(Entry{d2, index, slot});
			if (m_kept.size() == (m_bound == std::numeric_limits<double>::infinity() ? 1 : 2) * static_cast<size_t>(m_k))
				keepNearest();
			return;
		}
		const int size = static_cast<int>(m_distances.size());
		if (size == m_k && !(d2 < m_distances.back()))
			return;
		if (size < m_k)
		{
			m_distances.push_back(d2);
			m_indices.push_back(index);
			m_slots.push_back(slot);
		}
		int i = static_cast<int>(m_distances.size()) - 1;
		for (; i > 0 && m_distances[static_cast<size_t>(i - 1)] > d2; --i)
		{
			m_distances[static_cast<size_t>(i)] = m_distances[static_cast<size_t>(i - 1)];
			m_indices[static_cast<size_t>(i)] = m_indices[static_cast<size_t>(i - 1)];
			m_slots[static_cast<size_t>(i)] = m_slots[static_cast<size_t>(i - 1)];
		}
		m_distances[static_cast<size_t>(i)] = d2;
		m_indices[static_cast<size_t>(i)] = index;
		m_slots[static_cast<size_t>(i)] = slot;
	}

	/// A squared distance no nearer than the k-th nearest offered so far
	/// (infinite while fewer than k have been offered): a candidate farther
	/// than it cannot be among the k nearest.
	double bound() const { return byBound(m_k) ? m_bound : farthestHeld(); }

	/// The squared distance of the k-th nearest (the farthest kept);
	/// infinite while it holds fewer than k.
	double farthest()
	{
		if (!byBound(m_k))
			return farthestHeld();
		if (m_kept.size() < static_cast<size_t>(m_k))
			return std::numeric_limits<double>::infinity();
		keepNearest();
		return m_bound;
	}

	void visit(int point, const Candidates& candidates, const NeighbourGrid::Visitor& visitor, NeighbourOrder order)
	{
		if (byBound(m_k))
		{
			if (m_kept.size() > static_cast<size_t>(m_k))
				keepNearest();
			if (order == NeighbourOrder::NearestFirst)
				std::sort(m_kept.begin(), m_kept.end());
			m_distances.clear();
			m_indices.clear();
			m_slots.clear();
			for (const Entry& e : m_kept)
			{
				m_distances.push_back(e.d2);
				m_indices.push_back(e.index);
				m_slots.push_back(e.slot);
			}
		}
		m_positions.clear();
		for (int slot : m_slots)
			m_positions.push_back(candidates.position[static_cast<size_t>(slot)]);
		visitor(point, Neighbours{m_indices.data(), m_distances.data(), static_cast<int>(m_indices.size()), m_positions.data()});
	}

	/// Scratch for rankAll: gathered cells by their distance to the query.
	std::vector<std::pair<double, int>>& cellOrder() { return m_cellOrder; }

private:
	static constexpr int kInsertionLimit = 24;

	struct Entry
	{
		double d2;
		int index, slot;
		bool operator<(const Entry& other) const { return d2 != other.d2 ? d2 < other.d2 : index < other.index; }
	};

	double farthestHeld() const
	{
		return static_cast<int>(m_distances.size()) < m_k ? std::numeric_limits<double>::infinity() : m_distances.back();
	}

	/// Keeps the k nearest of those kept, and bounds the next by the k-th.
	void keepNearest()
	{
		const auto kth = m_kept.begin() + (m_k - 1);
		std::nth_element(m_kept.begin(), kth, m_kept.end());
		m_bound = kth->d2;
		m_kept.resize(static_cast<size_t>(m_k));
	}

	int m_k = 0;
	std::vector<double> m_distances;
	std::vector<int> m_indices, m_slots;
	std::vector<Eigen::Vector3d> m_positions;
	std::vector<Entry> m_kept;
	double m_bound = std::numeric_limits<double>::infinity();
	std::vector<std::pair<double, int>> m_cellOrder;
};

/// Gathers the 3x3x3 blocks around cells taken in cell order. The nine
/// columns of a block are found from where they were for the previous cell,
/// so the walk is a few steps per cell instead of a search.
class BlockWalker
{
public:
	explicit BlockWalker(const CellIndex& cells)
		: m_cells(cells)
	{
	}

	template <typename F>
	void visit(const CellCoord& centre, F&& f)
	{
		const int count = m_cells.cellCount();
		int column = 0;
		for (int64_t dx = -1; dx <= 1; ++dx)
			for (int64_t dy = -1; dy <= 1; ++dy, ++column)
			{
				const CellCoord start(centre.x() + dx, centre.y() + dy, centre.z() - 1);
				int& cursor = m_cursors[static_cast<size_t>(column)];
				cursor = m_cells.seek(start, m_started ? cursor : 0);
				for (int i = cursor; i < count; ++i)
				{
					const CellCoord& c = m_cells.coord(i);
					if (c.x() != start.x() || c.y() != start.y() || c.z() > centre.z() + 1)
						break;
					f(i);
				}
			}
		m_started = true;
	}

private:
	const CellIndex& m_cells;
	std::array<int, 9> m_cursors{};
	bool m_started = false;
};

}    // namespace

std::pair<Eigen::Vector3d, Eigen::Vector3d> pointBounds(const std::vector<Eigen::Vector3d>& points, const std::vector<int>* subset)
{
	const double inf = std::numeric_limits<double>::infinity();
	Eigen::Vector3d low = Eigen::Vector3d::Constant(inf), high = Eigen::Vector3d::Constant(-inf);
	std::mutex mutex;
	Parallel::forChunks(indexedCount(points, subset), 1 << 16, [&](size_t b, size_t e) {
		Eigen::Vector3d lo = Eigen::Vector3d::Constant(inf), hi = Eigen::Vector3d::Constant(-inf);
		for (size_t j = b; j < e; ++j)
		{
			const Eigen::Vector3d& p = points[static_cast<size_t>(indexedPoint(subset, j))];
			lo = lo.cwiseMin(p);
			hi = hi.cwiseMax(p);
		}
		std::lock_guard<std::mutex> lock(mutex);
		low = low.cwiseMin(lo);
		high = high.cwiseMax(hi);
	});
	return {low, high};
}

std::pair<Eigen::Vector3d, Eigen::Vector3d> measurableBounds(const std::vector<Eigen::Vector3d>& points, const std::vector<int>* subset)
{
	const auto bounds = pointBounds(points, subset);
	if (indexedCount(points, subset) && !std::isfinite((bounds.second - bounds.first).squaredNorm()))
		throw std::range_error("The points are too far apart to measure the distances between them");
	return bounds;
}

// ---------------------------------------------------------------- CellIndex

CellIndex::CellIndex(const std::vector<Eigen::Vector3d>& points, const std::vector<int>* subset, const Eigen::Vector3d& origin,
					 double cellSize, bool withPositions)
	: m_origin(origin)
	, m_cellSize(cellSize)
{
	if (!(cellSize > 0.0) || !std::isfinite(cellSize))
		throw std::invalid_argument("The cell size of a grid must be positive and finite");
	const size_t n = indexedCount(points, subset);
	if (n > static_cast<size_t>(std::numeric_limits<int>::max()))
		throw std::length_error("Too many points for one grid");
	m_start.assign(1, 0);
	if (n == 0)
		return;

	// the range of cell coordinates, from the bounds (floor is monotonic)
	const auto [lowPoint, highPoint] = pointBounds(points, subset);
	const Eigen::Vector3d lowCell = ((lowPoint - m_origin) / m_cellSize).array().floor();
	const Eigen::Vector3d highCell = ((highPoint - m_origin) / m_cellSize).array().floor();
	if (!(lowCell.cwiseAbs().maxCoeff() < kCoordLimit) || !(highCell.cwiseAbs().maxCoeff() < kCoordLimit))
		throw std::range_error("The cells are too small for the extent of the points");
	m_low = lowCell.cast<int64_t>();
	m_high = highCell.cast<int64_t>();
	const CellCoord range = m_high - m_low;
	const int bitsY = bitWidth(static_cast<uint64_t>(range.y()));
	const int bitsZ = bitWidth(static_cast<uint64_t>(range.z()));
	const int bits = bitWidth(static_cast<uint64_t>(range.x())) + bitsY + bitsZ;
	auto relativeCell = [&](size_t j) {
		const Eigen::Vector3d cell = ((points[static_cast<size_t>(indexedPoint(subset, j))] - m_origin) / m_cellSize).array().floor();
		return CellCoord(cell.cast<int64_t>().cwiseMax(m_low).cwiseMin(m_high) - m_low);
	};

	// positions j sorted by cell; equal cells keep j in order, so the result
	// is the same for any number of threads
	const Scratch::Array<uint32_t> sorted = Scratch::uninitialized<uint32_t>(n);
	auto newCell = [this, n](size_t t, const CellCoord& coord) {
		m_start.back() = static_cast<int>(t);
		m_start.push_back(static_cast<int>(n));
		m_coords.push_back(coord);
	};
	if (bits <= 64)
	{
		const Scratch::Array<uint64_t> keys = Scratch::uninitialized<uint64_t>(n);
		Parallel::forChunks(n, kPointChunk, [&](size_t b, size_t e) {
			for (size_t j = b; j < e; ++j)
			{
				const CellCoord c = relativeCell(j);
				keys[j] = (static_cast<uint64_t>(c.x()) << (bitsY + bitsZ)) | (static_cast<uint64_t>(c.y()) << bitsZ) |
						  static_cast<uint64_t>(c.z());
				sorted[j] = static_cast<uint32_t>(j);
			}
		});
		Parallel::sortByKey(keys.get(), sorted.get(), n, bits);
		size_t cells = 1;
		for (size_t t = 1; t < n; ++t)
			cells += keys[t] != keys[t - 1];
		m_start.reserve(cells + 1);
		m_coords.reserve(cells);
		const uint64_t maskY = bitsY < 64 ? (uint64_t(1) << bitsY) - 1 : ~uint64_t(0);
		const uint64_t maskZ = bitsZ < 64 ? (uint64_t(1) << bitsZ) - 1 : ~uint64_t(0);
		for (size_t t = 0; t < n; ++t)
			if (t == 0 || keys[t] != keys[t - 1])
			{
				const uint64_t key = keys[t];
				newCell(t, m_low + CellCoord(static_cast<int64_t>(bitsY + bitsZ < 64 ? key >> (bitsY + bitsZ) : 0),
											  static_cast<int64_t>((key >> bitsZ) & maskY), static_cast<int64_t>(key & maskZ)));
			}
	}
	else
	{
		// a range too wide for one 64-bit key: compare the coordinates
		std::vector<CellCoord> coords(n);
		Parallel::forChunks(n, kPointChunk, [&](size_t b, size_t e) {
			for (size_t j = b; j < e; ++j)
				coords[j] = relativeCell(j);
		});
		std::vector<uint32_t> byCell(n);
		for (size_t j = 0; j < n; ++j)
			byCell[j] = static_cast<uint32_t>(j);
		Parallel::sort(byCell, [&coords](uint32_t a, uint32_t b) {
			return coords[a] != coords[b] ? before(coords[a], coords[b]) : a < b;
		});
		for (size_t t = 0; t < n; ++t)
		{
			sorted[t] = byCell[t];
			if (t == 0 || coords[byCell[t]] != coords[byCell[t - 1]])
				newCell(t, m_low + coords[byCell[t]]);
		}
	}

	m_order.resize(n);
	if (withPositions)
		m_positions.resize(n);
	Parallel::forChunks(n, kPointChunk, [&](size_t b, size_t e) {
		for (size_t t = b; t < e; ++t)
			m_order[t] = indexedPoint(subset, sorted[t]);
		if (withPositions)
			for (size_t t = b; t < e; ++t)
				m_positions[t] = points[static_cast<size_t>(m_order[t])];
	});
}

CellIndex::CellIndex(CellIndex&&) noexcept = default;
CellIndex& CellIndex::operator=(CellIndex&&) noexcept = default;
CellIndex::~CellIndex() = default;

int CellIndex::seek(const CellCoord& target, int from) const
{
	const int count = cellCount();
	if (from >= count || !before(coord(from), target))
		return from;
	// gallop ahead, then search the last stretch
	int passed = from, step = 1;
	while (passed + step < count && before(coord(passed + step), target))
	{
		passed += step;
		step *= 2;
	}
	const auto first = m_coords.begin() + passed + 1;
	const auto last = m_coords.begin() + std::min(count, passed + step + 1);
	return static_cast<int>(std::lower_bound(first, last, target, before) - m_coords.begin());
}

int CellIndex::lowerBound(const CellCoord& target) const
{
	return static_cast<int>(std::lower_bound(m_coords.begin(), m_coords.end(), target, before) - m_coords.begin());
}

int CellIndex::find(const CellCoord& target) const
{
	const int cell = lowerBound(target);
	return cell < cellCount() && coord(cell) == target ? cell : -1;
}

CellCoord CellIndex::coordOf(const Eigen::Vector3d& point) const
{
	const Eigen::Vector3d cell = ((point - m_origin) / m_cellSize).array().floor();
	// NaN compares false both ways and ends up at the lower limit
	const Eigen::Vector3d clamped = cell.unaryExpr([](double v) { return v < kCoordLimit ? (v > -kCoordLimit ? v : -kCoordLimit) : kCoordLimit; });
	return clamped.cast<int64_t>();
}

Eigen::Vector3d CellIndex::centreOf(int cell) const
{
	return m_origin + (coord(cell).cast<double>().array() + 0.5).matrix() * m_cellSize;
}

// ------------------------------------------------------------- NeighbourGrid

NeighbourGrid::NeighbourGrid(CellIndex cells)
	: m_points(nullptr)
	, m_cells(std::move(cells))
{
}

NeighbourGrid::NeighbourGrid(NeighbourGrid&&) noexcept = default;
NeighbourGrid::~NeighbourGrid() = default;

NeighbourGrid NeighbourGrid::forRadius(const std::vector<Eigen::Vector3d>& points, const std::vector<int>* subset, double radius)
{
	const auto [low, high] = measurableBounds(points, subset);
	const double extent = indexedCount(points, subset) ? (high - low).maxCoeff() : 0.0;
	// a little over the radius, so that rounding can never put two points
	// within the radius more than one cell apart
	const double cell = finiteCell(std::max(radius * (1.0 + kSlack), extent / kMaxCellsPerAxis));
	NeighbourGrid grid(CellIndex(points, subset, indexedCount(points, subset) ? low : Eigen::Vector3d::Zero(), cell));
	grid.m_points = &points;
	return grid;
}

NeighbourGrid NeighbourGrid::forNearest(const std::vector<Eigen::Vector3d>& points, const std::vector<int>* subset, int k)
{
	const size_t n = indexedCount(points, subset);
	const auto [low, high] = measurableBounds(points, subset);
	const Eigen::Vector3d origin = n ? low : Eigen::Vector3d::Zero();
	// Cells of about 0.45 k points put the k nearest of most points inside
	// the 3x3x3 block around their cell, for surfaces and volumes alike.
	const double target = std::max(1.0, 0.45 * k);
	Eigen::Vector3d extent = n ? Eigen::Vector3d(high - low) : Eigen::Vector3d::Zero();
	std::sort(extent.data(), extent.data() + 3, std::greater<>());
	const double minCell = std::max(extent[0] / kMaxCellsPerAxis, std::numeric_limits<double>::min());
	double cell;
	if (extent[1] > 1e-9 * extent[0])    // a surface's spacing from its area
		cell = std::sqrt(extent[0]) * std::sqrt(extent[1] * target / static_cast<double>(n));
	else if (extent[0] > 0.0)    // points on a line
		cell = extent[0] / static_cast<double>(n) * target;
	else
		cell = 1.0;
	cell = finiteCell(std::max(cell, minCell));

	CellIndex cells(points, subset, origin, cell);
	for (int attempt = 0; attempt < 3 && cells.cellCount() > 0; ++attempt)
	{
		const double occupancy = static_cast<double>(n) / cells.cellCount();
		if (occupancy > 0.5 * target && occupancy < 2.0 * target)
			break;
		const double next = finiteCell(std::max(minCell, cell * std::sqrt(target / occupancy)));
		if (next == cell)
			break;
		cell = next;
		cells = CellIndex(points, subset, origin, cell);
	}
	NeighbourGrid grid(std::move(cells));
	grid.m_points = &points;
	return grid;
}

namespace {

void addCell(const CellIndex& cells, int cell, Candidates& out)
{
	out.index.insert(out.index.end(), cells.begin(cell), cells.end(cell));
	out.position.insert(out.position.end(), cells.positions(cell), cells.positions(cell) + cells.size(cell));
	out.cellStart.push_back(static_cast<int>(out.index.size()));
	out.cellLow.push_back(cells.origin() + cells.coord(cell).cast<double>() * cells.cellSize());
}

/// The points of the cells within `reach` cells of `centre` (per axis).
void gatherBlock(const CellIndex& cells, const CellCoord& centre, int64_t reach, Candidates& out)
{
	out.clear();
	const CellCoord low = (centre.array() - reach).matrix().cwiseMax(cells.lowCorner());
	const CellCoord high = (centre.array() + reach).matrix().cwiseMin(cells.highCorner());
	cells.forEachCellIn(low, high, [&](int cell) { addCell(cells, cell, out); });
}

/// How far `query` (inside cell `centre`) is from the outside of the block
/// of cells within `reach` of that cell.
double blockClearance(const CellIndex& cells, const Eigen::Vector3d& query, const CellCoord& centre, int64_t reach)
{
	const double h = cells.cellSize();
	const Eigen::Vector3d low = cells.origin() + ((centre.array() - reach).cast<double>() * h).matrix();
	const Eigen::Vector3d high = cells.origin() + ((centre.array() + reach + 1).cast<double>() * h).matrix();
	return std::min((query - low).minCoeff(), (high - query).minCoeff());
}

/// Offers every candidate to `nearest`, made anew for k. For large k the
/// cells nearest the query come first, and every cell farther than the
/// bound after them is passed over: none of its points could be kept.
void rankAll(const Candidates& candidates, const Eigen::Vector3d& query, int k, double cellSize, NearestList& nearest)
{
	nearest.reset(k);
	auto offerCell = [&](int cell) {
		for (int i = candidates.cellStart[static_cast<size_t>(cell)]; i < candidates.cellStart[static_cast<size_t>(cell) + 1]; ++i)
			nearest.offer((candidates.position[static_cast<size_t>(i)] - query).squaredNorm(), candidates.index[static_cast<size_t>(i)], i);
	};
	const int cells = candidates.cellCount();
	if (!NearestList::byBound(k))
	{
		for (int cell = 0; cell < cells; ++cell)
			offerCell(cell);
		return;
	}
	std::vector<std::pair<double, int>>& order = nearest.cellOrder();
	order.clear();
	for (int cell = 0; cell < cells; ++cell)
	{
		// the cell widened by far more than the rounding of its corner and
		// of the cell a point was put in
		const Eigen::Vector3d& low = candidates.cellLow[static_cast<size_t>(cell)];
		const double margin = kSlack * (cellSize + low.cwiseAbs().maxCoeff());
		const Eigen::Vector3d gap =
			(low - query).cwiseMax(query - low - Eigen::Vector3d::Constant(cellSize)).array() - margin;
		order.emplace_back(gap.cwiseMax(0.0).squaredNorm(), cell);
	}
	std::sort(order.begin(), order.end());
	for (const auto& [gap2, cell] : order)
	{
		if (gap2 > nearest.bound())
			break;
		offerCell(cell);
	}
}

/// rankAll, true when the k nearest are certain to be among the candidates
/// (the k-th is no farther than the block's outside).
bool rankCandidates(const Candidates& candidates, const Eigen::Vector3d& query, int k, double cellSize, double clearance,
					NearestList& nearest)
{
	if (static_cast<int>(candidates.index.size()) < k)
		return false;
	rankAll(candidates, query, k, cellSize, nearest);
	return nearest.farthest() <= clearance * clearance;
}

}    // namespace

double NeighbourGrid::radiusSearchPairs(double radius) const
{
	const int64_t reach = cellReach(radius, m_cells.cellSize());
	std::mutex mutex;
	double pairs = 0.0;
	Parallel::forChunks(static_cast<size_t>(m_cells.cellCount()), kCellChunk, [&](size_t b, size_t e) {
		BlockWalker walker(m_cells);
		double chunkPairs = 0.0;
		for (size_t c = b; c < e; ++c)
		{
			const int cell = static_cast<int>(c);
			double block = 0.0;
			auto count = [&](int other) { block += m_cells.size(other); };
			if (reach == 1)
				walker.visit(m_cells.coord(cell), count);
			else
				m_cells.forEachCellIn((m_cells.coord(cell).array() - reach).matrix(), (m_cells.coord(cell).array() + reach).matrix(), count);
			chunkPairs += block * m_cells.size(cell);
		}
		std::lock_guard<std::mutex> lock(mutex);
		pairs += chunkPairs;
	});
	return pairs;
}

void NeighbourGrid::forEachWithinRadius(double radius, const Visitor& visit) const
{
	const double r2 = radius * radius;
	const int64_t reach = cellReach(radius, m_cells.cellSize());
	Parallel::forChunks(static_cast<size_t>(m_cells.cellCount()), kCellChunk, [&](size_t b, size_t e) {
		Candidates candidates;
		BlockWalker walker(m_cells);
		std::vector<int> indices;
		std::vector<double> distances;
		std::vector<Eigen::Vector3d> positions;
		for (size_t c = b; c < e; ++c)
		{
			const int cell = static_cast<int>(c);
			if (reach == 1)
			{
				candidates.clear();
				walker.visit(m_cells.coord(cell), [&](int other) { addCell(m_cells, other, candidates); });
			}
			else
				gatherBlock(m_cells, m_cells.coord(cell), reach, candidates);
			const size_t count = candidates.index.size();
			const Eigen::Vector3d* position = m_cells.positions(cell);
			for (const int* p = m_cells.begin(cell); p != m_cells.end(cell); ++p, ++position)
			{
				const Eigen::Vector3d& q = *position;
				indices.clear();
				distances.clear();
				positions.clear();
				for (size_t i = 0; i < count; ++i)
				{
					const double d2 = (candidates.position[i] - q).squaredNorm();
					if (d2 <= r2)
					{
						indices.push_back(candidates.index[i]);
						distances.push_back(d2);
						positions.push_back(candidates.position[i]);
					}
				}
				visit(*p, Neighbours{indices.data(), distances.data(), static_cast<int>(indices.size()), positions.data()});
			}
		}
	});
}

void NeighbourGrid::forEachNearest(int k, const Visitor& visit, NeighbourOrder order) const
{
	k = std::min(k, pointCount());
	if (k <= 0)
		return;
	const std::vector<Eigen::Vector3d>& points = *m_points;
	std::mutex mutex;
	std::vector<int> leftOver;    // points whose k nearest may lie farther than 2 cells

	// the 3x3x3 block around each cell answers most points, then 5x5x5
	Parallel::forChunks(static_cast<size_t>(m_cells.cellCount()), kCellChunk, [&](size_t b, size_t e) {
		Candidates candidates;
		BlockWalker walker(m_cells);
		NearestList nearest;
		std::vector<int> missed;
		for (size_t c = b; c < e; ++c)
		{
			const int cell = static_cast<int>(c);
			const CellCoord& coord = m_cells.coord(cell);
			candidates.clear();
			walker.visit(coord, [&](int other) { addCell(m_cells, other, candidates); });
			const Eigen::Vector3d* position = m_cells.positions(cell);
			for (const int* p = m_cells.begin(cell); p != m_cells.end(cell); ++p, ++position)
			{
				const Eigen::Vector3d& q = *position;
				if (rankCandidates(candidates, q, k, m_cells.cellSize(), blockClearance(m_cells, q, coord, 1), nearest))
					nearest.visit(*p, candidates, visit, order);
				else
					missed.push_back(*p);
			}
		}
		std::vector<int> farOff;
		for (int p : missed)
		{
			const Eigen::Vector3d& q = points[static_cast<size_t>(p)];
			const CellCoord coord = m_cells.coordOf(q);
			gatherBlock(m_cells, coord, 2, candidates);
			if (rankCandidates(candidates, q, k, m_cells.cellSize(), blockClearance(m_cells, q, coord, 2), nearest))
				nearest.visit(p, candidates, visit, order);
			else
				farOff.push_back(p);
		}
		if (!farOff.empty())
		{
			std::lock_guard<std::mutex> lock(mutex);
			leftOver.insert(leftOver.end(), farOff.begin(), farOff.end());
		}
	});
	if (!leftOver.empty())
		nearestByTree(leftOver, k, visit, order);
}

void NeighbourGrid::nearestByTree(const std::vector<int>& queries, int k, const Visitor& visit, NeighbourOrder order) const
{
	// Isolated points: a search tree over blocks of 8x8x8 cells finds the
	// blocks near them, however far away those are. The k nearest points of
	// the nearest blocks bound the distance r of the true k nearest; every
	// point within r lies in a block whose centre is within r + half a block
	// diagonal, and in a cell of it no farther than r.
	constexpr double kBlock = 8.0;
	const int cellCount = m_cells.cellCount();
	const double h = m_cells.cellSize();
	std::vector<Eigen::Vector3d> cellCentres(static_cast<size_t>(cellCount));
	Parallel::forChunks(cellCentres.size(), 4096, [&](size_t b, size_t e) {
		for (size_t c = b; c < e; ++c)
			cellCentres[c] = m_cells.centreOf(static_cast<int>(c));
	});
	// blocks of cells: the cells whose centres share a block
	const CellIndex blocks(cellCentres, nullptr, m_cells.origin(), kBlock * h);
	const int blockCount = blocks.cellCount();
	std::vector<int> blockPoints(static_cast<size_t>(blockCount), 0);
	Eigen::MatrixXd centres(3, blockCount);
	for (int b = 0; b < blockCount; ++b)
	{
		for (const int* c = blocks.begin(b); c != blocks.end(b); ++c)
			blockPoints[static_cast<size_t>(b)] += m_cells.size(*c);
		centres.col(b) = blocks.centreOf(b);
	}
	const std::unique_ptr<PointIndex> tree = open3DBackend().pointIndex(centres);
	// a cell lies within half a cell of its centre, which lies in its block
	const double halfDiagonal = 0.5 * std::sqrt(3.0) * (kBlock + 1.0) * h;

	const std::vector<Eigen::Vector3d>& points = *m_points;
	Parallel::forChunks(queries.size(), 64, [&](size_t b, size_t e) {
		std::vector<int> found;
		std::vector<double> foundDistances;
		Candidates candidates;
		NearestList nearest;
		for (size_t i = b; i < e; ++i)
		{
			const int p = queries[i];
			const Eigen::Vector3d& q = points[static_cast<size_t>(p)];
			auto addBlock = [&](int block, double radius) {
				for (const int* c = blocks.begin(block); c != blocks.end(block); ++c)
				{
					const int cell = *c;
					const Eigen::Vector3d low = m_cells.origin() + m_cells.coord(cell).cast<double>() * h;
					const Eigen::Vector3d gap = (low - q).cwiseMax(q - low - Eigen::Vector3d::Constant(h)).cwiseMax(0.0);
					if (gap.squaredNorm() <= radius * radius)
						addCell(m_cells, cell, candidates);
				}
			};
			// an upper bound: the k-th nearest among the nearest blocks' points
			candidates.clear();
			const double everywhere = std::numeric_limits<double>::infinity();
			for (int wanted = std::min(blockCount, 4);; wanted = std::min(blockCount, 2 * wanted))
			{
				tree->searchKnn(q, wanted, found, foundDistances);
				int held = 0;
				size_t used = 0;
				while (used < found.size() && held < k)
					held += blockPoints[static_cast<size_t>(found[used++])];
				if (held >= k || wanted == blockCount)
				{
					for (size_t j = 0; j < used; ++j)
						addBlock(found[j], everywhere);
					break;
				}
			}
			rankAll(candidates, q, k, h, nearest);
			const double radius = std::sqrt(nearest.farthest()) * (1.0 + kSlack);
			// the exact k nearest: the cells within that bound
			tree->searchRadius(q, radius + halfDiagonal, found, foundDistances);
			candidates.clear();
			for (int block : found)
				addBlock(block, radius);
			rankAll(candidates, q, k, h, nearest);
			nearest.visit(p, candidates, visit, order);
		}
	});
}

}    // namespace Kestrava
