#pragma once
// How a robust kernel's loss is minimised over a pose graph, the same for the
// least-squares solution and for the refinement after motion averaging.
// Private to the host library.
//
// NONE and SCALE_DELTA keep every edge's pull. Every other kernel starts from
// the edges that agree with the odometry (the spanning forest of the most
// trustworthy edges predicts each other edge, with the drift its noise gathers
// on the way; see ClosureConsistency.h): an edge that contradicts it by more
// than 4 delta (a squared error above 16 delta^2 under the summed covariance)
// is set aside, so that false loop closures cannot capture the start. The
// kernel's loss is minimised over the rest; a closure whose error at that
// optimum is still beyond 4 delta conflicts with the graph and is set aside
// too, and one set aside whose error there is within 4 delta is taken back,
// before the kernel solves again. Where no edge conflicts, the answer is the
// kernel's own minimiser over every edge.

#include "PoseGraphMinimiser.h"
#include "RobustLoss.h"

#include <ceres/loss_function.h>

#include <vector>

namespace Kestrava {
namespace PoseGraphDetail {

struct KernelSettings
{
	LeastSquaresPoseGraphSolution::RobustKernel kernel;
	double delta;
	int maximumIterations;
	double gainThreshold;
};

/// The squared error beyond which an edge conflicts with the rest: (4 delta)^2.
double conflictLimit(double delta);

/// Whether `kernel` keeps every edge's pull, however far off the edge is.
bool keepsEveryEdge(LeastSquaresPoseGraphSolution::RobustKernel kernel);

/// The stages of one robust solve, in place on `blocks`. A stage whose poses
/// are unusable is warned about and ends the solve.
class RobustSolve
{
public:
	RobustSolve(const IndexedGraph& graph, const std::vector<bool>& held, PoseGraphMinimiser& minimiser,
				std::vector<PoseBlock>& blocks, const KernelSettings& settings)
		: m_graph(graph)
		, m_held(held)
		, m_minimiser(minimiser)
		, m_blocks(blocks)
		, m_settings(settings)
	{
		m_minimiser.setKernelScales(kernelScales(graph, settings.kernel, settings.delta));
	}

	/// Minimises `loss`, the loss of settings.kernel, from `blocks`; false
	/// when a stage gave unusable poses.
	bool run(const ceres::LossFunction& loss);

	/// Per edge: whether it is kept (all of them for a kernel that keeps every
	/// edge). Moves `blocks` to CAUCHY's optimum over the edges kept; empty
	/// when a stage gave unusable poses.
	std::vector<bool> edgesToKeep();

	/// Minimises `loss` from `blocks` over the edges `kept` (from edgesToKeep()),
	/// setting aside the closures that still conflict at its optimum.
	bool runKeeping(const ceres::LossFunction& loss, std::vector<bool> kept);

	/// Whether any stage lowered the cost.
	bool moved() const { return m_moved; }
	const MinimiserOutcome& last() const { return m_last; }

private:
	bool solveWith(const ceres::LossFunction& loss);
	/// The kernel's continuation: a redescending kernel is reached through
	/// CAUCHY, unless the poses are at CAUCHY's optimum already.
	bool solveStages(const ceres::LossFunction& loss, bool fromCauchy);
	/// solveStages() over the edges `kept`, then, when a closure conflicts at
	/// that optimum or one set aside agrees there, the kernel once more over
	/// the edges so sorted.
	bool solveSorting(const ceres::LossFunction& loss, std::vector<bool>& kept, bool fromCauchy);
	/// Each closure (an edge off the forest) kept when its error at `blocks`
	/// is within the conflict limit; whether that changed any.
	bool sortClosures(std::vector<bool>& kept) const;
	/// CAUCHY over `kept`, setting aside what conflicts at its optimum and
	/// taking back what no longer does, until the set settles.
	bool settleWithCauchy(std::vector<bool>& kept);

	const IndexedGraph& m_graph;
	const std::vector<bool>& m_held;
	PoseGraphMinimiser& m_minimiser;
	std::vector<PoseBlock>& m_blocks;
	const KernelSettings& m_settings;
	std::vector<bool> m_inForest;
	MinimiserOutcome m_last;
	bool m_moved = false;
};

}    // namespace PoseGraphDetail
}    // namespace Kestrava
