// Distance subsampling: the greedy pass in point order that keeps a valid
// point unless a point kept before it lies closer than the radius, decided
// batch after batch with the searches of a batch in parallel and in the
// grid's cell order.

#include "FilterModes.h"

#include <kestrava/algorithms/filtering/NeighbourGrid.h>
#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/algorithms/parallel/Scratch.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Kestrava {
namespace Filtering {

namespace {

/// Distance subsampling decides the points batch after batch, in point
/// order. Past half a million points a batch is a share of the cloud (a
/// quarter to an eighth), so that its points, searched in cell order, lie
/// close together in the grid and a batch reads the grid in one sweep
/// whatever the size of the cloud (a batch of a fixed size would be
/// scattered over a large cloud, each of its searches a cache miss). Fewer
/// batches would note more neighbours for the decisions, which run on one
/// core. Batches hold a power of two of points.
constexpr size_t kBatches = 8;
constexpr int kMinBatchBits = 16;
/// Points searched per parallel task, and how many neighbours a task notes
/// for the decisions in point order (about 64 a point). A point that would
/// note more is decided by a search of its own when its turn comes: a
/// cloud crowded within the radius costs time then, not memory.
constexpr size_t kRange = 1024;
constexpr size_t kRangeNotes = kRange * 64;
/// Ranges searched on one thread before another is worth waking: a few
/// thousand searches cost about what a wake does, and the decisions that
/// follow run on one core.
constexpr size_t kRangesPerThread = 16;
/// The shortest stretch of a loop that does little for each element worth
/// handing to another thread (waking one costs more than thousands of such
/// elements).
constexpr size_t kLightChunk = size_t(1) << 16;
/// The columns of a 3x3x3 block of cells, the centre's own row of columns
/// first: a point that crowds another lies there most often, and ends its
/// search.
constexpr std::array<int, 9> kColumnDx{0, 0, 0, -1, -1, -1, 1, 1, 1};
constexpr std::array<int, 9> kColumnDy{-1, 0, 1, -1, 0, 1, -1, 0, 1};

/// Grid positions (places in the grid's cell order) [from, to).
struct PositionRun
{
	uint32_t from = 0, to = 0;
};

/// The 3x3x3 block of cells around one cell, as runs of grid positions: a
/// column of cells, or columns next to each other in cell order.
struct Block
{
	std::array<PositionRun, 9> runs;
	size_t count = 0;
};

/// The blocks around the cells of a grid for radius searches, found from the
/// cells' coordinates packed into 64-bit keys: a branch-free look at the next
/// few keys of each column, where comparing coordinates would branch.
class BlockFinder
{
public:
	explicit BlockFinder(const CellIndex& cells)
		: m_cells(cells)
		, m_range(cells.highCorner() - cells.lowCorner())
	{
		const int bitsZ = bitWidth(m_range.z());
		m_shiftY = bitsZ;
		m_shiftX = bitsZ + bitWidth(m_range.y());
		if (m_shiftX + bitWidth(m_range.x()) > 63)
			throw std::logic_error("The cell keys of a radius search grid take more than 63 bits");
		const size_t count = static_cast<size_t>(cells.cellCount());
		// keys past the last cell that no key reaches, for the looks ahead
		m_keys.assign(count + kLookAhead, std::numeric_limits<uint64_t>::max());
		Parallel::forChunks(count, kLightChunk, [&](size_t b, size_t e) {
			for (size_t c = b; c < e; ++c)
			{
				const CellCoord relative = cells.coord(static_cast<int>(c)) - cells.lowCorner();
				m_keys[c] = columnKey(relative.x(), relative.y()) | static_cast<uint64_t>(relative.z());
			}
		});
	}

	/// Where the search of the columns around successive cells has got to.
	using Cursors = std::array<size_t, 9>;

