#include "PoseGraphDetail.h"
#include "RobustLoss.h"

#include <kestrava/core/ThreadPolicy.h>

#include <fmt/format.h>

#include <ceres/autodiff_cost_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/solver.h>
#include <ceres/types.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace Kestrava {

namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using RobustKernel = LeastSquaresPoseGraphSolution::RobustKernel;

/// Edges per solver thread: a pose-graph edge costs about a microsecond to
/// evaluate, so below this a woken thread costs more than it saves.
constexpr long long kEdgesPerThread = 20000;

/// Graphs from this many nodes on are factorised by CHOLMOD.
constexpr size_t kNodesForSupernodal = 500;

/// An edge whose kernel weight is below this holds nothing in place.
constexpr double kNegligibleWeight = 1e-9;

/// One edge: the weighted error L * [t; q_vec] of Z^-1 * X_from^-1 * X_to,
/// with each pose as translation (3) and Eigen-ordered unit quaternion (4).
struct RelativePoseResidual
{
	Eigen::Vector3d measuredTranslation;
	Eigen::Quaterniond measuredRotationInverse;
	Matrix6d sqrtInformation;

	template <typename T>
	bool operator()(const T* translationFrom, const T* rotationFrom, const T* translationTo, const T* rotationTo,
					T* residual) const
	{
		const Eigen::Map<const Eigen::Matrix<T, 3, 1>> tFrom(translationFrom);
		const Eigen::Map<const Eigen::Matrix<T, 3, 1>> tTo(translationTo);
		const Eigen::Map<const Eigen::Quaternion<T>> qFrom(rotationFrom);
		const Eigen::Map<const Eigen::Quaternion<T>> qTo(rotationTo);

		const Eigen::Quaternion<T> qFromInverse = qFrom.conjugate();
		const Eigen::Quaternion<T> zInverse = measuredRotationInverse.template cast<T>();
		const Eigen::Quaternion<T> qError = zInverse * (qFromInverse * qTo);
		const Eigen::Matrix<T, 3, 1> tError =
			zInverse * (qFromInverse * (tTo - tFrom) - measuredTranslation.template cast<T>());

		Eigen::Matrix<T, 6, 1> error;
		error.template head<3>() = tError;
		// q and -q are the same rotation: take the one with w >= 0 so that the
		// error is small for small rotations either way
		if (qError.w() < T(0))
			error.template tail<3>() = -qError.vec();
		else
			error.template tail<3>() = qError.vec();

		Eigen::Map<Eigen::Matrix<T, 6, 1>> out(residual);
		out = sqrtInformation.template cast<T>() * error;
		return true;
	}
};

/// Pose parameter blocks at stable addresses for Ceres.
struct PoseBlock
{
	std::array<double, 3> translation;
	std::array<double, 4> rotation;    // x, y, z, w
};

PoseBlock toBlock(const Eigen::Matrix4d& pose)
{
	PoseBlock block;
	const Eigen::Quaterniond q(PoseGraphDetail::nearestRotation(pose.topLeftCorner<3, 3>()));
	Eigen::Map<Eigen::Vector3d>(block.translation.data()) = pose.topRightCorner<3, 1>();
	Eigen::Map<Eigen::Vector4d>(block.rotation.data()) = q.normalized().coeffs();
	return block;
}

Eigen::Matrix4d fromBlock(const PoseBlock& block)
{
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	const Eigen::Quaterniond q(Eigen::Map<const Eigen::Vector4d>(block.rotation.data()));
	pose.topLeftCorner<3, 3>() = q.normalized().toRotationMatrix();
	pose.topRightCorner<3, 1>() = Eigen::Map<const Eigen::Vector3d>(block.translation.data());
	return pose;
}

/// Eigen's simplicial Cholesky is the quicker one on small graphs; CHOLMOD's
/// supernodal one once the factor fills in. Neither starts a thread here:
/// CHOLMOD's OpenMP regions run serially (ThreadPolicy::SerialOpenMP).
ceres::SparseLinearAlgebraLibraryType sparseLibrary(size_t nodeCount)
{
	if (nodeCount >= kNodesForSupernodal && ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE))
		return ceres::SUITE_SPARSE;
	if (ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::EIGEN_SPARSE))
		return ceres::EIGEN_SPARSE;
	return ceres::SUITE_SPARSE;
}

ceres::Solver::Options solverOptions(int maximumIterations, double gainThreshold,
									 const PoseGraphDetail::IndexedGraph& graph)
{
	ceres::Solver::Options options;
	options.minimizer_type = ceres::TRUST_REGION;
	options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
	options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
	options.sparse_linear_algebra_library_type = sparseLibrary(graph.ids.size());
	options.max_num_iterations = maximumIterations;
	// the gain threshold is the relative decrease of the cost that ends the run
	options.function_tolerance = std::isfinite(gainThreshold) ? std::max(gainThreshold, 0.0) : 0.0;
	options.gradient_tolerance = 1e-14;
	options.parameter_tolerance = 1e-12;
	options.num_threads =
		ThreadPolicy::solverThreads(static_cast<long long>(graph.edges.size()), kEdgesPerThread);
	options.logging_type = ceres::SILENT;
	options.minimizer_progress_to_stdout = false;
	return options;
}

ceres::CostFunction* edgeCost(const PoseGraphOptimization::Constraint& c)
{
	auto* residual = new RelativePoseResidual;
	residual->measuredTranslation = c.transform.topRightCorner<3, 1>();
	residual->measuredRotationInverse =
		Eigen::Quaterniond(PoseGraphDetail::nearestRotation(c.transform.topLeftCorner<3, 3>())).conjugate();
	residual->sqrtInformation = PoseGraphDetail::informationSquareRoot(c.information);
	return new ceres::AutoDiffCostFunction<RelativePoseResidual, 6, 3, 4, 3, 4>(residual);
}

