#include "MeshClipping.h"

#include "ClosedMesh.h"
#include "PolygonTriangulation.h"

#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Log.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace Kestrava {
namespace CroppingDetail {

namespace {

const char* const kLogCategory = LogCategory::Cropping;
constexpr int kPlanes = 6;    // low x, high x, low y, high y, low z, high z

int axisOf(int plane)
{
	return plane / 2;
}

/// An edge of the input mesh (lower id first), or of no input edge.
using InputEdge = std::pair<int, int>;
const InputEdge kNoEdge{-1, -1};

struct SplitKey
{
	int a, b, plane;
	bool operator==(const SplitKey& o) const { return a == o.a && b == o.b && plane == o.plane; }
};

struct SplitKeyHash
{
	size_t operator()(const SplitKey& k) const
	{
		return std::hash<long long>()((static_cast<long long>(k.a) * 1000003LL + k.b) * 8 + k.plane);
	}
};

uint64_t directedKey(int from, int to)
{
	return (static_cast<uint64_t>(static_cast<uint32_t>(from)) << 32) | static_cast<uint32_t>(to);
}

using Polygon = std::vector<int>;

/// The cut of one mesh; vertices are appended as triangles are split.
class Clipper
{
public:
	Clipper(const MeshArrays& mesh, const Eigen::Matrix4d& toBox, const AlignedBox& box, bool keepInside)
		: m_box(box)
		, m_keepInside(keepInside)
		, m_toBox(toBox)
		, m_data(mesh.vertices)
		, m_normals(mesh.normals)
		, m_colors(mesh.colors)
		, m_inputTriangles(mesh.triangles)
		, m_inputVertices(mesh.vertices.size())
	{
		m_position.reserve(mesh.vertices.size());
		for (const Eigen::Vector3d& v : mesh.vertices)
			m_position.push_back((toBox * v.homogeneous()).head<3>());
		m_support.assign(mesh.vertices.size(), kNoEdge);
	}

	/// Splits and sorts every triangle.
	void cut()
	{
		for (const Eigen::Vector3i& t : m_inputTriangles)
		{
			const Polygon triangle{t[0], t[1], t[2]};
			if (within(triangle))
			{
				if (m_keepInside)
					m_kept.push_back(t);
			}
			else if (separated(triangle))
			{
				if (!m_keepInside)
					m_untouched.push_back(t);
			}
			else
				splitAndKeep(triangle);
		}
		mendUntouched();
	}

	/// Closes the openings on the box's faces; false when it cannot.
	bool closeOpenings();

	MeshArrays result() const;

private:
	double planeValue(int plane) const { return plane % 2 == 0 ? m_box.low[axisOf(plane)] : m_box.high[axisOf(plane)]; }
	/// Positive outside the box's side `plane`, zero on it, negative inside.
	double outside(int vertex, int plane) const
	{
		const double x = m_position[static_cast<size_t>(vertex)][axisOf(plane)];
		return plane % 2 == 0 ? planeValue(plane) - x : x - planeValue(plane);
	}

	bool within(const Polygon& polygon) const
	{
		for (int plane = 0; plane < kPlanes; ++plane)
			for (int v : polygon)
				if (outside(v, plane) > 0.0)
					return false;
		return true;
	}

	/// Whether one face plane has the whole polygon on its far side.
	bool separated(const Polygon& polygon) const
	{
		for (int plane = 0; plane < kPlanes; ++plane)
		{
			bool allOut = true, anyStrictly = false;
			for (int v : polygon)
			{
				const double d = outside(v, plane);
				allOut = allOut && d >= 0.0;
				anyStrictly = anyStrictly || d > 0.0;
			}
			if (allOut && anyStrictly)
				return true;
		}
		return false;
	}