	/// The block around `cell`, which must not come before the cell of the
	/// previous call with these cursors (zero at first).
	void find(int cell, Cursors& cursors, Block& block) const
	{
		const CellCoord relative = m_cells.coord(cell) - m_cells.lowCorner();
		const uint64_t zLow = static_cast<uint64_t>(std::max<int64_t>(relative.z() - 1, 0));
		const uint64_t zHigh = static_cast<uint64_t>(std::min(relative.z() + 1, m_range.z()));
		const int* first = m_cells.order().data();
		block.count = 0;
		for (size_t column = 0; column < 9; ++column)
		{
			const int64_t x = relative.x() + kColumnDx[column], y = relative.y() + kColumnDy[column];
			if (x < 0 || x > m_range.x() || y < 0 || y > m_range.y())
				continue;
			const uint64_t key = columnKey(x, y);
			const size_t low = lowerBoundFrom(cursors[column], key | zLow);
			cursors[column] = low;
			// a column holds at most three cells between zLow and zHigh
			const uint64_t high = key | zHigh;
			const size_t end = low + (m_keys[low] <= high) + (m_keys[low + 1] <= high) + (m_keys[low + 2] <= high);
			if (end == low)
				continue;
			const uint32_t from = static_cast<uint32_t>(m_cells.begin(static_cast<int>(low)) - first);
			const uint32_t to = static_cast<uint32_t>(m_cells.begin(static_cast<int>(end)) - first);
			if (block.count > 0 && block.runs[block.count - 1].to == from)
				block.runs[block.count - 1].to = to;
			else
				block.runs[block.count++] = {from, to};
		}
	}

private:
	static constexpr size_t kLookAhead = 8;

	static int bitWidth(int64_t value)
	{
		int bits = 0;
		while (bits < 63 && (value >> bits) != 0)
			++bits;
		return bits;
	}

	uint64_t columnKey(int64_t x, int64_t y) const
	{
		return (static_cast<uint64_t>(x) << m_shiftX) | (static_cast<uint64_t>(y) << m_shiftY);
	}

	/// The first cell from `from` on whose key is not below `key`.
	size_t lowerBoundFrom(size_t from, uint64_t key) const
	{
		const uint64_t* ahead = m_keys.data() + from;
		size_t below = 0;
		for (size_t k = 0; k < kLookAhead; ++k)
			below += ahead[k] < key;
		if (below < kLookAhead)
			return from + below;
		// farther: gallop, then search the last stretch
		const size_t count = m_keys.size() - kLookAhead;
		size_t passed = from + kLookAhead - 1, step = kLookAhead;
		while (passed + step < count && m_keys[passed + step] < key)
		{
			passed += step;
			step *= 2;
		}
		const auto begin = m_keys.begin() + static_cast<std::ptrdiff_t>(passed + 1);
		const auto end = m_keys.begin() + static_cast<std::ptrdiff_t>(std::min(count, passed + step + 1));
		return static_cast<size_t>(std::lower_bound(begin, end, key) - m_keys.begin());
	}

	const CellIndex& m_cells;
	const CellCoord m_range;
	int m_shiftX = 0, m_shiftY = 0;
	Scratch::Vector<uint64_t> m_keys;
};

/// The point-order greedy of distance subsampling: a valid point is kept
/// unless a point kept before it lies closer than the radius. The grid
/// holds the valid points (at least one); what has been decided is kept by
/// grid position too, so that the searches, taken in cell order, read the
/// grid and the decisions so far in a sweep.
class DistanceGreedy
{
public:
	DistanceGreedy(const CellIndex& cells, size_t pointCount, double radius)
		: m_cells(cells)
		, m_blocks(cells)
		, m_order(cells.order().data())
		, m_positions(cells.pointCount() ? cells.positions(0) : nullptr)
		, m_r2(radius * radius)
		, m_pointCount(pointCount)
		, m_kept(pointCount, 0)
		, m_keptAt(static_cast<size_t>(cells.pointCount()), 0)
	{
	}

	/// The flags of the kept points, by point.
	std::vector<uint8_t> run()
	{
		int lengthBits = kMinBatchBits;
		while ((size_t(1) << lengthBits) * kBatches < m_pointCount)
			++lengthBits;
		const size_t length = size_t(1) << lengthBits;
		const std::vector<size_t> starts = sortIntoBatches(lengthBits);
		for (size_t batch = 0; batch + 1 < starts.size(); ++batch)
		{
			const size_t first = batch * length;
			const uint32_t* positions = m_batchPositions.get() + starts[batch];
			const size_t count = starts[batch + 1] - starts[batch];
			searchBatch(positions, count, first, std::min(length, m_pointCount - first));
			decideBatch(first);
			Parallel::forChunks(count, kLightChunk, [&](size_t b, size_t e) {
				for (size_t s = b; s < e; ++s)
					m_keptAt[positions[s]] = m_kept[static_cast<size_t>(m_order[positions[s]])];
			});
		}
		return std::move(m_kept);
	}

private:
	/// How the search left a point of the batch: crowded by a point kept in
	/// an earlier batch (or not valid), clear of every earlier point, waiting
	/// for the fates of the earlier points of its batch that it noted, or
	/// waiting to be searched again in its turn.
	enum class Verdict : uint8_t
	{
		Crowded,
		Clear,
		Noted,
		Deferred
	};
	/// A point waiting for its turn: its notes (in its range's, [from, to))
	/// and its grid position.
	struct Waiting
	{
		uint32_t from = 0, to = 0, position = 0;
	};
	/// What the search of one range of a batch's points left waiting.
	struct RangeSearch
	{
		Scratch::Vector<Waiting> waiting;
		Scratch::Vector<uint32_t> notes;    // by place in the batch
	};

