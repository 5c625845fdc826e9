#include "ClosureConsistency.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <cmath>

namespace Kestrava {
namespace PoseGraphDetail {

namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

Eigen::Matrix3d skew(const Eigen::Vector3d& v)
{
	Eigen::Matrix3d m;
	m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
	return m;
}

/// Takes a perturbation (t, theta) on the right of `pose` (pose * [exp(theta), t])
/// to the one on the left that moves the pose alike.
Matrix6d toWorld(const Eigen::Matrix4d& pose)
{
	const Eigen::Matrix3d r = pose.topLeftCorner<3, 3>();
	Matrix6d a = Matrix6d::Zero();
	a.topLeftCorner<3, 3>() = r;
	a.topRightCorner<3, 3>() = skew(pose.topRightCorner<3, 1>()) * r;
	a.bottomRightCorner<3, 3>() = r;
	return a;
}

/// The covariance of an edge's error in (t, theta), theta twice the
/// quaternion's vector part the information weighs; a direction the
/// information leaves free gets a variance far beyond any scene.
Matrix6d covarianceOf(const Matrix6d& information)
{
	Matrix6d scale = Matrix6d::Identity();
	scale.bottomRightCorner<3, 3>() *= 0.5;
	const Matrix6d symmetric = scale * (0.5 * (information + information.transpose())) * scale;
	const Eigen::SelfAdjointEigenSolver<Matrix6d> eigen(symmetric);
	const double largest = std::max(eigen.eigenvalues().cwiseAbs().maxCoeff(), 1e-300);
	Vector6d variances;
	for (int i = 0; i < 6; ++i)
	{
		const double value = eigen.eigenvalues()[i];
		variances[i] = std::isfinite(value) && value > 1e-12 * largest ? 1.0 / value : 1e12 / largest;
	}
	return eigen.eigenvectors() * variances.asDiagonal() * eigen.eigenvectors().transpose();
}

/// The error (t, theta) of Z^-1 * X_from^-1 * X_to.
Vector6d edgeError(const Edge& e, const std::vector<Eigen::Matrix4d>& poses)
{
	Eigen::Matrix4d z = e.constraint->transform;
	z.topLeftCorner<3, 3>() = nearestRotation(z.topLeftCorner<3, 3>());
	const Eigen::Matrix4d error =
		z.inverse() * poses[static_cast<size_t>(e.from)].inverse() * poses[static_cast<size_t>(e.to)];
	const Eigen::AngleAxisd rotation(Eigen::Matrix3d(error.topLeftCorner<3, 3>()));
	Vector6d out;
	out << error.topRightCorner<3, 1>(), rotation.angle() * rotation.axis();
	return out;
}

/// The squared Mahalanobis error of edge `e` at `poses` under its own
/// covariance plus `path`, the world-frame covariance of the way between its
/// ends; the edge agrees when it cannot be evaluated.
double squaredDisagreement(const Edge& e, const std::vector<Eigen::Matrix4d>& poses, const Matrix6d& path)
{
	const Matrix6d back = toWorld(poses[static_cast<size_t>(e.to)]).inverse();
	const Matrix6d covariance = back * path * back.transpose() + covarianceOf(e.constraint->information);
	const Vector6d error = edgeError(e, poses);
	const Eigen::LDLT<Matrix6d> factor(0.5 * (covariance + covariance.transpose()));
	const double squared = error.dot(factor.solve(error));
	return factor.info() == Eigen::Success && std::isfinite(squared) ? squared : 0.0;
}

/// The world-frame covariance edge `e`'s noise gives the poses beyond it.
Matrix6d worldCovariance(const Edge& e, const std::vector<Eigen::Matrix4d>& poses)
{
	// the edge's error sits on the right of its `to` pose, whichever way a path takes it
	const Matrix6d a = toWorld(poses[static_cast<size_t>(e.to)]);
	return a * covarianceOf(e.constraint->information) * a.transpose();
}

}    // namespace

bool agreesWithTheRest(const IndexedGraph& graph, const std::vector<bool>& kept, size_t k,
					   const std::vector<Eigen::Matrix4d>& poses, double limit)
{
	const Edge& closure = graph.edges[k];
	std::vector<std::vector<size_t>> incident(graph.ids.size());
	for (size_t j = 0; j < graph.edges.size(); ++j)
		if (kept[j] && j != k)
		{
			incident[static_cast<size_t>(graph.edges[j].from)].push_back(j);
			incident[static_cast<size_t>(graph.edges[j].to)].push_back(j);
		}
	// breadth first from one end: the fewest edges to the other
	std::vector<int> reachedBy(graph.ids.size(), -1);
	std::vector<bool> seen(graph.ids.size(), false);
	std::vector<int> queue{closure.from};
	seen[static_cast<size_t>(closure.from)] = true;
	for (size_t next = 0; next < queue.size() && !seen[static_cast<size_t>(closure.to)]; ++next)
		for (size_t j : incident[static_cast<size_t>(queue[next])])
		{
			const Edge& e = graph.edges[j];
			const int other = e.from == queue[next] ? e.to : e.from;
			if (seen[static_cast<size_t>(other)])
				continue;
			seen[static_cast<size_t>(other)] = true;
			reachedBy[static_cast<size_t>(other)] = static_cast<int>(j);
			queue.push_back(other);
		}
	if (!seen[static_cast<size_t>(closure.to)])
		return true;
	Matrix6d path = Matrix6d::Zero();
	for (int node = closure.to; node != closure.from;)
	{
		const Edge& e = graph.edges[static_cast<size_t>(reachedBy[static_cast<size_t>(node)])];
		path += worldCovariance(e, poses);
		node = e.from == node ? e.to : e.from;
	}
	return squaredDisagreement(closure, poses, path) <= limit;
}

ClosureConsistency closureConsistency(const IndexedGraph& graph, const std::vector<bool>& held, double limit)
{
	const TrustworthyForest forest = trustworthyForest(graph, held);
	const std::vector<Eigen::Matrix4d> poses = posesAlongForest(graph, forest);
	const size_t n = graph.ids.size();

	// per node: the covariance, in world coordinates, of the perturbation the
	// forest edges from its root to it give its pose, and its depth
	struct Reach
	{
		Matrix6d gathered = Matrix6d::Zero();
		int depth = 0;
		int parent = -1;
	};
	std::vector<Reach> reach(n);
	for (int node : forest.order)
	{
		const int k = forest.parentEdge[static_cast<size_t>(node)];
		if (k < 0)
			continue;
		const Edge& e = graph.edges[static_cast<size_t>(k)];
		const int from = e.to == node ? e.from : e.to;
		Reach& here = reach[static_cast<size_t>(node)];
		here.gathered = reach[static_cast<size_t>(from)].gathered + worldCovariance(e, poses);
		here.depth = reach[static_cast<size_t>(from)].depth + 1;
		here.parent = from;
	}

	ClosureConsistency result;
	result.inForest = forest.inForest;
	result.consistent.assign(graph.edges.size(), true);
	for (size_t k = 0; k < graph.edges.size(); ++k)
	{
		if (forest.inForest[k])
			continue;
		const Edge& e = graph.edges[k];
		// the perturbations above the ends' common ancestor move both alike
		int a = e.from, b = e.to;
		while (a != b && a >= 0 && b >= 0)
		{
			if (reach[static_cast<size_t>(a)].depth >= reach[static_cast<size_t>(b)].depth)
				a = reach[static_cast<size_t>(a)].parent;
			else
				b = reach[static_cast<size_t>(b)].parent;
		}
		Matrix6d path = reach[static_cast<size_t>(e.from)].gathered + reach[static_cast<size_t>(e.to)].gathered;
		if (a == b && a >= 0)
			path -= 2.0 * reach[static_cast<size_t>(a)].gathered;
		result.consistent[k] = squaredDisagreement(e, poses, path) <= limit;
	}
	return result;
}

}    // namespace PoseGraphDetail
}    // namespace Kestrava
