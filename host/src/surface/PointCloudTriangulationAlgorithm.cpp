#include <kestrava/algorithms/surface/PointCloudTriangulationAlgorithm.h>

#include "backends/Open3DBackend.h"
#include <kestrava/algorithms/parallel/ParallelFor.h>
#include "SurfaceSupport.h"

#include <kestrava/data/Mesh.h>

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace Kestrava {

namespace {

/// Samples one parallel task handles: enough to outweigh starting it.
constexpr size_t kRangeLength = 2048;

constexpr double kPi = 3.14159265358979323846;
/// Subdiv2D works on float coordinates in an integer rectangle: each
/// neighbourhood is scaled so that its farthest point lies at this distance.
constexpr double kPlaneScale = 1000.0;

/// The finite points of a cloud, searchable, with one normal each (zero when
/// there is none).
struct Samples
{
	std::vector<int> source;    ///< index in the cloud
	Eigen::MatrixXd points;     ///< one point per column; the tree refers to it
	std::vector<Eigen::Vector3d> normals;
	std::vector<bool> fitted;    ///< normals fitted here, not given by the cloud
	std::unique_ptr<PointIndex> tree;

	size_t size() const { return source.size(); }
	Eigen::Vector3d point(size_t k) const { return points.col(static_cast<Eigen::Index>(k)); }
};

struct Search
{
	double radius;
	int maxNeighbors;
};

Samples finiteSamples(const PointCloud& cloud)
{
	Samples s;
	for (size_t k = 0; k < cloud.points().size(); ++k)
		if (cloud.points()[k].allFinite())
			s.source.push_back(static_cast<int>(k));
	s.points.resize(3, static_cast<Eigen::Index>(s.source.size()));
	s.normals.assign(s.source.size(), Eigen::Vector3d::Zero());
	s.fitted.assign(s.source.size(), false);
	for (size_t k = 0; k < s.source.size(); ++k)
	{
		const size_t i = static_cast<size_t>(s.source[k]);
		s.points.col(static_cast<Eigen::Index>(k)) = cloud.points()[i];
		if (cloud.hasNormals())
		{
			const double length = cloud.normals()[i].norm();
			if (std::isfinite(length) && length > 0.0)
				s.normals[k] = cloud.normals()[i] / length;
		}
	}
	if (s.size() > 0)
		s.tree = open3DBackend().pointIndex(s.points);
	return s;
}

/// Neighbours of sample k within the search (k itself excluded), nearest first.
std::vector<int> neighbors(const Samples& s, size_t k, const Search& search)
{
	std::vector<int> indices;
	std::vector<double> squaredDistances;
	s.tree->searchHybrid(s.point(k), search.radius, search.maxNeighbors + 1, indices, squaredDistances);
	indices.erase(std::remove(indices.begin(), indices.end(), static_cast<int>(k)), indices.end());
	if (static_cast<int>(indices.size()) > search.maxNeighbors)
		indices.resize(static_cast<size_t>(search.maxNeighbors));
	return indices;
}

/// The normal of the plane through a point and its neighbours (zero when
/// they do not span a plane).
Eigen::Vector3d fittedNormal(const Samples& s, size_t k, const std::vector<int>& around)
{
	if (around.size() < 2)
		return Eigen::Vector3d::Zero();
	Eigen::Vector3d mean = s.point(k);
	for (int j : around)
		mean += s.point(static_cast<size_t>(j));
	mean /= static_cast<double>(around.size() + 1);
	Eigen::Matrix3d covariance = (s.point(k) - mean) * (s.point(k) - mean).transpose();
	for (int j : around)
	{
		const Eigen::Vector3d d = s.point(static_cast<size_t>(j)) - mean;
		covariance += d * d.transpose();
	}
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
	// a line or a single place has no plane: the two largest spreads must be
	// well above the smallest
	if (solver.info() != Eigen::Success || !(solver.eigenvalues()[1] > 1e-12 * solver.eigenvalues()[2]))
		return Eigen::Vector3d::Zero();
	return solver.eigenvectors().col(0);
}

std::vector<bool> givenNormals(const Samples& s)
{
	std::vector<bool> given(s.size());
	for (size_t k = 0; k < s.size(); ++k)
		given[k] = !s.normals[k].isZero(0.0);
	return given;
}

/// Fills in the normals the cloud does not give; true when there were any.
bool fillMissingNormals(Samples& s, const Search& search)
{
	const std::vector<bool> given = givenNormals(s);
	if (std::all_of(given.begin(), given.end(), [](bool g) { return g; }))
		return false;
	std::vector<Eigen::Vector3d> fitted(s.size(), Eigen::Vector3d::Zero());
	Parallel::forChunks(s.size(), kRangeLength, [&](size_t begin, size_t end) {
		for (size_t k = begin; k < end; ++k)
			if (s.normals[k].isZero(0.0))
				fitted[k] = fittedNormal(s, k, neighbors(s, k, search));
	});
	for (size_t k = 0; k < s.size(); ++k)
		if (!given[k])
		{
			s.normals[k] = fitted[k];
			s.fitted[k] = true;
		}
	return true;
}

/// Turns the fitted normals, and with `givenToo` the given ones as well, so
/// that neighbouring normals agree: the orientation spreads from neighbour to
/// neighbour over the most parallel pairs first (a maximum spanning tree of
/// |n_i . n_j|); each connected part then keeps the sense most of its given
/// normals had.
void makeNormalsConsistent(Samples& s, const Search& search, bool givenToo)
{
	const std::vector<std::vector<std::vector<int>>> ranges =
		Parallel::mapRanges<std::vector<std::vector<int>>>(s.size(), kRangeLength, [&](size_t begin, size_t end) {
			std::vector<std::vector<int>> part;
			part.reserve(end - begin);
			for (size_t k = begin; k < end; ++k)
				part.push_back(neighbors(s, k, search));
			return part;
		});
	std::vector<const std::vector<int>*> around;
	around.reserve(s.size());
	for (const auto& part : ranges)
		for (const auto& list : part)
			around.push_back(&list);

	std::vector<Eigen::Vector3d> oriented = s.normals;
	std::vector<bool> reached(s.size(), false);
	struct Step
	{
		double weight;
		int from, to;
		bool operator<(const Step& o) const { return weight < o.weight; }
	};
	for (size_t seed = 0; seed < s.size(); ++seed)
	{
		if (reached[seed] || oriented[seed].isZero(0.0))
			continue;
		std::vector<int> part;
		std::priority_queue<Step> steps;
		const auto reach = [&](int v) {
			reached[static_cast<size_t>(v)] = true;
			part.push_back(v);
			for (int w : *around[static_cast<size_t>(v)])
				if (!reached[static_cast<size_t>(w)] && !oriented[static_cast<size_t>(w)].isZero(0.0))
					steps.push({std::abs(oriented[static_cast<size_t>(v)].dot(oriented[static_cast<size_t>(w)])), v, w});
		};
		reach(static_cast<int>(seed));
		while (!steps.empty())
		{
			const Step step = steps.top();
			steps.pop();
			if (reached[static_cast<size_t>(step.to)])
				continue;
			Eigen::Vector3d& n = oriented[static_cast<size_t>(step.to)];
			if (n.dot(oriented[static_cast<size_t>(step.from)]) < 0.0)
				n = -n;
			reach(step.to);
		}
		long agreeing = 0;
		for (int v : part)
			if (!s.fitted[static_cast<size_t>(v)])
				agreeing += oriented[static_cast<size_t>(v)].dot(s.normals[static_cast<size_t>(v)]) >= 0.0 ? 1 : -1;
		const double sense = agreeing >= 0 ? 1.0 : -1.0;
		for (int v : part)
			if (givenToo || s.fitted[static_cast<size_t>(v)])
				s.normals[static_cast<size_t>(v)] = sense * oriented[static_cast<size_t>(v)];
	}
}

using Triangle = std::array<int, 3>;

/// A triangle proposed by one of its corners, oriented along that corner's normal.
struct Proposal
{
	Triangle key;         ///< sorted corners
	Triangle oriented;    ///< corners in the order of the proposer's normal
};

Triangle sorted(Triangle t)
{
	std::sort(t.begin(), t.end());
	return t;
}

struct NormalRule
{
	double minCosine;
	bool signedNormals;
};

/// The triangles around sample k of the 2-D Delaunay triangulation of its
/// neighbours projected onto its tangent plane.
void propose(const Samples& s, size_t k, const Search& search, const NormalRule& rule, cv::Subdiv2D& plane,
			 std::vector<Proposal>& out)
{
	const Eigen::Vector3d& n = s.normals[k];
	if (n.isZero(0.0))
		return;
	std::vector<int> around;
	for (int j : neighbors(s, k, search))
	{
		const Eigen::Vector3d& nj = s.normals[static_cast<size_t>(j)];
		if (nj.isZero(0.0))
			continue;
		const double c = n.dot(nj);
		if ((rule.signedNormals ? c : std::abs(c)) >= rule.minCosine)
			around.push_back(j);
	}
	if (around.size() < 2)
		return;

	// a right-handed frame (u, v, n): counter-clockwise in (u, v) is
	// counter-clockwise seen from the side n points to
	const Eigen::Vector3d u = n.unitOrthogonal();
	const Eigen::Vector3d v = n.cross(u);
	const Eigen::Vector3d origin = s.point(k);
	double farthest = 0.0;
	for (int j : around)
		farthest = std::max(farthest, (s.point(static_cast<size_t>(j)) - origin).norm());
	if (!(farthest > 0.0))
		return;
	const double scale = kPlaneScale / farthest;
	const int bound = static_cast<int>(kPlaneScale * 1.1) + 1;
	plane.initDelaunay(cv::Rect(-bound, -bound, 2 * bound, 2 * bound));

	// Subdiv2D keeps the inserted coordinates as they are, so they find the
	// samples again in its triangle list
	const auto keyOf = [](float x, float y) {
		uint32_t bx = 0, by = 0;
		std::memcpy(&bx, &x, sizeof bx);
		std::memcpy(&by, &y, sizeof by);
		return (static_cast<uint64_t>(bx) << 32) | by;
	};
	std::unordered_map<uint64_t, int> sampleAt;
	const int self = static_cast<int>(k);
	plane.insert(cv::Point2f(0.0f, 0.0f));
	sampleAt.emplace(keyOf(0.0f, 0.0f), self);
	for (int j : around)
	{
		const Eigen::Vector3d d = s.point(static_cast<size_t>(j)) - origin;
		const cv::Point2f q(static_cast<float>(scale * d.dot(u)), static_cast<float>(scale * d.dot(v)));
		// a neighbour that lands on a point already there (above or below
		// it) is left out
		if (sampleAt.emplace(keyOf(q.x, q.y), j).second)
			plane.insert(q);
	}

	std::vector<cv::Vec6f> triangles;
	plane.getTriangleList(triangles);
	for (const cv::Vec6f& t : triangles)
	{
		std::array<int, 3> corner{};
		for (int c = 0; c < 3; ++c)
		{
			const auto found = sampleAt.find(keyOf(t[2 * c], t[2 * c + 1]));
			corner[static_cast<size_t>(c)] = found == sampleAt.end() ? -1 : found->second;
		}
		const auto at = std::find(corner.begin(), corner.end(), self);
		if (at == corner.end() || std::find(corner.begin(), corner.end(), -1) != corner.end())
			continue;
		// the other two corners in the list's order after the centre
		const size_t centre = static_cast<size_t>(at - corner.begin());
		const size_t ia = (centre + 1) % 3, ib = (centre + 2) % 3;
		const double turn = static_cast<double>(t[2 * ia]) * t[2 * ib + 1] - static_cast<double>(t[2 * ia + 1]) * t[2 * ib];
		if (turn == 0.0)
			continue;
		// counter-clockwise in the plane is along the normal
		const Triangle oriented =
			turn > 0.0 ? Triangle{self, corner[ia], corner[ib]} : Triangle{self, corner[ib], corner[ia]};
		out.push_back({sorted(oriented), oriented});
	}
}

struct Candidate
{
	Triangle oriented;
	int votes;
	double longestEdge;
};

/// Every proposed triangle, best first: proposed by all three corners, by
/// two, by one; then the shorter longest edge.
std::vector<Candidate> candidates(std::vector<Proposal>& proposals, const Samples& s, double maxEdge)
{
	std::sort(proposals.begin(), proposals.end(), [](const Proposal& a, const Proposal& b) {
		return a.key != b.key ? a.key < b.key : a.oriented < b.oriented;
	});
	std::vector<Candidate> out;
	for (size_t first = 0; first < proposals.size();)
	{
		size_t last = first;
		while (last < proposals.size() && proposals[last].key == proposals[first].key)
			++last;
		const int votes = static_cast<int>(last - first);
		if (votes >= 1)
		{
			// the proposal of the lowest corner decides the orientation
			Triangle oriented = proposals[first].oriented;
			for (size_t p = first; p < last; ++p)
				if (proposals[p].oriented[0] == proposals[first].key[0])
					oriented = proposals[p].oriented;
			double longest = 0.0;
			for (int e = 0; e < 3; ++e)
				longest = std::max(longest, (s.point(static_cast<size_t>(oriented[static_cast<size_t>(e)])) -
											 s.point(static_cast<size_t>(oriented[static_cast<size_t>((e + 1) % 3)])))
												.norm());
			// two proposers see every edge within the radius; one does not
			if (longest <= maxEdge)
				out.push_back({oriented, std::min(votes, 3), longest});
		}
		first = last;
	}
	std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
		return a.votes != b.votes ? a.votes > b.votes : a.longestEdge < b.longestEdge;
	});
	return out;
}

