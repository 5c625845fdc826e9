#pragma once
// Host-internal: triangulation of plane polygons with holes (ear clipping).

#include <Eigen/Core>

#include <array>
#include <vector>

namespace Kestrava {
namespace CroppingDetail {

/// Triangles covering the regions bounded by `outers` (counter-clockwise
/// vertex ids) minus `holes` (clockwise vertex ids); each hole belongs to the
/// smallest outer polygon around it. `points` holds the plane position of
/// every vertex id. The triangles run counter-clockwise.
std::vector<std::array<int, 3>> triangulatePolygons(const std::vector<std::vector<int>>& outers,
													const std::vector<std::vector<int>>& holes,
													const std::vector<Eigen::Vector2d>& points);

}    // namespace CroppingDetail
}    // namespace Kestrava