	InputEdge supportOf(int a, int b) const
	{
		const auto input = [this](int v) { return v < static_cast<int>(m_inputVertices); };
		if (input(a) && input(b))
			return {std::min(a, b), std::max(a, b)};
		const auto on = [&](int v, const InputEdge& e) { return input(v) ? (v == e.first || v == e.second) : m_support[static_cast<size_t>(v)] == e; };
		const InputEdge candidate = input(a) ? m_support[static_cast<size_t>(b)] : m_support[static_cast<size_t>(a)];
		return candidate != kNoEdge && on(a, candidate) && on(b, candidate) ? candidate : kNoEdge;
	}

	/// The vertex where the segment between a and b crosses `plane`, made once
	/// per segment and plane so that neighbouring triangles share it.
	int splitVertex(int a, int b, int plane)
	{
		if (a > b)
			std::swap(a, b);
		const SplitKey key{a, b, plane};
		const auto found = m_splits.find(key);
		if (found != m_splits.end())
			return found->second;
		const int axis = axisOf(plane);
		const Eigen::Vector3d& pa = m_position[static_cast<size_t>(a)];
		const Eigen::Vector3d& pb = m_position[static_cast<size_t>(b)];
		const double t = (planeValue(plane) - pa[axis]) / (pb[axis] - pa[axis]);
		Eigen::Vector3d p = pa + t * (pb - pa);
		p[axis] = planeValue(plane);    // exactly on the face
		const int id = addVertex(p, a, b, t);
		m_support.push_back(supportOf(a, b));
		m_splits.emplace(key, id);
		return id;
	}

	int addVertex(const Eigen::Vector3d& position, int a, int b, double t)
	{
		const auto lerp = [t](const Eigen::Vector3d& x, const Eigen::Vector3d& y) { return Eigen::Vector3d(x + t * (y - x)); };
		m_position.push_back(position);
		m_data.push_back(lerp(m_data[static_cast<size_t>(a)], m_data[static_cast<size_t>(b)]));
		if (!m_normals.empty())
			m_normals.push_back(lerp(m_normals[static_cast<size_t>(a)], m_normals[static_cast<size_t>(b)]).normalized());
		if (!m_colors.empty())
			m_colors.push_back(lerp(m_colors[static_cast<size_t>(a)], m_colors[static_cast<size_t>(b)]));
		return static_cast<int>(m_position.size()) - 1;
	}

	/// The parts of a convex polygon on the inner (or on) and outer (or on)
	/// side of `plane`; a polygon lying in the plane counts as inner.
	std::pair<Polygon, Polygon> split(const Polygon& polygon, int plane)
	{
		double lowest = 0.0, highest = 0.0;
		for (size_t i = 0; i < polygon.size(); ++i)
		{
			const double d = outside(polygon[i], plane);
			lowest = i == 0 ? d : std::min(lowest, d);
			highest = i == 0 ? d : std::max(highest, d);
		}
		if (highest <= 0.0)
			return {polygon, {}};
		if (lowest >= 0.0)
			return {{}, polygon};
		Polygon in, out;
		for (size_t i = 0; i < polygon.size(); ++i)
		{
			const int a = polygon[i], b = polygon[(i + 1) % polygon.size()];
			const double da = outside(a, plane), db = outside(b, plane);
			if (da <= 0.0)
				in.push_back(a);
			if (da >= 0.0)
				out.push_back(a);
			if ((da < 0.0 && db > 0.0) || (da > 0.0 && db < 0.0))
			{
				const int x = splitVertex(a, b, plane);
				in.push_back(x);
				out.push_back(x);
			}
		}
		return {in, out};
	}

	/// Splits a triangle by all six face planes and keeps the pieces on the
	/// kept side. Every piece is split by every plane, so pieces that share a
	/// segment share its split vertices too.
	void splitAndKeep(const Polygon& triangle)
	{
		std::vector<Polygon> pieces{triangle};
		for (int plane = 0; plane < kPlanes; ++plane)
		{
			std::vector<Polygon> next;
			for (const Polygon& piece : pieces)
			{
				auto [in, out] = split(piece, plane);
				if (in.size() >= 3)
					next.push_back(std::move(in));
				if (out.size() >= 3)
					next.push_back(std::move(out));
			}
			pieces = std::move(next);
		}
		for (const Polygon& piece : pieces)
		{
			if (within(piece) != m_keepInside)
				continue;
			for (size_t i = 1; i + 1 < piece.size(); ++i)
				if (piece[0] != piece[i] && piece[i] != piece[i + 1] && piece[0] != piece[i + 1])
					m_kept.emplace_back(piece[0], piece[i], piece[i + 1]);
		}
	}