/// Takes candidates in order while every edge keeps at most two triangles
/// and every directed edge at most one.
std::vector<Eigen::Vector3i> selectTriangles(const std::vector<Candidate>& list, size_t vertexCount)
{
	const auto key = [vertexCount](int a, int b) {
		return static_cast<uint64_t>(a) * static_cast<uint64_t>(vertexCount) + static_cast<uint64_t>(b);
	};
	std::unordered_set<uint64_t> usedDirected;
	std::unordered_map<uint64_t, int> trianglesOfEdge;
	std::vector<Eigen::Vector3i> out;
	for (const Candidate& c : list)
	{
		const Triangle& t = c.oriented;
		bool free = true;
		for (size_t e = 0; e < 3 && free; ++e)
		{
			const int a = t[e], b = t[(e + 1) % 3];
			const auto shared = trianglesOfEdge.find(key(std::min(a, b), std::max(a, b)));
			free = !usedDirected.count(key(a, b)) && (shared == trianglesOfEdge.end() || shared->second < 2);
		}
		if (!free)
			continue;
		for (size_t e = 0; e < 3; ++e)
		{
			const int a = t[e], b = t[(e + 1) % 3];
			usedDirected.insert(key(a, b));
			++trianglesOfEdge[key(std::min(a, b), std::max(a, b))];
		}
		out.emplace_back(t[0], t[1], t[2]);
	}
	return out;
}

}    // namespace

