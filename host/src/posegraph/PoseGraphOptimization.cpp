/*
 * Keeps pose-graph nodes by id and constraints between them, and provides the helpers both solvers
 * share. buildIndexedGraph flattens the maps into index form and drops unusable constraints.
 * heldNodes picks the anchors. forestEdges, trustworthyForest and posesAlongForest chain into
 * spanningTreeInitialization, which re-derives poses outward from the held nodes. storeSolvedPoses
 * writes solver results back to non-held nodes only. A union-find with path halving (findRoot)
 * underlies both the components and the forest.
 */
#include "PoseGraphDetail.h"

#include <kestrava/core/Log.h>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace Kestrava {

bool PoseGraphOptimization::addPose(const int& id, const Eigen::Matrix4d& pose, bool fixed)
{
	// A duplicate id is rejected, and the existing node keeps its pose and flag.
	return m_nodes.emplace(id, Node{pose, fixed}).second;
}

bool PoseGraphOptimization::addConstraint(const Constraint& constraint)
{
	// Both end nodes must be added before the constraint. Self-loops and non-finite values are
	// accepted here; buildIndexedGraph skips them.
	if (m_nodes.count(constraint.from) == 0 || m_nodes.count(constraint.to) == 0)
		return false;
	m_constraints.push_back(constraint);
	return true;
}

bool PoseGraphOptimization::addConstraint(const int& from, const int& to, const Eigen::Matrix4d& transform,
										  const Eigen::Matrix<double, 6, 6>& information)
{
	Constraint constraint;
	constraint.from = from;
	constraint.to = to;
	constraint.transform = transform;
	constraint.information = information;
	return addConstraint(constraint);
}

std::vector<int> PoseGraphOptimization::connectedComponents()
{
	std::map<int, int> indexOf;
	// Indices follow ascending id. Every stored constraint counts, including those
	// buildIndexedGraph would skip.
	for (const auto& [id, node] : m_nodes)
		indexOf.emplace(id, static_cast<int>(indexOf.size()));
	std::vector<std::pair<int, int>> edges;
	edges.reserve(m_constraints.size());
	for (const Constraint& c : m_constraints)
		edges.emplace_back(indexOf.at(c.from), indexOf.at(c.to));
	return PoseGraphDetail::componentsOf(static_cast<int>(m_nodes.size()), edges);
}

int PoseGraphOptimization::numConnectedComponents()
{
	const std::vector<int> components = connectedComponents();
	// Components are numbered 0..k-1, so the largest number plus one is the count; no nodes gives
	// 0.
	return components.empty() ? 0 : *std::max_element(components.begin(), components.end()) + 1;
}

bool PoseGraphOptimization::isComplete()
{
	return numConnectedComponents() == 1;
}

std::map<int, Eigen::Matrix4d> PoseGraphOptimization::poses() const
{
	std::map<int, Eigen::Matrix4d> result;
	for (const auto& [id, node] : m_nodes)
		result.emplace_hint(result.end(), id, node.pose);
	return result;
}

int PoseGraphOptimization::storeSolvedPoses(const std::vector<int>& ids, const std::vector<bool>& held,
											const std::vector<Eigen::Matrix4d>& solved)
{
	// All or nothing: on a size mismatch or any non-finite pose, nothing is written. Held nodes
	// keep their stored poses whatever the solver returned.
	if (solved.size() != ids.size() || held.size() != ids.size() || !PoseGraphDetail::allFinite(solved))
	{
		PoseGraphDetail::warn(
			"The pose graph solver gave poses that are not finite (or not one per node); the poses are left unchanged");
		return SolverFailed;
	}
	for (size_t i = 0; i < solved.size(); ++i)
		if (!held[i])
			m_nodes.at(ids[i]).pose = solved[i];
	return Success;
}

