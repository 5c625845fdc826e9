/*
 * Checks SparseFactor against Eigen's dense LDLT on symmetric positive definite matrices with the
 * block pattern of pose-graph normal equations. normalMatrix builds a dense matrix from random
 * per-edge Jacobians, and lowerPattern copies its lower triangle over the node and edge blocks
 * into a sparse matrix. Each of three graphs, a chain with loop closures, an 8x8 grid and a star,
 * is one test parameter. analyse runs once per pattern, and then factorise and solve run for each
 * matrix of that pattern.
 */
#include "posegraph/SparseFactor.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

using Kestrava::PoseGraphDetail::SparseFactor;

namespace {

using Edges = std::vector<std::pair<int, int>>;

// Nodes carry 6 parameters each. Edge ends are node indices in [0, nodes), and the same pair may
// appear more than once.
struct BlockGraph
{
	std::string name;
	int nodes;
	Edges edges;
};

/// The normal matrix of `graph`'s edges, each a random 6-row error of both
/// nodes' 6 parameters, and of a weak prior on every node: symmetric positive
/// definite, with a 6x6 block per node and per edge, as a pose graph's.
Eigen::MatrixXd normalMatrix(const BlockGraph& graph, unsigned seed)
{
	std::mt19937 random(seed);
	std::normal_distribution<double> normal;
	const int size = 6 * graph.nodes;
	// J^T J is only positive semidefinite, so the 1e-3 identity is what makes the sum positive
	// definite, including for any node or direction that no edge constrains.
	Eigen::MatrixXd a = 1e-3 * Eigen::MatrixXd::Identity(size, size);
	for (const auto& [from, to] : graph.edges)
	{
		Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(6, size);
		for (int r = 0; r < 6; ++r)
			for (int c = 0; c < 6; ++c)
			{
				jacobian(r, 6 * from + c) = normal(random);
				jacobian(r, 6 * to + c) = normal(random);
			}
		// J^T J is nonzero only in the from/from, to/to, from/to and to/from blocks, which are
		// exactly the blocks lowerPattern keeps.
		a += jacobian.transpose() * jacobian;
	}
	return a;
}

/// The lower triangle of `a` over the pattern of `graph`'s blocks, zeros kept.
Eigen::SparseMatrix<double> lowerPattern(const BlockGraph& graph, const Eigen::MatrixXd& a)
{
	std::vector<Eigen::Triplet<double>> entries;
	auto addBlock = [&](int row, int column) {
		// In a diagonal block, rows start at column c, so only the diagonal and the entries below
		// it are kept; off-diagonal blocks are copied whole.
		for (int c = 0; c < 6; ++c)
			for (int r = row == column ? c : 0; r < 6; ++r)
				entries.emplace_back(6 * row + r, 6 * column + c, a(6 * row + r, 6 * column + c));
	};
	for (int v = 0; v < graph.nodes; ++v)
		addBlock(v, v);
	for (const auto& [from, to] : graph.edges)
		addBlock(std::max(from, to), std::min(from, to));
	Eigen::SparseMatrix<double> lower(6 * graph.nodes, 6 * graph.nodes);
	// Duplicate edges emit the same entries twice. Keeping the first value instead of summing is
	// right because each value already holds the full total from a.
	lower.setFromTriplets(entries.begin(), entries.end(), [](double first, double) { return first; });
	lower.makeCompressed();
	return lower;
}

BlockGraph chainWithClosures()
{
	BlockGraph graph{"ChainWithClosures", 60, {}};
	for (int v = 1; v < graph.nodes; ++v)
		graph.edges.emplace_back(v - 1, v);
	// The fixed seed makes the closures repeatable. Draws with a == b are skipped, so at most 30
	// closures are added, and one may repeat a chain edge.
	std::mt19937 random(7);
	std::uniform_int_distribution<int> node(0, graph.nodes - 1);
	for (int k = 0; k < 30; ++k)
	{
		const int a = node(random), b = node(random);
		if (a != b)
			graph.edges.emplace_back(a, b);
	}
	return graph;
}

BlockGraph grid()
{
	BlockGraph graph{"Grid", 64, {}};
	// Node 8y + x is linked to its left and upper neighbours, which gives 2 * 8 * 7 = 112 edges.
	for (int y = 0; y < 8; ++y)
		for (int x = 0; x < 8; ++x)
		{
			if (x > 0)
				graph.edges.emplace_back(8 * y + x - 1, 8 * y + x);
			if (y > 0)
				graph.edges.emplace_back(8 * (y - 1) + x, 8 * y + x);
		}
	return graph;
}

BlockGraph star()
{
	BlockGraph graph{"Star", 30, {}};
	// Every edge ends at node 0, so all off-diagonal blocks sit in block column 0.
	for (int v = 1; v < graph.nodes; ++v)
		graph.edges.emplace_back(v, 0);
	return graph;
}

// gtest calls this to print a parameter in failure messages, so only the graph's name is shown.
void PrintTo(const BlockGraph& graph, std::ostream* out)
{
	*out << graph.name;
}

class SparseFactorOnGraph : public testing::TestWithParam<BlockGraph>
{
};

TEST_P(SparseFactorOnGraph, SolvesAsTheDenseFactorDoesForEachMatrixOfThePattern)
{
	const BlockGraph& graph = GetParam();
	SparseFactor factor;
	bool analysed = false;
	// one analysis, then several matrices of the same pattern, as the
	// iterations of a solve factorise them
	for (unsigned seed = 1; seed <= 3; ++seed)
	{
		const Eigen::MatrixXd a = normalMatrix(graph, seed);
		const Eigen::SparseMatrix<double> lower = lowerPattern(graph, a);
		// Later seeds reuse the first analysis. This works because lowerPattern gives the same
		// pattern for every seed and only the values change.
		if (!analysed)
			factor.analyse(lower);
		analysed = true;
		const Eigen::VectorXd rhs = Eigen::VectorXd::LinSpaced(a.rows(), -1.0, 2.0);
		// The reference solution comes from a dense LDLT of the full symmetric matrix.
		const Eigen::VectorXd expected = a.ldlt().solve(rhs);
		Eigen::VectorXd x;
		ASSERT_TRUE(factor.factorise(lower));
		ASSERT_TRUE(factor.solve(rhs, x));
		// Both checks are relative: the error in x and the residual a x - rhs.
		EXPECT_LT((x - expected).norm(), 1e-8 * expected.norm()) << "matrix " << seed;
		EXPECT_LT((a * x - rhs).norm(), 1e-9 * rhs.norm()) << "matrix " << seed;
	}
}

TEST_P(SparseFactorOnGraph, RefusesAMatrixThatIsNotPositiveDefinite)
{
	const BlockGraph& graph = GetParam();
	Eigen::MatrixXd a = normalMatrix(graph, 1);
	SparseFactor factor;
	factor.analyse(lowerPattern(graph, a));
	// one pose's parameter with a negative curvature
	a(6 * (graph.nodes / 2) + 2, 6 * (graph.nodes / 2) + 2) = -1.0;
	EXPECT_FALSE(factor.factorise(lowerPattern(graph, a)));
}

// The suffix of each test name is the graph's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(PoseGraph, SparseFactorOnGraph, testing::Values(chainWithClosures(), grid(), star()),
						 [](const testing::TestParamInfo<BlockGraph>& info) { return info.param.name; });

}    // namespace