/// What one solver run did.
struct StageOutcome
{
	bool usable = false;
	bool lowered = false;      ///< the cost went down
	bool converged = false;    ///< it ended at a stationary point, not at the iteration limit
	std::string message;
};

/// Optimises `blocks` in place over the graph's edges under `loss`; the held
/// nodes stay constant.
StageOutcome solve(const PoseGraphDetail::IndexedGraph& graph, const std::vector<bool>& held, ceres::LossFunction& loss,
				   int maximumIterations, double gainThreshold, std::vector<PoseBlock>& blocks)
{
	ceres::EigenQuaternionManifold quaternionManifold;
	ceres::Problem::Options problemOptions;
	problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
	problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
	ceres::Problem problem(problemOptions);

	std::vector<bool> inProblem(blocks.size(), false);
	for (const PoseGraphDetail::Edge& edge : graph.edges)
	{
		PoseBlock& from = blocks[static_cast<size_t>(edge.from)];
		PoseBlock& to = blocks[static_cast<size_t>(edge.to)];
		problem.AddResidualBlock(edgeCost(*edge.constraint), &loss, from.translation.data(), from.rotation.data(),
								 to.translation.data(), to.rotation.data());
		inProblem[static_cast<size_t>(edge.from)] = true;
		inProblem[static_cast<size_t>(edge.to)] = true;
	}
	for (size_t i = 0; i < blocks.size(); ++i)
	{
		if (!inProblem[i])
			continue;
		problem.SetManifold(blocks[i].rotation.data(), &quaternionManifold);
		if (held[i])
		{
			problem.SetParameterBlockConstant(blocks[i].translation.data());
			problem.SetParameterBlockConstant(blocks[i].rotation.data());
		}
	}

	ceres::Solver::Summary summary;
	ceres::Solve(solverOptions(maximumIterations, gainThreshold, graph), &problem, &summary);
	StageOutcome outcome;
	outcome.usable = summary.IsSolutionUsable();
	outcome.lowered = summary.final_cost < summary.initial_cost;
	outcome.converged = summary.termination_type == ceres::CONVERGENCE;
	outcome.message = summary.message;
	return outcome;
}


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

/// The number of free nodes that no chain of edges with a non-negligible
/// weight under `loss` joins to a held node: nothing holds their poses.
int unheldByKernel(const PoseGraphDetail::IndexedGraph& graph, const std::vector<bool>& held,
				   const ceres::LossFunction& loss, const std::vector<PoseBlock>& blocks)
{
	std::vector<std::pair<int, int>> weighted;
	for (const PoseGraphDetail::Edge& edge : graph.edges)
	{
		const Eigen::Matrix<double, 6, 1> error = PoseGraphDetail::relativePoseError(
			fromBlock(blocks[static_cast<size_t>(edge.from)]), fromBlock(blocks[static_cast<size_t>(edge.to)]),
			edge.constraint->transform);
		const double squared = (PoseGraphDetail::informationSquareRoot(edge.constraint->information) * error).squaredNorm();
		double rho[3];
		loss.Evaluate(squared, rho);
		if (rho[1] > kNegligibleWeight)
			weighted.emplace_back(edge.from, edge.to);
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

/// Why the solve did not reach a determined optimum, or nothing when it did
/// (a solve that starts at its optimum, as a repeated one does, need not
/// move): some free pose has no edge within the kernel's reach, so nothing
/// places it, or the poses did not move although the solver was not at a
/// stationary point.
std::string progressFailure(const PoseGraphDetail::IndexedGraph& graph, const std::vector<bool>& held,
							const ceres::LossFunction& loss, const std::vector<PoseBlock>& blocks, bool moved,
							const StageOutcome& last)
{
	const std::string start = moved ? "" : "the poses did not move: ";
	const int unheld = unheldByKernel(graph, held, loss, blocks);
	if (unheld > 0)
		return fmt::format("{}no edge within the kernel's reach (every error on the way is far beyond delta) joins "
						   "{} of the {} free poses to a fixed pose, so nothing places them",
						   start, unheld, std::count(held.begin(), held.end(), false));
	if (!moved && !last.converged)
		return start + "no step lowered the cost (" + last.message + ")";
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

	const ThreadPolicy::SerialOpenMP serialOpenMP;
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

		std::vector<PoseBlock> blocks;
		blocks.reserve(graph.poses.size());
		for (const Eigen::Matrix4d& pose : graph.poses)
			blocks.push_back(toBlock(pose));

		std::string notConverged;
		if (!graph.edges.empty() && m_maximumIterations > 0)
		{
			StageOutcome outcome;
			bool moved = false;
			for (RobustKernel stage : continuation(m_robustKernel))
			{
				const std::unique_ptr<ceres::LossFunction> stageLoss =
					stage == m_robustKernel ? nullptr : PoseGraphDetail::makeRobustLoss(stage, m_robustKernelDelta);
				outcome = solve(graph, held, stageLoss ? *stageLoss : *loss, m_maximumIterations, m_gainThreshold, blocks);
				if (!outcome.usable)
				{
					PoseGraphDetail::warn("Pose graph optimisation failed: " + outcome.message);
					return SolverFailed;
				}
				moved = moved || outcome.lowered;
			}
			notConverged = progressFailure(graph, held, *loss, blocks, moved, outcome);
		}

		std::vector<Eigen::Matrix4d> result;
		result.reserve(blocks.size());
		for (const PoseBlock& block : blocks)
			result.push_back(fromBlock(block));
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
