#include "PoseGraphDetail.h"
#include "PoseGraphMinimiser.h"
#include "RobustLoss.h"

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

/// Whether `kernel` bounds an outlier's pull without letting it fade: every
/// wrong loop closure then bends the graph by as much as the true edges
/// around it give way to a constant pull, through the lever of the closure's
/// length (degrees on a ring of a few hundred poses).
bool onlyBoundsOutliers(RobustKernel kernel)
{
	return kernel == RobustKernel::HUBER || kernel == RobustKernel::FAIR || kernel == RobustKernel::PSEUDO_HUBER;
}

/// How far beyond delta an edge's error lies when the edge is a gross
/// outlier: 4 delta, where HUBER gives it a quarter of an inlier's weight and
/// CAUCHY a seventeenth. An inlier does not get there when the information
/// matches its noise (chi^2 with 6 degrees of freedom exceeds 16 delta^2, 125
/// for the default delta, with a probability below 1e-23); a wrong loop
/// closure, whose error is the size of the scene, is far beyond it.
constexpr double kGrossErrorInDeltas = 4.0;

/// Per edge: whether its error is within `kGrossErrorInDeltas` deltas.
std::vector<bool> edgesWithinReach(const std::vector<double>& squaredErrors, double delta)
{
	const double limit = kGrossErrorInDeltas * kGrossErrorInDeltas * delta * delta;
	std::vector<bool> within;
	within.reserve(squaredErrors.size());
	for (double squared : squaredErrors)
		within.push_back(squared <= limit);
	return within;
}

/// The number of free nodes that no chain of counted edges with a
/// non-negligible weight under `loss` joins to a held node: nothing holds
/// their poses.
int unheldByKernel(const PoseGraphDetail::IndexedGraph& graph, const std::vector<bool>& held,
				   const ceres::LossFunction& loss, const std::vector<double>& squaredErrors,
				   const std::vector<bool>& counted)
{
	std::vector<std::pair<int, int>> weighted;
	for (size_t k = 0; k < graph.edges.size(); ++k)
	{
		double rho[3];
		loss.Evaluate(squaredErrors[k], rho);
		if (counted[k] && rho[1] > kNegligibleWeight)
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
							const ceres::LossFunction& loss, const std::vector<double>& squaredErrors,
							const std::vector<bool>& counted, const PoseGraphDetail::MinimiserOutcome& last)
{
	const int unheld = unheldByKernel(graph, held, loss, squaredErrors, counted);
	if (unheld > 0)
		return fmt::format("the poses did not move: no edge within the kernel's reach (every error on the way is far "
						   "beyond delta) joins {} of the {} free poses to a fixed pose",
						   unheld, std::count(held.begin(), held.end(), false));
	if (!last.converged)
		return "the poses did not move: no step lowered the cost (" + last.message + ")";
	return {};
}

/// The stages of one solve, in place on `blocks`: the kernel's continuation
/// and, for a kernel that only bounds an outlier's pull, a second solve
/// without the gross outliers its optimum leaves. Each stage runs up to the
/// iteration limit; a stage whose poses are unusable is warned about and
/// ends the solve.
class StagedSolve
{
public:
	StagedSolve(PoseGraphDetail::PoseGraphMinimiser& minimiser, std::vector<PoseGraphDetail::PoseBlock>& blocks,
				const LeastSquaresPoseGraphSolution& settings)
		: m_minimiser(minimiser)
		, m_blocks(blocks)
		, m_settings(settings)
	{
	}

	/// False when a stage gave unusable poses.
	bool run(const ceres::LossFunction& loss)
	{
		const RobustKernel kernel = m_settings.robustKernel();
		for (RobustKernel stage : continuation(kernel))
		{
			const std::unique_ptr<ceres::LossFunction> stageLoss =
				stage == kernel ? nullptr : PoseGraphDetail::makeRobustLoss(stage, m_settings.robustKernelDelta());
			if (!solveWith(stageLoss ? *stageLoss : loss))
				return false;
		}
		return !onlyBoundsOutliers(kernel) || withoutGrossOutliers(loss);
	}

	/// Whether any stage lowered the cost.
	bool moved() const { return m_moved; }
	const PoseGraphDetail::MinimiserOutcome& last() const { return m_last; }

private:
	bool solveWith(const ceres::LossFunction& loss)
	{
		m_last = m_minimiser.minimise(m_blocks, loss, m_settings.maximumIterations(), m_settings.gainThreshold());
		m_moved = m_moved || m_last.lowered;
		if (!m_last.usable)
			PoseGraphDetail::warn("Pose graph optimisation failed: " + m_last.message);
		return m_last.usable;
	}

	/// When an edge lies beyond the gross-error line at the current optimum,
	/// gross outliers bend it: CAUCHY, whose weight fades, lets the poses
	/// spring back, the edges still beyond the line there are set aside, and
	/// `loss` solves the rest.
	bool withoutGrossOutliers(const ceres::LossFunction& loss)
	{
		const double delta = m_settings.robustKernelDelta();
		const std::vector<bool> within = edgesWithinReach(m_minimiser.squaredErrors(m_blocks), delta);
		if (std::find(within.begin(), within.end(), false) == within.end())
			return true;
		const std::unique_ptr<ceres::LossFunction> cauchy = PoseGraphDetail::makeRobustLoss(RobustKernel::CAUCHY, delta);
		if (!solveWith(*cauchy))
			return false;
		m_minimiser.setCountedEdges(edgesWithinReach(m_minimiser.squaredErrors(m_blocks), delta));
		return solveWith(loss);
	}

	PoseGraphDetail::PoseGraphMinimiser& m_minimiser;
	std::vector<PoseGraphDetail::PoseBlock>& m_blocks;
	const LeastSquaresPoseGraphSolution& m_settings;
	PoseGraphDetail::MinimiserOutcome m_last;
	bool m_moved = false;
};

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
			StagedSolve solve(minimiser, blocks, *this);
			if (!solve.run(*loss))
				return SolverFailed;
			if (!solve.moved())
				notConverged = progressFailure(graph, held, *loss, minimiser.squaredErrors(blocks),
											   minimiser.countedEdges(), solve.last());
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
