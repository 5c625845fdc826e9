/*
 * Triangulates planar regions, each given as an outer ring plus hole rings of indices into a
 * shared 2D point array, and returns the triangles as index triples. Each hole is assigned to the
 * smallest outer ring that contains a probe point near its first corner, and a hole with no such
 * ring is dropped. Each outer ring is then joined with its holes into one ring by bridges, working
 * from the rightmost hole leftwards, and ear clipping cuts that ring into triangles. The ear test
 * requires a positive turn, so the rings are taken as counter-clockwise.
 */
#include "PolygonTriangulation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrava {
namespace CroppingDetail {

namespace {

using Polygon = std::vector<int>;

double cross(const Eigen::Vector2d& o, const Eigen::Vector2d& a, const Eigen::Vector2d& b)
{
	// Twice the signed area of the triangle o, a, b, positive when a to b turns left around o; for
	// o=(0,0), a=(1,0), b=(0,1) it is 1.
	return (a - o).x() * (b - o).y() - (a - o).y() * (b - o).x();
}

double signedArea(const Polygon& polygon, const std::vector<Eigen::Vector2d>& points)
{
	double twice = 0.0;
	for (size_t i = 0; i < polygon.size(); ++i)
	{
		const Eigen::Vector2d& a = points[static_cast<size_t>(polygon[i])];
		const Eigen::Vector2d& b = points[static_cast<size_t>(polygon[(i + 1) % polygon.size()])];
		// This is the shoelace sum, which is positive for a counter-clockwise ring. For the unit
		// square (0,0),(1,0),(1,1),(0,1) the terms are 0, 1, 1, 0, giving an area of 1.
		twice += a.x() * b.y() - a.y() * b.x();
	}
	return twice / 2.0;
}

/// Even-odd test.
bool contains(const Polygon& polygon, const Eigen::Vector2d& p, const std::vector<Eigen::Vector2d>& points)
{
	bool inside = false;
	for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++)
	{
		const Eigen::Vector2d& a = points[static_cast<size_t>(polygon[i])];
		const Eigen::Vector2d& b = points[static_cast<size_t>(polygon[j])];
		// The edge must straddle the horizontal line through p, which also makes b.y differ from
		// a.y, and its crossing must lie right of p.
		if ((a.y() > p.y()) != (b.y() > p.y()) && p.x() < (b.x() - a.x()) * (p.y() - a.y()) / (b.y() - a.y()) + a.x())
			inside = !inside;
	}
	return inside;
}

/// Whether the open segments pq and ab cross.
bool segmentsCross(const Eigen::Vector2d& p, const Eigen::Vector2d& q, const Eigen::Vector2d& a, const Eigen::Vector2d& b)
{
	const double d1 = cross(p, q, a), d2 = cross(p, q, b), d3 = cross(a, b, p), d4 = cross(a, b, q);
	// Strict signs leave out touching and collinear cases, so segments that share an endpoint do
	// not block each other.
	return ((d1 > 0.0 && d2 < 0.0) || (d1 < 0.0 && d2 > 0.0)) && ((d3 > 0.0 && d4 < 0.0) || (d3 < 0.0 && d4 > 0.0));
}

bool blocked(const Eigen::Vector2d& p, const Eigen::Vector2d& q, const std::vector<const Polygon*>& rings,
			 const std::vector<Eigen::Vector2d>& points)
{
	for (const Polygon* ring : rings)
		for (size_t i = 0; i < ring->size(); ++i)
			if (segmentsCross(p, q, points[static_cast<size_t>((*ring)[i])],
							  points[static_cast<size_t>((*ring)[(i + 1) % ring->size()])]))
				return true;
	return false;
}

/// Joins each hole to the outer ring by a pair of opposite edges (a
/// bridge), rightmost holes first, so one ring bounds the region.
Polygon bridgeHoles(Polygon outer, std::vector<Polygon> holes, const std::vector<Eigen::Vector2d>& points)
{
	// Index of the largest x in the ring; on a tie the first such index wins.
	const auto rightmost = [&points](const Polygon& ring) {
		return static_cast<size_t>(std::max_element(ring.begin(), ring.end(), [&points](int a, int b) {
										return points[static_cast<size_t>(a)].x() < points[static_cast<size_t>(b)].x();
									}) -
								   ring.begin());
	};
	std::sort(holes.begin(), holes.end(), [&](const Polygon& a, const Polygon& b) {
		return points[static_cast<size_t>(a[rightmost(a)])].x() > points[static_cast<size_t>(b[rightmost(b)])].x();
	});
	for (size_t h = 0; h < holes.size(); ++h)
	{
		const Polygon& hole = holes[h];
		const size_t m = rightmost(hole);
		const Eigen::Vector2d& pm = points[static_cast<size_t>(hole[m])];
		// Visibility is checked against the current outer ring, which already includes the holes
		// bridged so far, and against this hole and those not yet bridged.
		std::vector<const Polygon*> rings{&outer};
		for (size_t k = h; k < holes.size(); ++k)
			rings.push_back(&holes[k]);
		// the nearest outer vertex the hole's rightmost vertex sees
		size_t best = outer.size();
		double bestDistance = std::numeric_limits<double>::infinity();
		for (size_t i = 0; i < outer.size(); ++i)
		{
			const Eigen::Vector2d& pi = points[static_cast<size_t>(outer[i])];
			const double d = (pi - pm).squaredNorm();
			if (d < bestDistance && !blocked(pm, pi, rings, points))
			{
				bestDistance = d;
				best = i;
			}
		}
		if (best == outer.size())
			best = 0;    // nothing visible (rounding): bridge anyway rather than lose the cap
		// The merged ring is outer[0..best], then the hole from m all the way round back to m,
		// then outer[best..]. For example, outer [0,1,2,3] with best 1 and hole [4,5,6] with m 0
		// gives [0,1,4,5,6,4,1,2,3].
		Polygon merged(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(best) + 1);
		for (size_t k = 0; k <= hole.size(); ++k)
			merged.push_back(hole[(m + k) % hole.size()]);
		merged.insert(merged.end(), outer.begin() + static_cast<std::ptrdiff_t>(best), outer.end());
		outer = std::move(merged);
	}
	return outer;
}

bool insideTriangle(const Eigen::Vector2d& p, const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c)
{
	// The test is inclusive, so a point on an edge of a counter-clockwise triangle counts as
	// inside.
	return cross(a, b, p) >= 0.0 && cross(b, c, p) >= 0.0 && cross(c, a, p) >= 0.0;
}

/// Ear clipping of a counter-clockwise ring (vertices may repeat where holes
/// were bridged).
void clipEars(const Polygon& ring, const std::vector<Eigen::Vector2d>& points, std::vector<std::array<int, 3>>& out)
{
	const size_t n = ring.size();
	if (n < 3)
		return;
	std::vector<size_t> prev(n), next(n);
	for (size_t i = 0; i < n; ++i)
	{
		prev[i] = (i + n - 1) % n;
		next[i] = (i + 1) % n;
	}
	const auto at = [&](size_t i) -> const Eigen::Vector2d& { return points[static_cast<size_t>(ring[i])]; };
	const auto isEar = [&](size_t i) {
		const size_t a = prev[i], c = next[i];
		// A flat or right-turning corner cannot be an ear.
		if (cross(at(a), at(i), at(c)) <= 0.0)
			return false;
		for (size_t j = next[c]; j != a; j = next[j])
		{
			const Eigen::Vector2d& p = at(j);
			// Copies of the ear's own corners made by bridges are skipped by position.
			if (p == at(a) || p == at(i) || p == at(c))
				continue;
			// only corners that turn right can reach into the ear
			if (cross(at(prev[j]), p, at(next[j])) > 0.0)
				continue;
			if (insideTriangle(p, at(a), at(i), at(c)))
				return false;
		}
		return true;
	};
	size_t remaining = n, i = 0, sinceEar = 0;
	while (remaining > 3)
	{
		// sinceEar counts the steps taken since the last ear; a value above remaining means a full
		// lap found none.
		if (isEar(i) || sinceEar > remaining)
		{
			if (sinceEar > remaining)
			{
				// no ear (rounding or a self-touching ring): take the corner
				// that turns most to the left, so the ring still shrinks
				size_t bestCorner = i;
				double bestTurn = -std::numeric_limits<double>::infinity();
				size_t j = i;
				for (size_t k = 0; k < remaining; ++k, j = next[j])
				{
					const double turn = cross(at(prev[j]), at(j), at(next[j]));
					if (turn > bestTurn)
					{
						bestTurn = turn;
						bestCorner = j;
					}
				}
				i = bestCorner;
			}
			out.push_back({ring[prev[i]], ring[i], ring[next[i]]});
			// Unlinks i, then steps back so the neighbour whose corner just changed is tested
			// next.
			next[prev[i]] = next[i];
			prev[next[i]] = prev[i];
			i = prev[i];
			--remaining;
			sinceEar = 0;
			continue;
		}
		i = next[i];
		++sinceEar;
	}
	// The three vertices still linked form the last triangle.
	out.push_back({ring[prev[i]], ring[i], ring[next[i]]});
}

}    // namespace

