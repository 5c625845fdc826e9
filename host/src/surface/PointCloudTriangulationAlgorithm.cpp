#include <kestrava/algorithms/surface/PointCloudTriangulationAlgorithm.h>

#include "Open3DGeometry.h"
#include "ParallelRanges.h"

#include <kestrava/core/Log.h>

#include <open3d/geometry/KDTreeFlann.h>
#include <opencv2/imgproc.hpp>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace Kestrava {

namespace {

const char* const kLogCategory = "Vision.SurfaceReconstruction";
constexpr double kPi = 3.14159265358979323846;
/// Subdiv2D works on float coordinates in an integer rectangle: each
/// neighbourhood is scaled so that its farthest point lies at this distance.
constexpr double kPlaneScale = 1000.0;
/// The first vertex id Subdiv2D gives to an inserted point (0 to 3 are its own).
constexpr int kFirstRealVertex = 4;

void logError(const std::string& text)
{
	KESTRAVA_LOG(Log::Error, kLogCategory, text);
}

/// The finite points of a cloud, searchable, with one normal each (zero when
/// there is none).
struct Samples
{
	std::vector<int> source;    ///< index in the cloud
	Eigen::MatrixXd points;     ///< one point per column; the tree refers to it
	std::vector<Eigen::Vector3d> normals;
	std::unique_ptr<open3d::geometry::KDTreeFlann> tree;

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
		s.tree = std::make_unique<open3d::geometry::KDTreeFlann>(s.points);
	return s;
}

/// Neighbours of sample k within the search (k itself excluded), nearest first.
std::vector<int> neighbors(const Samples& s, size_t k, const Search& search)
{
	std::vector<int> indices;
	std::vector<double> squaredDistances;
	s.tree->SearchHybrid(s.point(k), search.radius, search.maxNeighbors + 1, indices, squaredDistances);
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

/// Fills in the normals the cloud does not give.
void fillMissingNormals(Samples& s, const Search& search)
{
	std::vector<Eigen::Vector3d> fitted(s.size(), Eigen::Vector3d::Zero());
	SurfaceDetail::parallelRanges(s.size(), [&](size_t begin, size_t end) {
		for (size_t k = begin; k < end; ++k)
			if (s.normals[k].isZero(0.0))
				fitted[k] = fittedNormal(s, k, neighbors(s, k, search));
	});
	for (size_t k = 0; k < s.size(); ++k)
		if (s.normals[k].isZero(0.0))
			s.normals[k] = fitted[k];
}

/// Turns the normals so that neighbouring normals agree, keeping the sense
/// most of the given normals had.
void makeNormalsConsistent(Samples& s, const Search& search)
{
	open3d::geometry::PointCloud cloud;
	cloud.points_.reserve(s.size());
	cloud.normals_.reserve(s.size());
	for (size_t k = 0; k < s.size(); ++k)
	{
		cloud.points_.push_back(s.point(k));
		cloud.normals_.push_back(s.normals[k].isZero(0.0) ? Eigen::Vector3d::UnitZ() : s.normals[k]);
	}
	const size_t k = static_cast<size_t>(std::clamp(search.maxNeighbors, 3, static_cast<int>(s.size()) - 1));
	cloud.OrientNormalsConsistentTangentPlane(k);
	size_t agreeing = 0, compared = 0;
	for (size_t i = 0; i < s.size(); ++i)
		if (!s.normals[i].isZero(0.0))
		{
			++compared;
			agreeing += cloud.normals_[i].dot(s.normals[i]) >= 0.0 ? 1 : 0;
		}
	const double sense = 2 * agreeing >= compared ? 1.0 : -1.0;
	for (size_t i = 0; i < s.size(); ++i)
		if (!s.normals[i].isZero(0.0))
			s.normals[i] = sense * cloud.normals_[i];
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

	const int centre = plane.insert(cv::Point2f(0.0f, 0.0f));
	std::unordered_map<int, int> sampleOfVertex;
	std::unordered_map<int, cv::Point2f> position;
	for (int j : around)
	{
		const Eigen::Vector3d d = s.point(static_cast<size_t>(j)) - origin;
		const cv::Point2f q(static_cast<float>(scale * d.dot(u)), static_cast<float>(scale * d.dot(v)));
		const int vertex = plane.insert(q);
		// a neighbour that lands on a vertex already there (above or below
		// another point) is left out
		if (vertex >= kFirstRealVertex && vertex != centre && !sampleOfVertex.count(vertex))
		{
			sampleOfVertex.emplace(vertex, j);
			position.emplace(vertex, q);
		}
	}

	// the neighbours of the centre in turn around it
	int firstEdge = 0;
	plane.getVertex(centre, &firstEdge);
	std::vector<int> ring;
	int edge = firstEdge;
	for (size_t guard = 0; guard < 4 * (around.size() + 4); ++guard)
	{
		ring.push_back(plane.edgeDst(edge));
		edge = plane.getEdge(edge, cv::Subdiv2D::NEXT_AROUND_ORG);
		if (edge == firstEdge)
			break;
	}
	for (size_t r = 0; r < ring.size(); ++r)
	{
		const auto a = sampleOfVertex.find(ring[r]);
		const auto b = sampleOfVertex.find(ring[(r + 1) % ring.size()]);
		if (a == sampleOfVertex.end() || b == sampleOfVertex.end() || a->second == b->second)
			continue;
		const cv::Point2f pa = position[a->first], pb = position[b->first];
		const double turn = static_cast<double>(pa.x) * pb.y - static_cast<double>(pa.y) * pb.x;
		if (turn == 0.0)
			continue;
		const int self = static_cast<int>(k);
		const Triangle oriented = turn > 0.0 ? Triangle{self, a->second, b->second} : Triangle{self, b->second, a->second};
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
		int onBoundary = 0;
		for (size_t e = 0; e < 3 && free; ++e)
		{
			const int a = t[e], b = t[(e + 1) % 3];
			const auto shared = trianglesOfEdge.find(key(std::min(a, b), std::max(a, b)));
			free = !usedDirected.count(key(a, b)) && (shared == trianglesOfEdge.end() || shared->second < 2);
			onBoundary += shared != trianglesOfEdge.end() && shared->second == 1 ? 1 : 0;
		}
		// a triangle only one corner proposed may just fill a notch of the
		// mesh made so far (the list holds those last)
		if (!free || (c.votes < 2 && onBoundary < 2))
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
	return Open3DGeometry::createOnSingleCloud<PointCloudTriangulationAlgorithm>(data, algorithm);
}

bool PointCloudTriangulationAlgorithm::settingsValid() const
{
	if (!(searchRadius() > 0.0) || !std::isfinite(searchRadius()))
	{
		logError("Triangulation: the search radius must be a finite, positive number");
		return false;
	}
	if (maximumNearestNeighbors() < 3 || maximumNearestNeighbors() > maxNeighbors())
	{
		logError("Triangulation: the number of neighbours must be between 3 and " + std::to_string(maxNeighbors()));
		return false;
	}
	if (!(maximumSurfaceAngle() >= 0.0 && maximumSurfaceAngle() <= 180.0))
	{
		logError("Triangulation: the maximum surface angle must be between 0 and 180 degrees");
		return false;
	}
	return true;
}

void PointCloudTriangulationAlgorithm::compute()
{
	m_output = OwningDataList();
	setStatus(Open3DGeometry::guardedStatus(kLogCategory, "triangulation", [this] { return run(); }));
}

int PointCloudTriangulationAlgorithm::run()
{
	if (!m_cloud)
	{
		logError("Triangulation has no point cloud");
		return InvalidInput;
	}
	if (!settingsValid())
		return InvalidInput;
	Samples samples = finiteSamples(*m_cloud);
	if (samples.size() < 3)
	{
		logError("Triangulation needs at least 3 finite points");
		return InvalidInput;
	}
	const Search search{searchRadius(), maximumNearestNeighbors()};
	fillMissingNormals(samples, search);
	if (normalConsistency())
		makeNormalsConsistent(samples, search);

	const NormalRule rule{std::cos(maximumSurfaceAngle() * kPi / 180.0), normalConsistency()};
	std::vector<std::vector<Proposal>> perRange = SurfaceDetail::mapRanges<std::vector<Proposal>>(
		samples.size(), [&](size_t begin, size_t end) {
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
