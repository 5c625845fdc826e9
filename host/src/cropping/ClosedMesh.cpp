/*
 * Tests whether a triangle mesh is closed and consistently oriented, and measures which side of it
 * a point lies on and the volume it bounds. The test looks at indices only; the two measures index
 * the vertex array with the triangles' ids, so every id must be valid there.
 */
#include "ClosedMesh.h"

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace Kestrava {
namespace CroppingDetail {

namespace {
constexpr double kPi = 3.14159265358979323846;

// The from id goes in the high 32 bits; casting through uint32_t keeps a negative id's sign bits
// out of the other half.
uint64_t directedKey(int from, int to)
{
	return (static_cast<uint64_t>(static_cast<uint32_t>(from)) << 32) | static_cast<uint32_t>(to);
}
}    // namespace

bool isClosedAndOriented(const std::vector<Eigen::Vector3i>& triangles)
{
	if (triangles.empty())
		return false;
	std::unordered_map<uint64_t, int> uses;
	uses.reserve(3 * triangles.size());
	for (const Eigen::Vector3i& t : triangles)
	{
		if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0])
			return false;
		for (int e = 0; e < 3; ++e)
			if (++uses[directedKey(t[e], t[(e + 1) % 3])] > 1)
				return false;
	}
	for (const auto& [key, count] : uses)
	{
		const int from = static_cast<int>(key >> 32), to = static_cast<int>(key & 0xffffffffu);
		// With each directed edge used at most once, requiring its reverse makes every edge shared
		// by exactly two opposite triangles.
		if (!uses.count(directedKey(to, from)))
			return false;
	}
	return true;
}

double windingNumber(const Eigen::Vector3d& point, const std::vector<Eigen::Vector3d>& vertices,
					 const std::vector<Eigen::Vector3i>& triangles)
{
	// solid angle of each triangle seen from the point (Van Oosterom and Strackee)
	double sum = 0.0;
	for (const Eigen::Vector3i& t : triangles)
	{
		const Eigen::Vector3d a = vertices[static_cast<size_t>(t[0])] - point;
		const Eigen::Vector3d b = vertices[static_cast<size_t>(t[1])] - point;
		const Eigen::Vector3d c = vertices[static_cast<size_t>(t[2])] - point;
		const double la = a.norm(), lb = b.norm(), lc = c.norm();
		const double numerator = a.dot(b.cross(c));
		const double denominator = la * lb * lc + a.dot(b) * lc + a.dot(c) * lb + b.dot(c) * la;
		// atan2 keeps the right quadrant where the denominator goes negative, so each term spans
		// the full range of a triangle's solid angle.
		sum += 2.0 * std::atan2(numerator, denominator);
	}
	return sum / (4.0 * kPi);
}

double signedVolume6(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& triangles)
{
	double sum = 0.0;
	// Each term is six times the signed volume of the tetrahedron from the origin to the triangle;
	// for a closed surface the origin's share cancels.
	for (const Eigen::Vector3i& t : triangles)
		sum += vertices[static_cast<size_t>(t[0])].dot(
			vertices[static_cast<size_t>(t[1])].cross(vertices[static_cast<size_t>(t[2])]));
	return sum;
}

}    // namespace CroppingDetail
}    // namespace Kestrava