namespace PoseGraphDetail {

namespace {
bool isUsable(const PoseGraphOptimization::Constraint& c)
{
	return c.from != c.to && c.transform.allFinite() && c.information.allFinite();
}

// Path halving: each step points a node at its grandparent, shortening later searches.
int findRoot(std::vector<int>& parent, int i)
{
	while (parent[i] != i)
	{
		parent[i] = parent[parent[i]];
		i = parent[i];
	}
	return i;
}
}    // namespace

IndexedGraph buildIndexedGraph(const std::map<int, Eigen::Matrix4d>& poses, const std::map<int, bool>& fixed,
							   const std::vector<PoseGraphOptimization::Constraint>& constraints)
{
	IndexedGraph graph;
	std::map<int, int> indexOf;
	for (const auto& [id, pose] : poses)
	{
		indexOf.emplace(id, static_cast<int>(graph.ids.size()));
		graph.ids.push_back(id);
		graph.poses.push_back(pose);
		const auto f = fixed.find(id);
		// A node missing from fixed counts as not fixed.
		graph.fixed.push_back(f != fixed.end() && f->second);
	}
	for (const auto& c : constraints)
	{
		const auto from = indexOf.find(c.from);
		const auto to = indexOf.find(c.to);
		if (from == indexOf.end() || to == indexOf.end() || !isUsable(c))
			continue;
		// The edge points into constraints, so the graph stays valid only while that vector lives
		// unchanged.
		graph.edges.push_back({from->second, to->second, &c});
	}
	return graph;
}

std::vector<int> componentsOf(int nodeCount, const std::vector<std::pair<int, int>>& edges)
{
	std::vector<int> parent(static_cast<size_t>(nodeCount));
	std::iota(parent.begin(), parent.end(), 0);
	for (const auto& [a, b] : edges)
	{
		const int ra = findRoot(parent, a);
		const int rb = findRoot(parent, b);
		// The smaller root becomes the parent, so each set's root is its lowest index.
		if (ra != rb)
			parent[std::max(ra, rb)] = std::min(ra, rb);
	}
	std::vector<int> component(static_cast<size_t>(nodeCount), -1);
	std::map<int, int> numberOfRoot;
	// Numbering by first appearance: four nodes with the single edge (2, 3) give components 0, 1,
	// 2, 2.
	for (int i = 0; i < nodeCount; ++i)
	{
		const int root = findRoot(parent, i);
		const auto it = numberOfRoot.emplace(root, static_cast<int>(numberOfRoot.size())).first;
		component[i] = it->second;
	}
	return component;
}

std::vector<bool> heldNodes(const IndexedGraph& graph)
{
	std::vector<std::pair<int, int>> pairs;
	pairs.reserve(graph.edges.size());
	for (const Edge& e : graph.edges)
		pairs.emplace_back(e.from, e.to);
	const std::vector<int> component = componentsOf(static_cast<int>(graph.ids.size()), pairs);

	std::vector<bool> held = graph.fixed;
	std::vector<bool> componentHasHeld;
	for (size_t i = 0; i < component.size(); ++i)
	{
		const size_t c = static_cast<size_t>(component[i]);
		if (componentHasHeld.size() <= c)
			componentHasHeld.resize(c + 1, false);
		// Component numbers first appear in increasing order, so growing the flags one at a time
		// suffices.
		componentHasHeld[c] = componentHasHeld[c] || held[i];
	}
	// nodes come in ascending id order, so the first node met in a component
	// without a fixed node is its lowest id
	for (size_t i = 0; i < component.size(); ++i)
	{
		const size_t c = static_cast<size_t>(component[i]);
		if (!componentHasHeld[c])
		{
			held[i] = true;
			componentHasHeld[c] = true;
		}
	}
	return held;
}

double edgeUncertainty(const Eigen::Matrix<double, 6, 6>& information)
{
	const Eigen::Matrix<double, 6, 6> symmetric = 0.5 * (information + information.transpose());
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> eigen(symmetric, Eigen::EigenvaluesOnly);
	double logDeterminant = 0.0;
	for (int k = 0; k < 6; ++k)
	{
		const double value = eigen.eigenvalues()[k];
		// A non-positive, NaN or infinite eigenvalue ranks the edge as infinitely uncertain.
		// Otherwise, e.g. information 4I gives -6 ln 4, about -8.32.
		if (!(value > 0.0) || !std::isfinite(value))
			return std::numeric_limits<double>::infinity();
		logDeterminant += std::log(value);
	}
	return -logDeterminant;
}

namespace {

/// The edges of a spanning forest that joins every node to a held node along
/// the most trustworthy edges (Kruskal's minimum spanning tree with the held
/// nodes merged into one root): least uncertain first, then edges between
/// consecutive ids, then in stored order.
std::vector<size_t> forestEdges(const IndexedGraph& graph, const std::vector<bool>& held)
{
	struct Candidate
	{
		double uncertainty;
		bool consecutive;
		size_t edge;
	};
	std::vector<Candidate> candidates;
	candidates.reserve(graph.edges.size());
	for (size_t k = 0; k < graph.edges.size(); ++k)
	{
		const Edge& e = graph.edges[k];
		const long long gap = static_cast<long long>(graph.ids[static_cast<size_t>(e.to)]) -
							  static_cast<long long>(graph.ids[static_cast<size_t>(e.from)]);
		candidates.push_back({edgeUncertainty(e.constraint->information), gap == 1 || gap == -1, k});
	}
	// Stable sorting keeps stored order among ties. All infinite uncertainties tie, so such edges
	// are ordered by the consecutive flag but can still join the forest.
	std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
		if (a.uncertainty != b.uncertainty)
			return a.uncertainty < b.uncertainty;
		return a.consecutive && !b.consecutive;
	});