	/// Sorts the grid positions by the batch of their points, each batch's in
	/// cell order, into m_batchPositions, notes the cell of every grid
	/// position, and returns where each batch starts (and one more for the
	/// end).
	std::vector<size_t> sortIntoBatches(int lengthBits)
	{
		const size_t m = static_cast<size_t>(m_cells.pointCount());
		const size_t batches = ((m_pointCount - 1) >> lengthBits) + 1;
		m_cellAt.resize(m);
		Parallel::forChunks(static_cast<size_t>(m_cells.cellCount()), kLightChunk, [&](size_t b, size_t e) {
			for (size_t c = b; c < e; ++c)
			{
				const int cell = static_cast<int>(c);
				std::fill(m_cellAt.begin() + (m_cells.begin(cell) - m_order), m_cellAt.begin() + (m_cells.end(cell) - m_order), cell);
			}
		});
		// a counting sort over fixed parts of the grid, so that each batch
		// takes its positions in order whatever the number of cores
		const size_t parts = std::max<size_t>(1, std::min<size_t>(64, m / (4 * kLightChunk)));
		auto bound = [&](size_t part) { return m * part / parts; };
		std::vector<size_t> offsets(parts * batches, 0);
		Parallel::forChunks(parts, 1, [&](size_t b, size_t e) {
			for (size_t part = b; part < e; ++part)
				for (size_t t = bound(part); t < bound(part + 1); ++t)
					++offsets[part * batches + (static_cast<size_t>(m_order[t]) >> lengthBits)];
		});
		std::vector<size_t> starts(batches + 1, 0);
		size_t next = 0;
		for (size_t batch = 0; batch < batches; ++batch)
		{
			starts[batch] = next;
			for (size_t part = 0; part < parts; ++part)
				next += std::exchange(offsets[part * batches + batch], next);
		}
		starts[batches] = next;
		m_batchPositions = Scratch::uninitialized<uint32_t>(m);
		Parallel::forChunks(parts, 1, [&](size_t b, size_t e) {
			for (size_t part = b; part < e; ++part)
			{
				size_t* offset = &offsets[part * batches];
				for (size_t t = bound(part); t < bound(part + 1); ++t)
					m_batchPositions[offset[static_cast<size_t>(m_order[t]) >> lengthBits]++] = static_cast<uint32_t>(t);
			}
		});
		return starts;
	}

	/// Whether a point kept in an earlier batch (the batch's own points begin
	/// at `first`) lies closer than the radius to the point at grid position
	/// t; the nearer points of the batch that come before it are written to
	/// `notes` from `count` on, by their place in the batch, and counted.
	bool crowdedFromEarlierBatches(uint32_t t, const Block& block, uint32_t first, Scratch::Vector<uint32_t>& notes, size_t& count) const
	{
		const uint32_t i = static_cast<uint32_t>(m_order[t]);
		const Eigen::Vector3d q = m_positions[t];
		for (size_t r = 0; r < block.count; ++r)
		{
			const PositionRun run = block.runs[r];
			if (notes.size() < count + (run.to - run.from))
				notes.resize(2 * (count + (run.to - run.from)));
			uint32_t* note = notes.data();
			// Without a branch per point: whether a point is near, and
			// earlier, is a coin toss. A note past the count is scratch.
			bool crowded = false;
			for (uint32_t u = run.from; u < run.to; ++u)
			{
				const uint32_t j = static_cast<uint32_t>(m_order[u]);
				const bool near = (j < i) & ((m_positions[u] - q).squaredNorm() < m_r2);
				const bool earlierBatch = j < first;
				crowded |= near & earlierBatch & (m_keptAt[u] != 0);
				note[count] = j - first;
				count += near & !earlierBatch;
			}
			if (crowded)
				return true;
		}
		return false;
	}