	/// Kept triangles that were not split but border split ones get the split
	/// vertices of their edges, so the mesh has no cracks.
	void mendUntouched()
	{
		std::map<InputEdge, std::vector<int>> onEdge;
		for (size_t v = m_inputVertices; v < m_support.size(); ++v)
			if (m_support[v] != kNoEdge)
				onEdge[m_support[v]].push_back(static_cast<int>(v));
		for (const Eigen::Vector3i& t : m_untouched)
		{
			std::array<std::vector<int>, 3> inner;
			int edgesWithInner = 0, lastEdge = 0;
			for (int e = 0; e < 3; ++e)
			{
				const int a = t[e], b = t[(e + 1) % 3];
				const auto found = onEdge.find({std::min(a, b), std::max(a, b)});
				if (found == onEdge.end())
					continue;
				inner[static_cast<size_t>(e)] = found->second;
				const Eigen::Vector3d from = m_position[static_cast<size_t>(a)];
				std::sort(inner[static_cast<size_t>(e)].begin(), inner[static_cast<size_t>(e)].end(), [&](int x, int y) {
					return (m_position[static_cast<size_t>(x)] - from).squaredNorm() < (m_position[static_cast<size_t>(y)] - from).squaredNorm();
				});
				++edgesWithInner;
				lastEdge = e;
			}
			if (edgesWithInner == 0)
			{
				m_kept.push_back(t);
				continue;
			}
			Polygon ring;
			for (int e = 0; e < 3; ++e)
			{
				ring.push_back(t[e]);
				ring.insert(ring.end(), inner[static_cast<size_t>(e)].begin(), inner[static_cast<size_t>(e)].end());
			}
			int hub;
			if (edgesWithInner == 1)
				hub = t[(lastEdge + 2) % 3];    // the corner facing the split edge sees all of it
			else
				hub = addCentroid(t);
			const auto at = std::find(ring.begin(), ring.end(), hub);
			std::rotate(ring.begin(), at == ring.end() ? ring.begin() : at, ring.end());
			const size_t first = at == ring.end() ? 0 : 1;
			for (size_t i = first; i + 1 < ring.size(); ++i)
				m_kept.emplace_back(hub, ring[i], ring[i + 1]);
			if (at == ring.end())
				m_kept.emplace_back(hub, ring.back(), ring.front());
		}
		m_untouched.clear();
	}

	int addCentroid(const Eigen::Vector3i& t)
	{
		const auto mean = [&t](const std::vector<Eigen::Vector3d>& values) {
			return Eigen::Vector3d((values[static_cast<size_t>(t[0])] + values[static_cast<size_t>(t[1])] +
									values[static_cast<size_t>(t[2])]) /
								   3.0);
		};
		m_position.push_back(mean(m_position));
		m_data.push_back(mean(m_data));
		if (!m_normals.empty())
			m_normals.push_back(mean(m_normals).normalized());
		if (!m_colors.empty())
			m_colors.push_back(mean(m_colors));
		m_support.push_back(kNoEdge);
		return static_cast<int>(m_position.size()) - 1;
	}

	int cornerVertex(int corner, const Eigen::Vector3d& normalInBox, int colorFrom);
	bool closeFace(int plane, const std::vector<std::pair<int, int>>& edges, double orientation);