	std::vector<int> parent(graph.ids.size());
	std::iota(parent.begin(), parent.end(), 0);
	int root = -1;
	// Every held node hangs under the first held index, so no forest edge joins two held nodes and
	// each tree grows from the held set.
	for (size_t i = 0; i < held.size(); ++i)
		if (held[i])
		{
			if (root < 0)
				root = static_cast<int>(i);
			parent[i] = root;
		}
	std::vector<size_t> forest;
	for (const Candidate& c : candidates)
	{
		const Edge& e = graph.edges[c.edge];
		const int a = findRoot(parent, e.from);
		const int b = findRoot(parent, e.to);
		if (a == b)
			continue;
		// Same lowest-root union as componentsOf.
		parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
		forest.push_back(c.edge);
	}
	return forest;
}

}    // namespace

TrustworthyForest trustworthyForest(const IndexedGraph& graph, const std::vector<bool>& held)
{
	const size_t n = graph.ids.size();
	TrustworthyForest forest;
	forest.parentEdge.assign(n, -1);
	forest.inForest.assign(graph.edges.size(), false);
	std::vector<std::vector<size_t>> incident(n);
	for (size_t k : forestEdges(graph, held))
	{
		forest.inForest[k] = true;
		incident[static_cast<size_t>(graph.edges[k].from)].push_back(k);
		incident[static_cast<size_t>(graph.edges[k].to)].push_back(k);
	}
	// Breadth-first walk from the held nodes over forest edges. Held nodes start visited and keep
	// parentEdge -1; nodes the walk never reaches also keep -1 and are left out of order.
	std::vector<bool> visited = held;
	for (size_t i = 0; i < n; ++i)
		if (held[i])
			forest.order.push_back(static_cast<int>(i));
	for (size_t next = 0; next < forest.order.size(); ++next)
	{
		const int i = forest.order[next];
		for (size_t k : incident[static_cast<size_t>(i)])
		{
			const Edge& e = graph.edges[k];
			const int other = e.from == i ? e.to : e.from;
			if (visited[static_cast<size_t>(other)])
				continue;
			visited[static_cast<size_t>(other)] = true;
			forest.parentEdge[static_cast<size_t>(other)] = static_cast<int>(k);
			forest.order.push_back(other);
		}
	}
	return forest;
}