std::vector<std::array<int, 3>> triangulatePolygons(const std::vector<std::vector<int>>& outers,
													const std::vector<std::vector<int>>& holes,
													const std::vector<Eigen::Vector2d>& points)
{
	std::vector<std::vector<Polygon>> holesOf(outers.size());
	for (const Polygon& hole : holes)
	{
		// If no outer ring contains the probe, owner stays out of range and the hole is dropped.
		size_t owner = outers.size();
		double ownerArea = std::numeric_limits<double>::infinity();
		// a point just inside the hole's first corner decides (its corners may
		// touch the outer ring)
		const Eigen::Vector2d& a = points[static_cast<size_t>(hole[0])];
		const Eigen::Vector2d& b = points[static_cast<size_t>(hole[1])];
		const Eigen::Vector2d& c = points[static_cast<size_t>(hole[2])];
		// The probe lies 2% of the way from a towards the midpoint of b and c.
		const Eigen::Vector2d probe = (a * 0.98 + b * 0.01 + c * 0.01);
		for (size_t o = 0; o < outers.size(); ++o)
		{
			const double area = signedArea(outers[o], points);
			// Of the containing outer rings the one with the smallest area wins, so a hole inside
			// nested rings goes to the innermost.
			if (area < ownerArea && contains(outers[o], probe, points))
			{
				owner = o;
				ownerArea = area;
			}
		}
		if (owner < outers.size())
			holesOf[owner].push_back(hole);
	}
	std::vector<std::array<int, 3>> out;
	for (size_t o = 0; o < outers.size(); ++o)
		clipEars(bridgeHoles(outers[o], holesOf[o], points), points, out);
	return out;
}

}    // namespace CroppingDetail
}    // namespace Kestrava