	AlignedBox m_box;
	bool m_keepInside;
	Eigen::Matrix4d m_toBox;
	std::vector<Eigen::Vector3d> m_data, m_normals, m_colors;
	const std::vector<Eigen::Vector3i>& m_inputTriangles;
	size_t m_inputVertices;
	/// box coordinates of every vertex, input and new
	std::vector<Eigen::Vector3d> m_position;
	/// the input edge a new vertex lies on (kNoEdge for input vertices and
	/// vertices inside a triangle)
	std::vector<InputEdge> m_support;
	std::unordered_map<SplitKey, int, SplitKeyHash> m_splits;
	std::vector<Eigen::Vector3i> m_kept, m_untouched;
	std::map<int, int> m_corners;
};

int Clipper::cornerVertex(int corner, const Eigen::Vector3d& normalInBox, int colorFrom)
{
	const auto found = m_corners.find(corner);
	if (found != m_corners.end())
		return found->second;
	Eigen::Vector3d p;
	for (int axis = 0; axis < 3; ++axis)
		p[axis] = (corner >> axis) & 1 ? m_box.high[axis] : m_box.low[axis];
	m_position.push_back(p);
	m_data.push_back((m_toBox.inverse() * p.homogeneous()).head<3>());
	if (!m_normals.empty())
		// normals go back with the transpose of the linear part
		m_normals.push_back((m_toBox.topLeftCorner<3, 3>().transpose() * normalInBox).normalized());
	if (!m_colors.empty())
		m_colors.push_back(m_colors[static_cast<size_t>(colorFrom)]);
	m_support.push_back(kNoEdge);
	const int id = static_cast<int>(m_position.size()) - 1;
	m_corners.emplace(corner, id);
	return id;
}

/// The face's corners and border, seen from the side the cap faces.
struct FaceFrame
{
	int uAxis, vAxis;
	std::array<int, 4> corners;    // counter-clockwise
	std::array<Eigen::Vector2d, 4> cornerPoints;
};

bool Clipper::closeOpenings()
{
	// A face the cut does not reach is capped whole when it lies inside the
	// solid (the kept part is then bounded by it).
	// The cut's openings: directed edges of kept triangles without their
	// reverse; the cap runs through them the other way
	std::unordered_set<uint64_t> directed;
	for (const Eigen::Vector3i& t : m_kept)
		for (int e = 0; e < 3; ++e)
			directed.insert(directedKey(t[e], t[(e + 1) % 3]));
	std::array<std::vector<std::pair<int, int>>, kPlanes> capEdges;
	for (const Eigen::Vector3i& t : m_kept)
		for (int e = 0; e < 3; ++e)
		{
			const int a = t[e], b = t[(e + 1) % 3];
			if (directed.count(directedKey(b, a)))
				continue;
			for (int plane = 0; plane < kPlanes; ++plane)
				if (outside(a, plane) == 0.0 && outside(b, plane) == 0.0)
				{
					capEdges[static_cast<size_t>(plane)].emplace_back(b, a);
					break;
				}
		}
	std::vector<Eigen::Vector3d> inputInBox(m_position.begin(), m_position.begin() + static_cast<std::ptrdiff_t>(m_inputVertices));
	const double orientation = signedVolume6(inputInBox, m_inputTriangles) >= 0.0 ? 1.0 : -1.0;
	bool all = true;
	for (int plane = 0; plane < kPlanes; ++plane)
		all = closeFace(plane, capEdges[static_cast<size_t>(plane)], orientation) && all;
	return all;
}

bool Clipper::closeFace(int plane, const std::vector<std::pair<int, int>>& edges, double orientation)
{
	const int axis = axisOf(plane);
	// the cap faces out of what is kept: along the face's outer normal when
	// the inside is kept; a mesh facing inwards turns everything round
	const double facing = (plane % 2 == 0 ? -1.0 : 1.0) * (m_keepInside ? 1.0 : -1.0) * orientation;
	Eigen::Vector3d capNormal = Eigen::Vector3d::Zero();
	capNormal[axis] = facing;
	FaceFrame frame;
	frame.uAxis = (axis + 1) % 3;
	frame.vAxis = (axis + 2) % 3;
	if (facing < 0.0)
		std::swap(frame.uAxis, frame.vAxis);    // u x v must point along the cap's normal
	const auto project = [&](const Eigen::Vector3d& p) { return Eigen::Vector2d(p[frame.uAxis], p[frame.vAxis]); };
	const auto planar = [&](int v) { return project(m_position[static_cast<size_t>(v)]); };
	{
		// corners counter-clockwise: (low, low), (high, low), (high, high), (low, high) in (u, v)
		const int fixedBit = plane % 2 == 0 ? 0 : (1 << axis);
		const std::array<std::pair<int, int>, 4> uv{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
		for (size_t c = 0; c < 4; ++c)
		{
			frame.corners[c] = fixedBit | (uv[c].first << frame.uAxis) | (uv[c].second << frame.vAxis);
			frame.cornerPoints[c] = Eigen::Vector2d(uv[c].first ? m_box.high[frame.uAxis] : m_box.low[frame.uAxis],
													uv[c].second ? m_box.high[frame.vAxis] : m_box.low[frame.vAxis]);
		}
	}
	// position along the border, counter-clockwise from corner 0 (one unit a side)
	const auto borderPosition = [&](int v) -> std::optional<double> {
		const Eigen::Vector2d p = planar(v);
		for (size_t side = 0; side < 4; ++side)
		{
			const Eigen::Vector2d& from = frame.cornerPoints[side];
			const Eigen::Vector2d& to = frame.cornerPoints[(side + 1) % 4];
			const int along = from.x() != to.x() ? 0 : 1;
			if (p[1 - along] != from[1 - along])
				continue;
			const double t = (p[along] - from[along]) / (to[along] - from[along]);
			if (t >= 0.0 && t < 1.0)
				return static_cast<double>(side) + t;
		}
		return std::nullopt;
	};

	// chains from border to border, and closed loops
	std::unordered_map<int, std::vector<int>> next;
	std::unordered_map<int, int> balance;
	for (const auto& [a, b] : edges)
	{
		next[a].push_back(b);
		++balance[a];
		--balance[b];
	}
	const auto follow = [&](int start) {
		Polygon path{start};
		int at = start;
		while (true)
		{
			auto found = next.find(at);
			if (found == next.end() || found->second.empty())
				break;
			at = found->second.back();
			found->second.pop_back();
			if (at == start)
				break;
			path.push_back(at);
		}
		return path;
	};
	struct Chain
	{
		Polygon path;
		double start, end;
	};
	std::vector<Chain> chains;
	for (const auto& [v, count] : balance)
		for (int k = 0; k < count; ++k)
		{
			Polygon path = follow(v);
			const auto start = borderPosition(path.front()), end = borderPosition(path.back());
			if (!start || !end)
			{
				KESTRAVA_LOG(Log::Warning, kLogCategory, "Cropping: an opening of the cut does not end on the box; it stays open");
				return false;
			}
			chains.push_back({path, *start, *end});
		}
	std::vector<Polygon> loops;
	for (auto& [v, targets] : next)
		while (!targets.empty())
			loops.push_back(follow(v));

	std::vector<Polygon> outers, holes;
	const auto area = [&](const Polygon& p) {
		double twice = 0.0;
		for (size_t i = 0; i < p.size(); ++i)
		{
			const Eigen::Vector2d a = planar(p[i]), b = planar(p[(i + 1) % p.size()]);
			twice += a.x() * b.y() - a.y() * b.x();
		}
		return twice / 2.0;
	};
	for (Polygon& loop : loops)
		if (loop.size() >= 3)
			(area(loop) > 0.0 ? outers : holes).push_back(std::move(loop));

	// the border between the chains: walk counter-clockwise from the end of
	// one chain to the start of the next, over the corners in between
	const int colorFrom = edges.empty() ? 0 : edges.front().first;
	const auto corner = [&](size_t c) { return cornerVertex(frame.corners[c], capNormal, colorFrom); };
	std::vector<bool> used(chains.size(), false);
	for (size_t first = 0; first < chains.size(); ++first)
	{
		if (used[first])
			continue;
		Polygon polygon;
		size_t current = first;
		for (size_t guard = 0; guard <= chains.size(); ++guard)
		{
			used[current] = true;
			for (int v : chains[current].path)
				if (polygon.empty() || polygon.back() != v)
					polygon.push_back(v);
			const double from = chains[current].end;
			size_t best = current;
			double bestGap = 5.0;
			for (size_t c = 0; c < chains.size(); ++c)
			{
				double gap = std::fmod(chains[c].start - from + 4.0, 4.0);
				if (c == current && gap == 0.0)
					gap = 4.0;
				if (gap < bestGap && (!used[c] || c == first))
				{
					bestGap = gap;
					best = c;
				}
			}
			for (size_t step = 1; step <= 4; ++step)
			{
				const double c = std::floor(from) + static_cast<double>(step);
				if (c - from >= bestGap)
					break;
				if (c - from > 0.0)
					polygon.push_back(corner(static_cast<size_t>(static_cast<int>(c) % 4)));
			}
			if (best == first)
				break;
			current = best;
		}
		if (polygon.size() > 1 && polygon.front() == polygon.back())
			polygon.pop_back();
		if (polygon.size() >= 3)
			outers.push_back(std::move(polygon));
	}
	if (chains.empty())
	{
		// no opening reaches the border: the whole border is inside the
		// solid or outside it
		std::vector<Eigen::Vector3d> inputInBox(m_position.begin(), m_position.begin() + static_cast<std::ptrdiff_t>(m_inputVertices));
		Eigen::Vector3d probe = m_box.low;
		for (int a = 0; a < 3; ++a)
			if ((frame.corners[0] >> a) & 1)
				probe[a] = m_box.high[a];
		if (encloses(probe, inputInBox, m_inputTriangles))
			outers.push_back({corner(0), corner(1), corner(2), corner(3)});
	}
	if (outers.empty())
		return holes.empty();

	std::vector<Eigen::Vector2d> points(m_position.size());
	const auto pointsOf = [&]() {
		points.resize(m_position.size());
		for (size_t v = 0; v < m_position.size(); ++v)
			points[v] = project(m_position[v]);
	};
	pointsOf();
	for (const auto& t : triangulatePolygons(outers, holes, points))
		m_kept.emplace_back(t[0], t[1], t[2]);
	return true;
}

MeshArrays Clipper::result() const
{
	MeshArrays out;
	std::vector<int> remap(m_position.size(), -1);
	for (const Eigen::Vector3i& t : m_kept)
	{
		Eigen::Vector3i mapped;
		for (int k = 0; k < 3; ++k)
		{
			int& r = remap[static_cast<size_t>(t[k])];
			if (r < 0)
			{
				r = static_cast<int>(out.vertices.size());
				out.vertices.push_back(m_data[static_cast<size_t>(t[k])]);
				if (!m_normals.empty())
					out.normals.push_back(m_normals[static_cast<size_t>(t[k])]);
				if (!m_colors.empty())
					out.colors.push_back(m_colors[static_cast<size_t>(t[k])]);
			}
			mapped[k] = r;
		}
		out.triangles.push_back(mapped);
	}
	return out;
}

}    // namespace

MeshArrays clipMesh(const MeshArrays& mesh, const Eigen::Matrix4d& toBox, const AlignedBox& box, bool keepInside,
					bool closeHoles, bool* closed)
{
	Clipper clipper(mesh, toBox, box, keepInside);
	const bool closable = closeHoles && isClosedAndOriented(mesh.triangles);
	if (closeHoles && !closable)
		KESTRAVA_LOG(Log::Warning, kLogCategory,
					 "Cropping: the mesh is not closed and consistently oriented, so the cut is left open");
	clipper.cut();
	const bool done = closable && clipper.closeOpenings();
	if (closed)
		*closed = done;
	return clipper.result();
}

}    // namespace CroppingDetail
}    // namespace Kestrava
