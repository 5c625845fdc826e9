#pragma once
// What both pose-graph solvers share: the graph flattened into index form,
// the choice of held nodes, the spanning-tree initialisation and a few SE(3)
// helpers. Private to the host library (and its tests).

#include <kestrava/algorithms/posegraph/PoseGraphOptimization.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <map>
#include <string>
#include <vector>

namespace Kestrava {
namespace PoseGraphDetail {

/// One usable edge between two different nodes, by node index.
struct Edge
{
	int from;
	int to;
	const PoseGraphOptimization::Constraint* constraint;
};

/// The graph as the solvers see it: nodes by ascending id, edges that can be
/// used (distinct, existing end points; finite transform and information).
struct IndexedGraph
{
	std::vector<int> ids;
	std::vector<Eigen::Matrix4d> poses;
	std::vector<bool> fixed;
	std::vector<Edge> edges;
};

IndexedGraph buildIndexedGraph(const std::map<int, Eigen::Matrix4d>& poses, const std::map<int, bool>& fixed,
							   const std::vector<PoseGraphOptimization::Constraint>& constraints);

/// Disjoint-set components over `edgeCount` edges given by endpoint indices;
/// component numbers follow the first appearance in index order.
std::vector<int> componentsOf(int nodeCount, const std::vector<std::pair<int, int>>& edges);

/// The nodes the solver keeps in place: the fixed ones and, in each connected
/// component of the usable edges without a fixed node, its lowest id.
std::vector<bool> heldNodes(const IndexedGraph& graph);

/// How uncertain an edge's measurement is: the log-determinant of its
/// covariance (the inverse information); infinite when the information leaves
/// a direction unconstrained.
double edgeUncertainty(const Eigen::Matrix<double, 6, 6>& information);

/// The spanning forest of the most trustworthy edges (a minimum spanning tree
/// of the edges weighted by their uncertainty, edges between consecutive ids
/// first among equals: the odometry of a trajectory), walked from the held
/// nodes.
struct TrustworthyForest
{
	std::vector<int> order;         ///< the nodes in the order the walk reaches them, held nodes first
	std::vector<int> parentEdge;    ///< per node: the forest edge it is reached by, -1 for a root
	std::vector<bool> inForest;     ///< per edge
};

TrustworthyForest trustworthyForest(const IndexedGraph& graph, const std::vector<bool>& held);

/// The poses the forest's edges give the nodes, from the roots' poses on.
std::vector<Eigen::Matrix4d> posesAlongForest(const IndexedGraph& graph, const TrustworthyForest& forest);

/// Re-initialises the free poses from the held nodes along a minimum spanning
/// tree of the edges weighted by their uncertainty, preferring among equals
/// edges between consecutive ids, so that one wrong loop closure does not
/// place the nodes beyond it (X_to = X_from * Z, or X_from = X_to * Z^-1
/// against the direction).
void spanningTreeInitialization(IndexedGraph& graph, const std::vector<bool>& held);

/// The rotation nearest to `m` in the Frobenius norm.
Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& m);

/// A matrix L with L^T L equal to the positive semi-definite part of the
/// symmetrised information (negative eigenvalues are dropped), so that an
/// information matrix that is not positive definite still weights sensibly.
Eigen::Matrix<double, 6, 6> informationSquareRoot(const Eigen::Matrix<double, 6, 6>& information);

/// The directions an edge's information constrains (its positive
/// eigenvalues, beside the largest): the degrees of freedom of its error.
int degreesOfFreedom(const Eigen::Matrix<double, 6, 6>& information);

bool allFinite(const std::vector<Eigen::Matrix4d>& poses);

/// Logs a warning of the pose-graph solvers.
void warn(const std::string& text);

}    // namespace PoseGraphDetail
}    // namespace Kestrava
