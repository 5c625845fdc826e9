#include "RobustSolve.h"

#include "ClosureConsistency.h"

#include <algorithm>
#include <memory>

namespace Kestrava {
namespace PoseGraphDetail {

namespace {

using RobustKernel = LeastSquaresPoseGraphSolution::RobustKernel;

/// How far beyond delta an edge's error lies when it conflicts with the rest
/// of the graph: 4 delta. An edge whose information matches its noise does not
/// get there (chi^2 with 6 degrees of freedom exceeds 16 delta^2, 125 for the
/// default delta, with a probability below 1e-23); a false loop closure, off
/// by the size of the place it confuses, is far beyond it.
constexpr double kConflictInDeltas = 4.0;

/// The kernels solved with in turn. A redescending kernel gives a gross
/// outlier no pull at all, but from a far start it gives none to the true
/// edges either and stays in the basin it starts in; CAUCHY, whose weight
/// never reaches zero, first brings the poses into the right basin.
std::vector<RobustKernel> continuation(RobustKernel kernel)
{
	switch (kernel)
	{
	case RobustKernel::DCS:
	case RobustKernel::GEMAN_MC_CLURE:
	case RobustKernel::SATURATED:
	case RobustKernel::TUKEY:
	case RobustKernel::WELSCH: return {RobustKernel::CAUCHY, kernel};
	default: return {kernel};
	}
}

}    // namespace

double conflictLimit(double delta)
{
	return kConflictInDeltas * kConflictInDeltas * delta * delta;
}

bool keepsEveryEdge(RobustKernel kernel)
{
	return kernel == RobustKernel::NONE || kernel == RobustKernel::SCALE_DELTA;
}

bool RobustSolve::solveWith(const ceres::LossFunction& loss)
{
	m_last = m_minimiser.minimise(m_blocks, loss, m_settings.maximumIterations, m_settings.gainThreshold);
	m_moved = m_moved || m_last.lowered;
	if (!m_last.usable)
		warn("Pose graph optimisation failed: " + m_last.message);
	return m_last.usable;
}

bool RobustSolve::solveStages(const ceres::LossFunction& loss, bool fromCauchy)
{
	for (RobustKernel stage : continuation(m_settings.kernel))
	{
		if (stage != m_settings.kernel && fromCauchy)
			continue;
		const std::unique_ptr<ceres::LossFunction> stageLoss =
			stage == m_settings.kernel ? nullptr : makeRobustLoss(stage, m_settings.delta);
		if (!solveWith(stageLoss ? *stageLoss : loss))
			return false;
	}
	return true;
}

bool RobustSolve::solveSorting(const ceres::LossFunction& loss, std::vector<bool>& kept, bool fromCauchy)
{
	m_minimiser.setCountedEdges(kept);
	if (!solveStages(loss, fromCauchy))
		return false;
	if (!sortClosures(kept))
		return true;
	m_minimiser.setCountedEdges(kept);
	return solveWith(loss);
}

bool RobustSolve::sortClosures(std::vector<bool>& kept) const
{
	const double limit = conflictLimit(m_settings.delta);
	const std::vector<double> squared = m_minimiser.squaredErrors(m_blocks);
	std::vector<Eigen::Matrix4d> poses;
	poses.reserve(m_blocks.size());
	for (const PoseBlock& block : m_blocks)
		poses.push_back(fromBlock(block));
	const std::vector<bool> before = kept;
	bool changed = false;
	for (size_t k = 0; k < kept.size(); ++k)
	{
		if (m_inForest[k])
			continue;
		// within its own noise it agrees; beyond, it may still be the way
		// the rest can only check it loosely (a closure only the odometry
		// spans is allowed the odometry's drift)
		const bool agrees =
			squared[k] <= limit || (before[k] && agreesWithTheRest(m_graph, before, k, poses, limit));
		changed = changed || agrees != kept[k];
		kept[k] = agrees;
	}
	return changed;
}

bool RobustSolve::settleWithCauchy(std::vector<bool>& kept)
{
	// a few rounds settle it: each takes back only what agrees with the rest
	constexpr int kRounds = 3;
	const std::unique_ptr<ceres::LossFunction> cauchy = makeRobustLoss(RobustKernel::CAUCHY, m_settings.delta);
	for (int round = 0; round < kRounds; ++round)
	{
		m_minimiser.setCountedEdges(kept);
		if (!solveWith(*cauchy))
			return false;
		if (!sortClosures(kept))
			break;
	}
	m_minimiser.setCountedEdges(kept);
	return true;
}

std::vector<bool> RobustSolve::edgesToKeep()
{
	if (keepsEveryEdge(m_settings.kernel))
		return std::vector<bool>(m_graph.edges.size(), true);
	const ClosureConsistency check = closureConsistency(m_graph, m_held, conflictLimit(m_settings.delta));
	m_inForest = check.inForest;
	std::vector<bool> kept = check.consistent;
	if (!settleWithCauchy(kept))
		return {};
	return kept;
}

bool RobustSolve::runKeeping(const ceres::LossFunction& loss, std::vector<bool> kept)
{
	if (keepsEveryEdge(m_settings.kernel))
		return solveWith(loss);
	if (m_inForest.empty())
		m_inForest = closureConsistency(m_graph, m_held, conflictLimit(m_settings.delta)).inForest;
	return solveSorting(loss, kept, false);
}

bool RobustSolve::run(const ceres::LossFunction& loss)
{
	if (keepsEveryEdge(m_settings.kernel))
		return solveWith(loss);
	const ClosureConsistency check = closureConsistency(m_graph, m_held, conflictLimit(m_settings.delta));
	m_inForest = check.inForest;
	std::vector<bool> kept = check.consistent;
	const std::vector<PoseBlock> start = m_blocks;
	if (std::find(kept.begin(), kept.end(), false) == kept.end())
	{
		// nothing contradicts the odometry: the kernel's own minimiser, unless
		// a closure conflicts with the rest at it
		m_minimiser.setCountedEdges(kept);
		if (!solveStages(loss, false))
			return false;
		std::vector<bool> sorted = kept;
		if (!sortClosures(sorted))
			return true;
		m_blocks = start;
	}
	return settleWithCauchy(kept) && solveSorting(loss, kept, true);
}

}    // namespace PoseGraphDetail
}    // namespace Kestrava