std::vector<Eigen::Matrix4d> posesAlongForest(const IndexedGraph& graph, const TrustworthyForest& forest)
{
	std::vector<Eigen::Matrix4d> poses = graph.poses;
	// The walk order puts each parent before its child, so the parent's pose is already derived.
	for (int node : forest.order)
	{
		const int k = forest.parentEdge[static_cast<size_t>(node)];
		if (k < 0)
			continue;
		const Edge& e = graph.edges[static_cast<size_t>(k)];
		const Eigen::Matrix4d& z = e.constraint->transform;
		Eigen::Matrix4d rigidZ = Eigen::Matrix4d::Identity();
		// The rotation is projected so a slightly non-orthogonal measurement still composes
		// rigidly; Z's bottom row is ignored.
		rigidZ.topLeftCorner<3, 3>() = nearestRotation(z.topLeftCorner<3, 3>());
		rigidZ.topRightCorner<3, 1>() = z.topRightCorner<3, 1>();
		if (e.to == node)
			poses[static_cast<size_t>(node)] = poses[static_cast<size_t>(e.from)] * rigidZ;
		else
		{
			// Rigid inverse: [R^T, -R^T t].
			Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
			inverse.topLeftCorner<3, 3>() = rigidZ.topLeftCorner<3, 3>().transpose();
			inverse.topRightCorner<3, 1>() = -inverse.topLeftCorner<3, 3>() * rigidZ.topRightCorner<3, 1>();
			poses[static_cast<size_t>(node)] = poses[static_cast<size_t>(e.to)] * inverse;
		}
	}
	return poses;
}

void spanningTreeInitialization(IndexedGraph& graph, const std::vector<bool>& held)
{
	graph.poses = posesAlongForest(graph, trustworthyForest(graph, held));
}

Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& m)
{
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
	// JacobiSVD sorts singular values in descending order, so when U V^T is a reflection the sign
	// flip falls on the smallest one, giving determinant +1 at least distance.
	d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1.0 : 1.0;
	return svd.matrixU() * d * svd.matrixV().transpose();
}

Eigen::Matrix<double, 6, 6> informationSquareRoot(const Eigen::Matrix<double, 6, 6>& information)
{
	const Eigen::Matrix<double, 6, 6> symmetric = 0.5 * (information + information.transpose());
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> eigen(symmetric);
	// Negative eigenvalues are clamped to 0; with L = sqrt(Λ) V^T, L^T L = V Λ+ V^T.
	const Eigen::Matrix<double, 6, 1> roots = eigen.eigenvalues().cwiseMax(0.0).cwiseSqrt();
	return roots.asDiagonal() * eigen.eigenvectors().transpose();
}

int degreesOfFreedom(const Eigen::Matrix<double, 6, 6>& information)
{
	// a direction the information weighs 1e-12 times less than the strongest
	// is what rounding leaves of an unconstrained one
	constexpr double kNegligibleRatio = 1e-12;
	const Eigen::Matrix<double, 6, 6> symmetric = 0.5 * (information + information.transpose());
	const Eigen::Matrix<double, 6, 1> values =
		Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>>(symmetric, Eigen::EigenvaluesOnly).eigenvalues();
	const double strongest = values.maxCoeff();
	if (!(strongest > 0.0))
		return 0;
	// E.g. five eigenvalues of 1e6 and one of 1e-8: the threshold is 1e-6, so the count is 5.
	return static_cast<int>((values.array() > kNegligibleRatio * strongest).count());
}

void warn(const std::string& text)
{
	KESTRAVA_LOG(Log::Warning, "PoseGraphOptimization", text);
}

bool allFinite(const std::vector<Eigen::Matrix4d>& poses)
{
	return std::all_of(poses.begin(), poses.end(), [](const Eigen::Matrix4d& p) { return p.allFinite(); });
}

}    // namespace PoseGraphDetail
}    // namespace Kestrava
