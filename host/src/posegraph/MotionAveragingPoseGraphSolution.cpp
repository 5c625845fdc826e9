#include "PoseGraphDetail.h"
#include "PoseGraphMinimiser.h"
#include "RobustLoss.h"
#include "RobustSolve.h"

#include <ceres/loss_function.h>

#include <Eigen/Eigenvalues>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <optional>

namespace Kestrava {

namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Triplets = std::vector<Eigen::Triplet<double>>;

/// The positive semi-definite part of an edge's information, split into a
/// scalar weight for the rotation and a square root for the translation.
struct EdgeWeights
{
	double rotation;
	Eigen::Matrix3d translationRoot;
};

EdgeWeights weightsOf(const Eigen::Matrix<double, 6, 6>& information)
{
	const Eigen::Matrix<double, 6, 6> root = PoseGraphDetail::informationSquareRoot(information);
	const Eigen::Matrix<double, 6, 6> psd = root.transpose() * root;
	EdgeWeights w;
	w.rotation = std::max(0.0, psd.bottomRightCorner<3, 3>().trace() / 3.0);
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(psd.topLeftCorner<3, 3>());
	w.translationRoot = eigen.eigenvectors() * eigen.eigenvalues().cwiseMax(0.0).cwiseSqrt().asDiagonal() *
						eigen.eigenvectors().transpose();
	return w;
}

/// Solves the normal equations of the sparse system A x = b; nothing when the
/// system is singular or the solution is not finite.
std::optional<Eigen::VectorXd> solveLeastSquares(int rows, int cols, const Triplets& triplets,
												 const Eigen::VectorXd& rhs)
{
	Eigen::SparseMatrix<double> a(rows, cols);
	a.setFromTriplets(triplets.begin(), triplets.end());
	const Eigen::SparseMatrix<double> normal = a.transpose() * a;
	const Eigen::VectorXd projected = a.transpose() * rhs;
	Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(normal);
	if (solver.info() != Eigen::Success)
		return std::nullopt;
	Eigen::VectorXd x = solver.solve(projected);
	if (solver.info() != Eigen::Success || !x.allFinite())
		return std::nullopt;
	return x;
}

Eigen::Vector3d rotationLog(const Eigen::Matrix3d& r)
{
	const Eigen::AngleAxisd aa(r);
	return aa.angle() * aa.axis();
}

Eigen::Matrix3d rotationExp(const Eigen::Vector3d& w)
{
	const double angle = w.norm();
	if (angle < 1e-300)
		return Eigen::Matrix3d::Identity();
	return Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

class MotionAveraging
{
public:
	MotionAveraging(const PoseGraphDetail::IndexedGraph& graph, const std::vector<bool>& held)
		: m_graph(graph)
		, m_freeIndex(graph.ids.size(), -1)
	{
		for (size_t i = 0; i < graph.ids.size(); ++i)
		{
			if (!held[i])
				m_freeIndex[i] = m_freeCount++;
			m_rotations.push_back(PoseGraphDetail::nearestRotation(graph.poses[i].topLeftCorner<3, 3>()));
			m_translations.push_back(graph.poses[i].topRightCorner<3, 1>());
		}
		for (const auto& edge : graph.edges)
			m_weights.push_back(weightsOf(edge.constraint->information));
	}

	bool run(int maximumIterations, double gainThreshold)
	{
		if (m_freeCount == 0)
			return true;
		if (!chordalRotations())
			return false;
		refineRotations(maximumIterations, gainThreshold);
		return solveTranslations();
	}

	std::vector<Eigen::Matrix4d> poses() const
	{
		std::vector<Eigen::Matrix4d> result;
		for (size_t i = 0; i < m_rotations.size(); ++i)
		{
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose.topLeftCorner<3, 3>() = m_rotations[i];
			pose.topRightCorner<3, 1>() = m_translations[i];
			result.push_back(pose);
		}
		return result;
	}

private:
	Eigen::Matrix3d measuredRotation(size_t k) const
	{
		return PoseGraphDetail::nearestRotation(m_graph.edges[k].constraint->transform.topLeftCorner<3, 3>());
	}

	/// Linear least squares on the rotation matrices' entries: R_to = R_from * Z
	/// (column-major vec(R_from * Z) = (Z^T kron I) vec(R_from)), then each
	/// result projected onto SO(3).
	bool chordalRotations()
	{
		Triplets triplets;
		const int rows = 9 * static_cast<int>(m_graph.edges.size());
		Eigen::VectorXd rhs = Eigen::VectorXd::Zero(rows);
		for (size_t k = 0; k < m_graph.edges.size(); ++k)
		{
			const auto& edge = m_graph.edges[k];
			const double s = std::sqrt(m_weights[k].rotation);
			const Eigen::Matrix3d zt = measuredRotation(k).transpose();
			const int row = 9 * static_cast<int>(k);
			const int from = m_freeIndex[static_cast<size_t>(edge.from)];
			const int to = m_freeIndex[static_cast<size_t>(edge.to)];
			// vec(R_from * Z): column c of the product is R_from * Z.col(c),
			// i.e. sum_j Z(j, c) * R_from.col(j)
			for (int c = 0; c < 3; ++c)
				for (int r = 0; r < 3; ++r)
				{
					const int eq = row + 3 * c + r;
					if (to >= 0)
						triplets.emplace_back(eq, 9 * to + 3 * c + r, s);
					else
						rhs(eq) -= s * m_rotations[static_cast<size_t>(edge.to)](r, c);
					for (int j = 0; j < 3; ++j)
					{
						const double coefficient = -s * zt(c, j);
						if (from >= 0)
							triplets.emplace_back(eq, 9 * from + 3 * j + r, coefficient);
						else
							rhs(eq) -= coefficient * m_rotations[static_cast<size_t>(edge.from)](r, j);
					}
				}
		}
		const auto x = solveLeastSquares(rows, 9 * m_freeCount, triplets, rhs);
		if (!x)
			return false;
		for (size_t i = 0; i < m_rotations.size(); ++i)
			if (m_freeIndex[i] >= 0)
				m_rotations[i] = PoseGraphDetail::nearestRotation(
					Eigen::Map<const Eigen::Matrix3d>(x->data() + 9 * m_freeIndex[i]));
		return true;
	}

	double rotationCost() const
	{
		double cost = 0.0;
		for (size_t k = 0; k < m_graph.edges.size(); ++k)
		{
			const auto& edge = m_graph.edges[k];
			const Eigen::Matrix3d error = measuredRotation(k).transpose() *
										  m_rotations[static_cast<size_t>(edge.from)].transpose() *
										  m_rotations[static_cast<size_t>(edge.to)];
			cost += m_weights[k].rotation * rotationLog(error).squaredNorm();
		}
		return cost;
	}

	/// Gauss-Newton on the geodesic error log(Z^T R_from^T R_to) with right
	/// updates R <- R exp(w): the error changes by w_to - R_to^T R_from w_from.
	void refineRotations(int maximumIterations, double gainThreshold)
	{
		double cost = rotationCost();
		for (int iteration = 0; iteration < maximumIterations && cost > 0.0; ++iteration)
		{
			Triplets triplets;
			const int rows = 3 * static_cast<int>(m_graph.edges.size());
			Eigen::VectorXd rhs(rows);
			for (size_t k = 0; k < m_graph.edges.size(); ++k)
			{
				const auto& edge = m_graph.edges[k];
				const Eigen::Matrix3d& rFrom = m_rotations[static_cast<size_t>(edge.from)];
				const Eigen::Matrix3d& rTo = m_rotations[static_cast<size_t>(edge.to)];
				const double s = std::sqrt(m_weights[k].rotation);
				const int row = 3 * static_cast<int>(k);
				rhs.segment<3>(row) = -s * rotationLog(measuredRotation(k).transpose() * rFrom.transpose() * rTo);
				const Eigen::Matrix3d fromBlock = -s * rTo.transpose() * rFrom;
				const int from = m_freeIndex[static_cast<size_t>(edge.from)];
				const int to = m_freeIndex[static_cast<size_t>(edge.to)];
				for (int r = 0; r < 3; ++r)
				{
					if (to >= 0)
						triplets.emplace_back(row + r, 3 * to + r, s);
					if (from >= 0)
						for (int c = 0; c < 3; ++c)
							triplets.emplace_back(row + r, 3 * from + c, fromBlock(r, c));
				}
			}
			const auto step = solveLeastSquares(rows, 3 * m_freeCount, triplets, rhs);
			if (!step)
				return;
			std::vector<Eigen::Matrix3d> previous = m_rotations;
			for (size_t i = 0; i < m_rotations.size(); ++i)
				if (m_freeIndex[i] >= 0)
					m_rotations[i] = PoseGraphDetail::nearestRotation(
						m_rotations[i] * rotationExp(step->segment<3>(3 * m_freeIndex[i])));
			const double newCost = rotationCost();
			if (!(newCost < cost))
			{
				m_rotations = std::move(previous);    // no progress: keep the better estimate
				return;
			}
			const double gain = (cost - newCost) / cost;
			cost = newCost;
			if (gain < gainThreshold)
				return;
		}
	}

	/// With the rotations known, the translation error
	/// Z_R^T (R_from^T (t_to - t_from) - Z_t) is linear in the translations.
	bool solveTranslations()
	{
		Triplets triplets;
		const int rows = 3 * static_cast<int>(m_graph.edges.size());
		Eigen::VectorXd rhs = Eigen::VectorXd::Zero(rows);
		for (size_t k = 0; k < m_graph.edges.size(); ++k)
		{
			const auto& edge = m_graph.edges[k];
			const Eigen::Matrix3d zt = measuredRotation(k).transpose();
			const Eigen::Matrix3d block =
				m_weights[k].translationRoot * zt * m_rotations[static_cast<size_t>(edge.from)].transpose();
			const int row = 3 * static_cast<int>(k);
			rhs.segment<3>(row) =
				m_weights[k].translationRoot * zt * edge.constraint->transform.topRightCorner<3, 1>();
			const int from = m_freeIndex[static_cast<size_t>(edge.from)];
			const int to = m_freeIndex[static_cast<size_t>(edge.to)];
			if (to >= 0)
				addBlock(triplets, row, 3 * to, block);
			else
				rhs.segment<3>(row) -= block * m_translations[static_cast<size_t>(edge.to)];
			if (from >= 0)
				addBlock(triplets, row, 3 * from, -block);
			else
				rhs.segment<3>(row) += block * m_translations[static_cast<size_t>(edge.from)];
		}
		const auto x = solveLeastSquares(rows, 3 * m_freeCount, triplets, rhs);
		if (!x)
			return false;
		for (size_t i = 0; i < m_translations.size(); ++i)
			if (m_freeIndex[i] >= 0)
				m_translations[i] = x->segment<3>(3 * m_freeIndex[i]);
		return true;
	}

	static void addBlock(Triplets& triplets, int row, int col, const Eigen::Matrix3d& block)
	{
		for (int r = 0; r < 3; ++r)
			for (int c = 0; c < 3; ++c)
				triplets.emplace_back(row + r, col + c, block(r, c));
	}

	const PoseGraphDetail::IndexedGraph& m_graph;
	std::vector<int> m_freeIndex;
	int m_freeCount = 0;
	std::vector<Eigen::Matrix3d> m_rotations;
	std::vector<Eigen::Vector3d> m_translations;
	std::vector<EdgeWeights> m_weights;
};

/// The graph with only the edges `kept`.
PoseGraphDetail::IndexedGraph keptPart(const PoseGraphDetail::IndexedGraph& graph, const std::vector<bool>& kept)
{
	PoseGraphDetail::IndexedGraph part = graph;
	part.edges.clear();
	for (size_t k = 0; k < graph.edges.size(); ++k)
		if (kept[k])
			part.edges.push_back(graph.edges[k]);
	return part;
}

}    // namespace

MotionAveragingPoseGraphSolution::~MotionAveragingPoseGraphSolution() = default;

int MotionAveragingPoseGraphSolution::compute()
{
	const std::unique_ptr<ceres::LossFunction> loss = PoseGraphDetail::makeRobustLoss(m_robustKernel, m_robustKernelDelta);
	if (!loss)
	{
		PoseGraphDetail::warn("Motion averaging cannot use robust kernel " + std::to_string(static_cast<int>(m_robustKernel)) +
							  " with delta " + std::to_string(m_robustKernelDelta));
		return InvalidSettings;
	}
	try
	{
		std::map<int, bool> fixed;
		for (const auto& [id, node] : m_nodes)
			fixed.emplace(id, node.fixed);
		const PoseGraphDetail::IndexedGraph graph = PoseGraphDetail::buildIndexedGraph(poses(), fixed, m_constraints);
		const std::vector<bool> held = PoseGraphDetail::heldNodes(graph);
		// a node that no usable edge reaches is held by heldNodes as its own
		// component, so every free node takes part in the solves
		if (!PoseGraphDetail::allFinite(graph.poses))
		{
			PoseGraphDetail::warn("The pose graph holds a pose that is not finite");
			return SolverFailed;
		}
		const double gain = std::isfinite(m_gainThreshold) ? m_gainThreshold : 0.0;
		const PoseGraphDetail::KernelSettings settings{m_robustKernel, m_robustKernelDelta, m_maximumIterations, gain};
		// which edges the kernel keeps is settled from the odometry's start,
		// where false closures cannot capture the poses; the averaging takes
		// those alone, and the refinement from there weighs every edge by the
		// kernel
		std::vector<PoseGraphDetail::PoseBlock> blocks;
		const std::vector<Eigen::Matrix4d> start =
			PoseGraphDetail::posesAlongForest(graph, PoseGraphDetail::trustworthyForest(graph, held));
		for (const Eigen::Matrix4d& pose : start)
			blocks.push_back(PoseGraphDetail::toBlock(pose));
		PoseGraphDetail::PoseGraphMinimiser minimiser(graph, held);
		PoseGraphDetail::RobustSolve solve(graph, held, minimiser, blocks, settings);
		const std::vector<bool> kept = graph.edges.empty() || m_maximumIterations < 1
										   ? std::vector<bool>(graph.edges.size(), true)
										   : solve.edgesToKeep();
		if (kept.size() != graph.edges.size())
			return SolverFailed;

		const PoseGraphDetail::IndexedGraph averaged = keptPart(graph, kept);
		MotionAveraging averaging(averaged, held);
		if (!averaging.run(m_maximumIterations, gain))
		{
			PoseGraphDetail::warn("Motion averaging failed: the pose graph is not constrained enough");
			return SolverFailed;
		}
		std::vector<Eigen::Matrix4d> solved = averaging.poses();
		if (!graph.edges.empty() && m_maximumIterations > 0)
		{
			// Levenberg-Marquardt on the edges' full errors from the averaged
			// poses: averaging the rotations apart from the translations weighs
			// neither by the other, so it stops short of the graph's optimum (on
			// a noisy ring of 50 poses, twice as far from the true poses)
			for (size_t i = 0; i < solved.size(); ++i)
				blocks[i] = PoseGraphDetail::toBlock(solved[i]);
			if (!solve.runKeeping(*loss, kept))
			{
				PoseGraphDetail::warn("Motion averaging failed in its refinement: " + solve.last().message);
				return SolverFailed;
			}
			for (size_t i = 0; i < solved.size(); ++i)
				solved[i] = PoseGraphDetail::fromBlock(blocks[i]);
		}
		return storeSolvedPoses(graph.ids, held, solved);
	}
	catch (const std::exception& e)
	{
		PoseGraphDetail::warn(std::string("Motion averaging failed: ") + e.what());
		return SolverFailed;
	}
}

}    // namespace Kestrava
