#pragma once
// Levenberg-Marquardt for the least-squares pose graph, over Ceres cost
// functions and Ceres robust losses. Private to the host library.
//
// It differs from Ceres's own trust-region minimizer in what follows an
// accepted step: it also tries twice, four times... that step while the cost
// keeps falling, then goes on along the previous step the same way. A robust
// kernel enters the Gauss-Newton model through its weight alone (Ceres drops
// a negative second derivative, and every kernel here has one), so where
// outliers pull, the model is far more curved than the cost: plain steps
// cover a fraction of the way and zig-zag, and the solve crawls for dozens
// of iterations. The longer steps and the momentum halve the iterations.
// It also keeps the factorisation's symbolic analysis from one iteration and
// one stage to the next.

#include "PoseGraphDetail.h"
#include "SparseFactor.h"

#include <ceres/cost_function.h>
#include <ceres/loss_function.h>

#include <Eigen/SparseCore>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace Kestrava {
namespace PoseGraphDetail {

/// A pose as the solver holds it.
struct PoseBlock
{
	std::array<double, 3> translation;
	std::array<double, 4> rotation;    // unit quaternion x, y, z, w
};

PoseBlock toBlock(const Eigen::Matrix4d& pose);
Eigen::Matrix4d fromBlock(const PoseBlock& block);

/// What one minimisation did.
struct MinimiserOutcome
{
	bool usable = false;       ///< the poses are finite
	bool lowered = false;      ///< the cost went down
	bool converged = false;    ///< it ended at a stationary point, not at the iteration limit
	std::string message;
};

class PoseGraphMinimiser
{
public:
	/// Over the free nodes of `graph` (those not `held`), each edge's error
	/// its relativePoseCost.
	PoseGraphMinimiser(const IndexedGraph& graph, const std::vector<bool>& held);

	/// Minimises the sum of loss(|error|^2) / 2 over the free poses, in place,
	/// for at most `maximumIterations` iterations, until the cost falls by less
	/// than `gainThreshold` of itself.
	MinimiserOutcome minimise(std::vector<PoseBlock>& poses, const ceres::LossFunction& loss, int maximumIterations,
							  double gainThreshold);

	/// Which edges make up the cost: all of them unless set; an edge left
	/// out adds nothing to the cost or to the normal equations.
	void setCountedEdges(std::vector<bool> counted);
	const std::vector<bool>& countedEdges() const { return m_counted; }
	/// Per edge, how much wider its kernel is than the loss given to
	/// minimise() (see kernelScales()): all 1 unless set.
	void setKernelScales(std::vector<double> scales);
	const std::vector<double>& kernelScales() const { return m_kernelScales; }
	/// Each edge's squared weighted error |error|^2 at `poses`, counted or
	/// not; infinite where it cannot be evaluated.
	std::vector<double> squaredErrors(const std::vector<PoseBlock>& poses) const;

private:
	using Matrix6d = Eigen::Matrix<double, 6, 6>;
	using Vector6d = Eigen::Matrix<double, 6, 1>;

	/// The cost at `poses`; NaN when an error cannot be evaluated.
	double cost(const std::vector<PoseBlock>& poses, const ceres::LossFunction& loss) const;
	/// The weighted error of edge `k` at `poses`; false when it cannot be evaluated.
	bool edgeError(size_t k, const std::vector<PoseBlock>& poses, Vector6d& error) const;
	/// The cost, and the Gauss-Newton system of the weighted errors at `poses`
	/// into m_hessian (lower triangle) and m_gradient. False when an error or
	/// its derivative cannot be evaluated.
	bool linearise(const std::vector<PoseBlock>& poses, const ceres::LossFunction& loss, double& cost);
	/// One error and its derivatives in the tangent space of both poses.
	bool evaluateEdge(size_t k, const std::vector<PoseBlock>& poses, Vector6d& error, Matrix6d& fromJacobian,
					  Matrix6d& toJacobian) const;
	void addBlock(int row, int column, const Matrix6d& block);
	/// The largest of first, 2 first, 4 first... (up to kLongestStretch) times
	/// `direction` from `poses` whose cost keeps falling below `best`, or 0
	/// when even the first does not; `best` becomes the cost reached.
	double furthestDescent(const std::vector<PoseBlock>& poses, const Eigen::VectorXd& direction, double first,
						   const ceres::LossFunction& loss, double& best) const;
	/// `poses` moved by `scale` times the tangent step `step`.
	std::vector<PoseBlock> moved(const std::vector<PoseBlock>& poses, const Eigen::VectorXd& step, double scale) const;

	const IndexedGraph& m_graph;
	std::vector<std::unique_ptr<ceres::CostFunction>> m_edgeCosts;
	std::vector<bool> m_counted;    ///< per edge: whether it makes up the cost
	std::vector<double> m_kernelScales;    ///< per edge: the widening of its kernel
	std::vector<int> m_variable;    ///< per node: its index among the free nodes, -1 when held
	int m_variableCount = 0;
	Eigen::SparseMatrix<double> m_hessian;    ///< lower triangle of J^T J, fixed pattern
	Eigen::VectorXd m_gradient;
	/// For the block (row, column) of m_hessian, row >= column: where each of
	/// its six columns starts in the value array.
	std::vector<std::array<Eigen::Index, 6>> m_blockStarts;
	std::vector<std::pair<int, int>> m_blockKeys;    ///< sorted (row, column) of m_blockStarts
	std::vector<Eigen::Index> m_diagonal;            ///< where each diagonal entry is
	/// m_hessian with the damping on its diagonal: the same pattern, kept so
	/// that no iteration allocates a system of its own
	Eigen::SparseMatrix<double> m_system;
	SparseFactor m_factor;
};

}    // namespace PoseGraphDetail
}    // namespace Kestrava