PointCloudTriangulationAlgorithm::PointCloudTriangulationAlgorithm(PointCloud* cloud)
	: m_cloud(cloud)
{
}

PointCloudTriangulationAlgorithm::~PointCloudTriangulationAlgorithm() = default;

bool PointCloudTriangulationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	return SurfaceDetail::createOnSingleCloud<PointCloudTriangulationAlgorithm>(data, algorithm);
}

void PointCloudTriangulationAlgorithm::checkSettings() const
{
	if (!(searchRadius() > 0.0) || !std::isfinite(searchRadius()))
		throw std::invalid_argument("the search radius must be a finite, positive number");
	if (maximumNearestNeighbors() < 3 || maximumNearestNeighbors() > maxNeighbors())
		throw std::invalid_argument("the number of neighbours must be between 3 and " + std::to_string(maxNeighbors()));
	if (!(maximumSurfaceAngle() >= 0.0 && maximumSurfaceAngle() <= 180.0))
		throw std::invalid_argument("the maximum surface angle must be between 0 and 180 degrees");
}

void PointCloudTriangulationAlgorithm::compute()
{
	m_output = OwningDataList();
	runGuarded("Triangulation", [this] { return run(); });
}

int PointCloudTriangulationAlgorithm::run()
{
	if (!m_cloud)
		throw std::invalid_argument("there is no point cloud");
	checkSettings();
	Samples samples = finiteSamples(*m_cloud);
	if (samples.size() < 3)
		throw std::invalid_argument("the point cloud has fewer than 3 finite points");
	const Search search{searchRadius(), maximumNearestNeighbors()};
	// fitted normals have no sense of their own, and given ones are only
	// trusted with normal consistency: the others are turned to agree with
	// their neighbours
	const bool fitted = fillMissingNormals(samples, search);
	if (fitted || !normalConsistency())
		makeNormalsConsistent(samples, search, !normalConsistency());

	const NormalRule rule{std::cos(maximumSurfaceAngle() * kPi / 180.0), normalConsistency()};
	std::vector<std::vector<Proposal>> perRange = Parallel::mapRanges<std::vector<Proposal>>(
		samples.size(), kRangeLength, [&](size_t begin, size_t end) {
			std::vector<Proposal> proposals;
			cv::Subdiv2D plane;
			for (size_t k = begin; k < end; ++k)
				propose(samples, k, search, rule, plane, proposals);
			return proposals;
		});
	std::vector<Proposal> proposals;
	for (auto& part : perRange)
		proposals.insert(proposals.end(), part.begin(), part.end());

	auto mesh = std::make_unique<Mesh>();
	mesh->triangles() = selectTriangles(candidates(proposals, samples, search.radius), samples.size());
	for (size_t k = 0; k < samples.size(); ++k)
		mesh->vertices().push_back(samples.point(k));
	const bool everyNormal =
		std::none_of(samples.normals.begin(), samples.normals.end(), [](const Eigen::Vector3d& n) { return n.isZero(0.0); });
	if (everyNormal)
		mesh->vertexNormals() = samples.normals;
	if (m_cloud->hasColors())
		for (int source : samples.source)
			mesh->vertexColors().push_back(m_cloud->colors()[static_cast<size_t>(source)]);
	mesh->setMatrixToWorld(m_cloud->matrixToWorld());
	addOutput(std::move(mesh));
	return Success;
}

}    // namespace Kestrava
