#include "PoseGraphDetail.h"
#include "PoseGraphMinimiser.h"
#include "RobustLoss.h"
#include "RobustSolve.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace Kestrava {

namespace {

using RobustKernel = LeastSquaresPoseGraphSolution::RobustKernel;

/// An edge whose kernel weight is below this holds nothing in place.
constexpr double kNegligibleWeight = 1e-9;

std::string kernelName(RobustKernel kernel)
{
	switch (kernel)
	{
	case RobustKernel::NONE: return "NONE";
	case RobustKernel::CAUCHY: return "CAUCHY";
	case RobustKernel::DCS: return "DCS";
	case RobustKernel::GEMAN_MC_CLURE: return "GEMAN_MC_CLURE";
	case RobustKernel::FAIR: return "FAIR";
	case RobustKernel::HUBER: return "HUBER";
	case RobustKernel::PSEUDO_HUBER: return "PSEUDO_HUBER";
	case RobustKernel::SATURATED: return "SATURATED";
	case RobustKernel::SCALE_DELTA: return "SCALE_DELTA";
	case RobustKernel::TUKEY: return "TUKEY";
	case RobustKernel::WELSCH: return "WELSCH";
	}
	return std::to_string(static_cast<int>(kernel));
}

/// The number of free nodes that no chain of counted edges with a
/// non-negligible weight under `loss` joins to a held node: nothing holds
/// their poses.
int unheldByKernel(const PoseGraphDetail::IndexedGraph& graph, const std::vector<bool>& held,
				   const ceres::LossFunction& loss, const std::vector<double>& squaredErrors,
				   const PoseGraphDetail::PoseGraphMinimiser& minimiser)
{
	std::vector<std::pair<int, int>> weighted;
	for (size_t k = 0; k < graph.edges.size(); ++k)
	{
		double rho[3];
		PoseGraphDetail::evaluateWidened(loss, squaredErrors[k], minimiser.kernelScales()[k], rho);
		if (minimiser.countedEdges()[k] && rho[1] > kNegligibleWeight)
			weighted.emplace_back(graph.edges[k].from, graph.edges[k].to);
	}
	// the held nodes count as one: joined to any of them is held
	int firstHeld = -1;
	for (size_t i = 0; i < held.size(); ++i)
		if (held[i])
		{
			if (firstHeld >= 0)
				weighted.emplace_back(firstHeld, static_cast<int>(i));
			else
				firstHeld = static_cast<int>(i);
		}
	const std::vector<int> component = PoseGraphDetail::componentsOf(static_cast<int>(held.size()), weighted);
	int unheld = 0;
	for (size_t i = 0; i < held.size(); ++i)
		if (!held[i] && (firstHeld < 0 || component[i] != component[static_cast<size_t>(firstHeld)]))
			++unheld;
	return unheld;
}

/// Why a solve that lowered the cost in no stage could make no progress, or
/// nothing when it started at an optimum (as a repeated solve does): some
/// free pose has no counted edge within the kernel's reach, so nothing can
/// move it, or the solver stopped without reaching a stationary point.
std::string progressFailure(const PoseGraphDetail::IndexedGraph& graph, const std::vector<bool>& held,
							const ceres::LossFunction& loss, const PoseGraphDetail::PoseGraphMinimiser& minimiser,
							const std::vector<PoseGraphDetail::PoseBlock>& blocks,
							const PoseGraphDetail::MinimiserOutcome& last)
{
	const int unheld = unheldByKernel(graph, held, loss, minimiser.squaredErrors(blocks), minimiser);
	if (unheld > 0)
		return fmt::format("the poses did not move: no edge within the kernel's reach (every error on the way is far "
						   "beyond delta) joins {} of the {} free poses to a fixed pose",
						   unheld, std::count(held.begin(), held.end(), false));
	if (!last.converged)
		return "the poses did not move: no step lowered the cost (" + last.message + ")";
	return {};
}

}    // namespace

LeastSquaresPoseGraphSolution::LeastSquaresPoseGraphSolution()
	: m_robustKernelDelta(std::sqrt(7.815))    // the 95% quantile of chi^2 with 3 degrees of freedom
{
}

LeastSquaresPoseGraphSolution::~LeastSquaresPoseGraphSolution() = default;

int LeastSquaresPoseGraphSolution::compute()
{
	const std::unique_ptr<ceres::LossFunction> loss = PoseGraphDetail::makeRobustLoss(m_robustKernel, m_robustKernelDelta);
	if (!loss)
	{
		PoseGraphDetail::warn(fmt::format("Robust kernel {} cannot be used with delta {}", kernelName(m_robustKernel),
										  m_robustKernelDelta));
		return InvalidSettings;
	}

	try
	{
		std::map<int, bool> fixed;
		for (const auto& [id, node] : m_nodes)
			fixed.emplace(id, node.fixed);
		PoseGraphDetail::IndexedGraph graph = PoseGraphDetail::buildIndexedGraph(poses(), fixed, m_constraints);
		const std::vector<bool> held = PoseGraphDetail::heldNodes(graph);
		if (m_applySpanningTreeInitialization)
			PoseGraphDetail::spanningTreeInitialization(graph, held);
		if (!PoseGraphDetail::allFinite(graph.poses))
		{
			PoseGraphDetail::warn("The pose graph holds a pose that is not finite");
			return SolverFailed;
		}

		std::vector<PoseGraphDetail::PoseBlock> blocks;
		blocks.reserve(graph.poses.size());
		for (const Eigen::Matrix4d& pose : graph.poses)
			blocks.push_back(PoseGraphDetail::toBlock(pose));

		std::string notConverged;
		if (!graph.edges.empty() && m_maximumIterations > 0)
		{
			PoseGraphDetail::PoseGraphMinimiser minimiser(graph, held);
			const PoseGraphDetail::KernelSettings settings{m_robustKernel, m_robustKernelDelta, m_maximumIterations,
														   m_gainThreshold};
			PoseGraphDetail::RobustSolve solve(graph, held, minimiser, blocks, settings);
			if (!solve.run(*loss))
				return SolverFailed;
			if (!solve.moved())
				notConverged = progressFailure(graph, held, *loss, minimiser, blocks, solve.last());
		}

		std::vector<Eigen::Matrix4d> result;
		result.reserve(blocks.size());
		for (const PoseGraphDetail::PoseBlock& block : blocks)
			result.push_back(PoseGraphDetail::fromBlock(block));
		const int stored = storeSolvedPoses(graph.ids, held, result);
		if (stored != Success || notConverged.empty())
			return stored;
		PoseGraphDetail::warn(fmt::format("Pose graph optimisation with robust kernel {} did not converge: {}",
										  kernelName(m_robustKernel), notConverged));
		return NotConverged;
	}
	catch (const std::exception& e)
	{
		PoseGraphDetail::warn(std::string("Pose graph optimisation failed: ") + e.what());
		return SolverFailed;
	}
}

}    // namespace Kestrava
