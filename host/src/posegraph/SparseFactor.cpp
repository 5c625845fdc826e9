#include "SparseFactor.h"

#include <cholmod.h>

#include <Eigen/Cholesky>
#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <vector>

namespace Kestrava {
namespace PoseGraphDetail {

namespace {

constexpr int kBlock = 6;
using Block = Eigen::Matrix<double, kBlock, kBlock>;
using BlockVector = Eigen::Matrix<double, kBlock, 1>;

/// CHOLMOD's default suite up to its nested dissection: the user's ordering
/// (none here), AMD, METIS, and METIS under constrained minimum degree.
constexpr int kOrderingsTried = 4;

/// The elimination order of the nodes whose lower pattern `below` lists (per
/// node, the nodes after it that it shares a block with): the one with the
/// least work of AMD, METIS and CHOLMOD's nested dissection. AMD alone stops
/// trying when its fill looks moderate, yet on the meshes of thousands of
/// poses that pose graphs make, nested dissection halves the work.
std::vector<int> eliminationOrder(const std::vector<std::vector<int>>& below)
{
	const int nodes = static_cast<int>(below.size());
	size_t entries = 0;
	for (const auto& rows : below)
		entries += rows.size() + 1;
	cholmod_common common;
	cholmod_start(&common);
	common.nmethods = kOrderingsTried;
	common.supernodal = CHOLMOD_SIMPLICIAL;
	std::vector<int> order(static_cast<size_t>(nodes));
	cholmod_sparse* pattern =
		cholmod_allocate_sparse(static_cast<size_t>(nodes), static_cast<size_t>(nodes), entries, 1, 1, -1, CHOLMOD_PATTERN, &common);
	cholmod_factor* symbolic = nullptr;
	if (pattern)
	{
		int* starts = static_cast<int*>(pattern->p);
		int* rows = static_cast<int*>(pattern->i);
		int at = 0;
		for (int j = 0; j < nodes; ++j)
		{
			starts[j] = at;
			rows[at++] = j;
			for (int i : below[static_cast<size_t>(j)])
				rows[at++] = i;
		}
		starts[nodes] = at;
		symbolic = cholmod_analyze(pattern, &common);
	}
	if (symbolic && symbolic->Perm)
		std::copy_n(static_cast<const int*>(symbolic->Perm), nodes, order.begin());
	else
		for (int j = 0; j < nodes; ++j)
			order[static_cast<size_t>(j)] = j;
	cholmod_free_factor(&symbolic, &common);
	cholmod_free_sparse(&pattern, &common);
	cholmod_finish(&common);
	return order;
}

}    // namespace

// A Cholesky factor of 6x6 blocks, one per pair of poses: the pattern is
// analysed on the graph of the nodes, which is 36 times smaller than that of
// the scalars, and each update is a fixed-size block product that runs near
// the machine's peak, where a scalar simplicial factorisation spends its time
// on indexing. It runs on the calling thread only.
struct SparseFactor::Backend
{
	int nodes = 0;
	std::vector<int> order;       ///< the node eliminated k-th
	std::vector<int> rank;        ///< when each node is eliminated
	std::vector<int> firstSlot;   ///< per eliminated column: where its blocks below the diagonal start
	std::vector<int> slotRow;     ///< per block below the diagonal: its row, in elimination order, ascending per column
	/// per eliminated row: the (column, slot) of its blocks left of the diagonal
	std::vector<std::vector<std::pair<int, int>>> rowSlots;
	std::vector<Block, Eigen::aligned_allocator<Block>> below;    ///< the factor's blocks below the diagonal
	std::vector<Block, Eigen::aligned_allocator<Block>> diagonal; ///< the factor's diagonal blocks
	/// per block of the input's lower triangle: its row and column node and
	/// where each of its six scalar columns starts in the value array
	struct InputBlock
	{
		int row, column;
		std::array<Eigen::Index, kBlock> starts;
	};
	std::vector<InputBlock> input;
	std::vector<int> slotOf;      ///< scratch: the slot of each row in the column being factorised
};

SparseFactor::SparseFactor()
	: m_backend(std::make_unique<Backend>())
{
}

SparseFactor::~SparseFactor() = default;

void SparseFactor::analyse(const Eigen::SparseMatrix<double>& lower)
{
	Backend& b = *m_backend;
	b.nodes = static_cast<int>(lower.cols() / kBlock);
	const auto nodeCount = static_cast<size_t>(b.nodes);
	b.input.clear();
	std::vector<std::vector<int>> belowInput(nodeCount);
	for (int j = 0; j < b.nodes; ++j)
	{
		// the blocks of node column j: runs of rows within one node
		const Eigen::Index first = lower.outerIndexPtr()[kBlock * j];
		const Eigen::Index last = lower.outerIndexPtr()[kBlock * j + 1];
		for (Eigen::Index at = first; at < last;)
		{
			const int i = lower.innerIndexPtr()[at] / kBlock;
			Backend::InputBlock block{i, j, {}};
			for (int c = 0; c < kBlock; ++c)
			{
				const int* begin = lower.innerIndexPtr() + lower.outerIndexPtr()[kBlock * j + c];
				const int* end = lower.innerIndexPtr() + lower.outerIndexPtr()[kBlock * j + c + 1];
				const int firstRow = i == j ? kBlock * i + c : kBlock * i;
				block.starts[static_cast<size_t>(c)] = std::lower_bound(begin, end, firstRow) - lower.innerIndexPtr();
			}
			b.input.push_back(block);
			if (i != j)
				belowInput[static_cast<size_t>(j)].push_back(i);
			while (at < last && lower.innerIndexPtr()[at] / kBlock == i)
				++at;
		}
	}
	b.order = eliminationOrder(belowInput);
	b.rank.assign(nodeCount, 0);
	for (int k = 0; k < b.nodes; ++k)
		b.rank[static_cast<size_t>(b.order[static_cast<size_t>(k)])] = k;

	// each column's pattern: its own input rows and its children's patterns
	std::vector<std::vector<int>> pattern(nodeCount);
	for (const Backend::InputBlock& block : b.input)
		if (block.row != block.column)
		{
			const int p = b.rank[static_cast<size_t>(block.row)], q = b.rank[static_cast<size_t>(block.column)];
			pattern[static_cast<size_t>(std::min(p, q))].push_back(std::max(p, q));
		}
	std::vector<int> marker(nodeCount, -1);
	std::vector<std::vector<int>> children(nodeCount);
	b.firstSlot.assign(nodeCount + 1, 0);
	b.slotRow.clear();
	for (int k = 0; k < b.nodes; ++k)
	{
		std::vector<int>& rows = pattern[static_cast<size_t>(k)];
		for (int child : children[static_cast<size_t>(k)])
			for (int r : pattern[static_cast<size_t>(child)])
				if (r > k)
					rows.push_back(r);
		std::vector<int> unique;
		for (int r : rows)
			if (marker[static_cast<size_t>(r)] != k)
			{
				marker[static_cast<size_t>(r)] = k;
				unique.push_back(r);
			}
		std::sort(unique.begin(), unique.end());
		rows = std::move(unique);
		if (!rows.empty())
			children[static_cast<size_t>(rows.front())].push_back(k);
		b.firstSlot[static_cast<size_t>(k)] = static_cast<int>(b.slotRow.size());
		b.slotRow.insert(b.slotRow.end(), rows.begin(), rows.end());
	}
	b.firstSlot[nodeCount] = static_cast<int>(b.slotRow.size());
	b.rowSlots.assign(nodeCount, {});
	for (int k = 0; k < b.nodes; ++k)
		for (int s = b.firstSlot[static_cast<size_t>(k)]; s < b.firstSlot[static_cast<size_t>(k) + 1]; ++s)
			b.rowSlots[static_cast<size_t>(b.slotRow[static_cast<size_t>(s)])].emplace_back(k, s);
	b.below.assign(b.slotRow.size(), Block::Zero());
	b.diagonal.assign(nodeCount, Block::Zero());
	b.slotOf.assign(nodeCount, -1);
}

bool SparseFactor::factorise(const Eigen::SparseMatrix<double>& lower)
{
	Backend& b = *m_backend;
	std::fill(b.below.begin(), b.below.end(), Block::Zero());
	const double* values = lower.valuePtr();
	for (const Backend::InputBlock& block : b.input)
	{
		const int p = b.rank[static_cast<size_t>(block.row)], q = b.rank[static_cast<size_t>(block.column)];
		if (p == q)
		{
			Block& d = b.diagonal[static_cast<size_t>(p)];
			for (int c = 0; c < kBlock; ++c)
				for (int r = c; r < kBlock; ++r)
					d(r, c) = d(c, r) = values[block.starts[static_cast<size_t>(c)] + (r - c)];
			continue;
		}
		Block a;
		for (int c = 0; c < kBlock; ++c)
			for (int r = 0; r < kBlock; ++r)
				a(r, c) = values[block.starts[static_cast<size_t>(c)] + r];
		// block (row, column) of the input; the factor holds (later, earlier)
		const int column = std::min(p, q), row = std::max(p, q);
		const int* begin = b.slotRow.data() + b.firstSlot[static_cast<size_t>(column)];
		const int* end = b.slotRow.data() + b.firstSlot[static_cast<size_t>(column) + 1];
		const auto slot = static_cast<size_t>(std::lower_bound(begin, end, row) - b.slotRow.data());
		if (p > q)
			b.below[slot] = a;
		else
			b.below[slot] = a.transpose();
	}

	for (int j = 0; j < b.nodes; ++j)
	{
		const int first = b.firstSlot[static_cast<size_t>(j)], last = b.firstSlot[static_cast<size_t>(j) + 1];
		for (int s = first; s < last; ++s)
			b.slotOf[static_cast<size_t>(b.slotRow[static_cast<size_t>(s)])] = s;
		Block& d = b.diagonal[static_cast<size_t>(j)];
		for (const auto& [k, s] : b.rowSlots[static_cast<size_t>(j)])
		{
			const Block& ljk = b.below[static_cast<size_t>(s)];
			d.noalias() -= ljk * ljk.transpose();
			for (int t = s + 1; t < b.firstSlot[static_cast<size_t>(k) + 1]; ++t)
				b.below[static_cast<size_t>(b.slotOf[static_cast<size_t>(b.slotRow[static_cast<size_t>(t)])])].noalias() -=
					b.below[static_cast<size_t>(t)] * ljk.transpose();
		}
		const Eigen::LLT<Block> llt(d);
		if (llt.info() != Eigen::Success || !llt.matrixLLT().allFinite())
			return false;
		d = llt.matrixL();
		// L_ij = A_ij L_jj^-T: one inverse of the small triangle, then
		// fixed-size products, rather than a general solve per block
		const Block inverseTransposed =
			d.triangularView<Eigen::Lower>().solve(Block::Identity()).transpose();
		for (int s = first; s < last; ++s)
		{
			Block& lij = b.below[static_cast<size_t>(s)];
			lij = (lij * inverseTransposed).eval();
		}
	}
	return true;
}

bool SparseFactor::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x)
{
	const Backend& b = *m_backend;
	Eigen::VectorXd y(rhs.size());
	for (int k = 0; k < b.nodes; ++k)
		y.segment<kBlock>(kBlock * k) = rhs.segment<kBlock>(kBlock * b.order[static_cast<size_t>(k)]);
	for (int k = 0; k < b.nodes; ++k)
	{
		b.diagonal[static_cast<size_t>(k)].triangularView<Eigen::Lower>().solveInPlace(y.segment<kBlock>(kBlock * k));
		const BlockVector yk = y.segment<kBlock>(kBlock * k);
		for (int s = b.firstSlot[static_cast<size_t>(k)]; s < b.firstSlot[static_cast<size_t>(k) + 1]; ++s)
			y.segment<kBlock>(kBlock * b.slotRow[static_cast<size_t>(s)]).noalias() -= b.below[static_cast<size_t>(s)] * yk;
	}
	for (int k = b.nodes - 1; k >= 0; --k)
	{
		BlockVector yk = y.segment<kBlock>(kBlock * k);
		for (int s = b.firstSlot[static_cast<size_t>(k)]; s < b.firstSlot[static_cast<size_t>(k) + 1]; ++s)
			yk.noalias() -= b.below[static_cast<size_t>(s)].transpose() * y.segment<kBlock>(kBlock * b.slotRow[static_cast<size_t>(s)]);
		b.diagonal[static_cast<size_t>(k)].transpose().triangularView<Eigen::Upper>().solveInPlace(yk);
		y.segment<kBlock>(kBlock * k) = yk;
	}
	x.resize(rhs.size());
	for (int k = 0; k < b.nodes; ++k)
		x.segment<kBlock>(kBlock * b.order[static_cast<size_t>(k)]) = y.segment<kBlock>(kBlock * k);
	return x.allFinite();
}

}    // namespace PoseGraphDetail
}    // namespace Kestrava
