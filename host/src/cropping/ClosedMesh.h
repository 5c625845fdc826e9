#pragma once
// Host-internal: what encloses a volume. A triangle mesh is closed and
// consistently oriented when every edge is used by exactly two triangles that
// run through it in opposite directions; such a mesh has an inside, found
// with the winding number.

#include <Eigen/Core>

#include <cmath>
#include <vector>

namespace Kestrava {
namespace CroppingDetail {

/// Whether every edge is used by exactly two triangles running through it
/// in opposite directions (false for no triangles or a triangle that repeats
/// a vertex).
bool isClosedAndOriented(const std::vector<Eigen::Vector3i>& triangles);

/// The winding number of the surface around `point`: the sum of the solid
/// angles of the triangles over 4 pi. About +1 inside a closed surface whose
/// triangles face outwards (-1 when they face inwards), 0 outside.
double windingNumber(const Eigen::Vector3d& point, const std::vector<Eigen::Vector3d>& vertices,
					 const std::vector<Eigen::Vector3i>& triangles);

/// Whether `point` lies inside the closed surface.
inline bool encloses(const Eigen::Vector3d& point, const std::vector<Eigen::Vector3d>& vertices,
					 const std::vector<Eigen::Vector3i>& triangles)
{
	return std::abs(windingNumber(point, vertices, triangles)) > 0.5;
}

/// Six times the signed volume the surface encloses (positive when its
/// triangles face outwards).
double signedVolume6(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& triangles);

}    // namespace CroppingDetail
}    // namespace Kestrava
