#include "PoseGraphDetail.h"
#include "RobustLoss.h"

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
#include <thread>

namespace Kestrava {

namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;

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

ceres::LinearSolverType sparseSolver()
{
	if (ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE) ||
		ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::EIGEN_SPARSE))
		return ceres::SPARSE_NORMAL_CHOLESKY;
	return ceres::DENSE_QR;
}

ceres::SparseLinearAlgebraLibraryType sparseLibrary()
{
	return ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE) ? ceres::SUITE_SPARSE
																				 : ceres::EIGEN_SPARSE;
}

ceres::Solver::Options solverOptions(int maximumIterations, double gainThreshold)
{
	ceres::Solver::Options options;
	options.minimizer_type = ceres::TRUST_REGION;
	options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
	options.linear_solver_type = sparseSolver();
	options.sparse_linear_algebra_library_type = sparseLibrary();
	options.max_num_iterations = maximumIterations;
	// the gain threshold is the relative decrease of the cost that ends the run
	options.function_tolerance = std::isfinite(gainThreshold) ? std::max(gainThreshold, 0.0) : 0.0;
	options.gradient_tolerance = 1e-14;
	options.parameter_tolerance = 1e-12;
	options.num_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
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

/// Optimises `blocks` in place over the graph's edges; the held nodes stay
/// constant. False (with the reason) when the result is not usable.
bool solve(const PoseGraphDetail::IndexedGraph& graph, const std::vector<bool>& held, ceres::LossFunction& loss,
		   int maximumIterations, double gainThreshold, std::vector<PoseBlock>& blocks, std::string& failure)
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
	ceres::Solve(solverOptions(maximumIterations, gainThreshold), &problem, &summary);
	failure = summary.message;
	return summary.IsSolutionUsable();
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
		PoseGraphDetail::warn(fmt::format("Robust kernel {} cannot be used with delta {}", static_cast<int>(m_robustKernel),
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

		std::vector<PoseBlock> blocks;
		blocks.reserve(graph.poses.size());
		for (const Eigen::Matrix4d& pose : graph.poses)
			blocks.push_back(toBlock(pose));

		if (!graph.edges.empty() && m_maximumIterations > 0)
		{
			std::string failure;
			if (!solve(graph, held, *loss, m_maximumIterations, m_gainThreshold, blocks, failure))
			{
				PoseGraphDetail::warn("Pose graph optimisation failed: " + failure);
				return SolverFailed;
			}
		}

		std::vector<Eigen::Matrix4d> result;
		result.reserve(blocks.size());
		for (const PoseBlock& block : blocks)
			result.push_back(fromBlock(block));
		return storeSolvedPoses(graph.ids, held, result);
	}
	catch (const std::exception& e)
	{
		PoseGraphDetail::warn(std::string("Pose graph optimisation failed: ") + e.what());
		return SolverFailed;
	}
}

}    // namespace Kestrava