	/// Whether a kept point lies closer than the radius to the point at grid
	/// position t, every point before it decided.
	bool crowdedByKept(uint32_t t) const
	{
		const int i = m_order[t];
		const Eigen::Vector3d q = m_positions[t];
		const CellCoord& centre = m_cells.coord(m_cellAt[t]);
		bool crowded = false;
		m_cells.forEachCellIn((centre.array() - 1).matrix(), (centre.array() + 1).matrix(), [&](int cell) {
			const Eigen::Vector3d* position = m_cells.positions(cell);
			for (const int* p = m_cells.begin(cell); !crowded && p != m_cells.end(cell); ++p, ++position)
				crowded = *p < i && m_kept[static_cast<size_t>(*p)] && (*position - q).squaredNorm() < m_r2;
		});
		return crowded;
	}

	/// Searches the points of the batch from `first` on (at the `count` grid
	/// positions given, in cell order) in parallel: a point kept in an
	/// earlier batch settles a point at once, the batch's own earlier
	/// neighbours are noted.
	void searchBatch(const uint32_t* positions, size_t count, size_t first, size_t length)
	{
		m_verdicts.assign(length, Verdict::Crowded);
		m_waitingAt.resize(length);
		m_searches = Parallel::mapRanges<RangeSearch>(count, kRange, [&](size_t b, size_t e) {
			const uint32_t range = static_cast<uint32_t>(b / kRange);
			RangeSearch search;
			size_t noteCount = 0;
			BlockFinder::Cursors cursors{};
			Block block;
			int blockCell = -1;
			for (size_t s = b; s < e; ++s)
			{
				const uint32_t t = positions[s];
				if (m_cellAt[t] != blockCell)
					m_blocks.find(blockCell = m_cellAt[t], cursors, block);
				const size_t place = static_cast<size_t>(m_order[t]) - first;
				const size_t from = noteCount;
				Verdict verdict;
				if (crowdedFromEarlierBatches(t, block, static_cast<uint32_t>(first), search.notes, noteCount))
					verdict = Verdict::Crowded;
				else if (noteCount == from)
					verdict = Verdict::Clear;
				else
					verdict = noteCount > kRangeNotes ? Verdict::Deferred : Verdict::Noted;
				if (verdict != Verdict::Noted)
					noteCount = from;
				if (verdict == Verdict::Noted || verdict == Verdict::Deferred)
				{
					m_waitingAt[place] = range * kRange + static_cast<uint32_t>(search.waiting.size());
					search.waiting.push_back({static_cast<uint32_t>(from), static_cast<uint32_t>(noteCount), t});
				}
				m_verdicts[place] = verdict;
			}
			search.notes.resize(noteCount);
			return search;
		}, kRangesPerThread);
	}

	/// Decides the points of the batch from `first` on, in point order.
	void decideBatch(size_t first)
	{
		for (size_t k = 0; k < m_verdicts.size(); ++k)
		{
			const Verdict verdict = m_verdicts[k];
			bool kept = verdict == Verdict::Clear;
			if (verdict == Verdict::Noted || verdict == Verdict::Deferred)
			{
				const RangeSearch& search = m_searches[m_waitingAt[k] / kRange];
				const Waiting& waiting = search.waiting[m_waitingAt[k] % kRange];
				kept = true;
				for (uint32_t e = waiting.from; kept && e < waiting.to; ++e)
					kept = !m_kept[first + search.notes[e]];
				if (verdict == Verdict::Deferred)
					kept = !crowdedByKept(waiting.position);
			}
			m_kept[first + k] = kept;
		}
	}

	const CellIndex& m_cells;
	const BlockFinder m_blocks;
	const int* m_order;
	const Eigen::Vector3d* m_positions;
	const double m_r2;
	const size_t m_pointCount;
	std::vector<uint8_t> m_kept;      // by point
	Scratch::Vector<uint8_t> m_keptAt;    // by grid position, once its batch is decided
	Scratch::Vector<int> m_cellAt;        // by grid position
	Scratch::Array<uint32_t> m_batchPositions;
	// the batch being decided, by place in the batch (point less its first)
	Scratch::Vector<Verdict> m_verdicts;
	Scratch::Vector<uint32_t> m_waitingAt;    // range * kRange + place in the range's waiting
	std::vector<RangeSearch> m_searches;
};

}    // namespace

FilteredCloud distanceSubsampling(const PointCloud& cloud, const Settings& s)
{
	const ValidPoints valid(cloud);
	const NeighbourGrid grid = NeighbourGrid::forRadius(cloud.points(), valid.subset(), s.subsampleRadius);
	if (grid.pointCount() == 0)
		return select(cloud, std::vector<uint8_t>(cloud.points().size(), 0));
	return select(cloud, DistanceGreedy(grid.cells(), cloud.points().size(), s.subsampleRadius).run());
}

}    // namespace Filtering
}    // namespace Kestrava
