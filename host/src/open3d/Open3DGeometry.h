#pragma once
// Backend-internal: our point clouds and meshes as Open3D geometry and back.

#include <kestrava/data/Mesh.h>
#include <kestrava/data/PointCloud.h>

#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>

#include <memory>

namespace Kestrava {
namespace Open3DGeometry {

/// The points of `cloud` that are finite and, when `withNormals`, have a
/// finite non-zero normal (normalised), with their colours when the cloud has
/// them. Without `withNormals` the usable normals are copied as well, but
/// only when every kept point has one.
open3d::geometry::PointCloud usablePoints(const PointCloud& cloud, bool withNormals);

/// Moves `mesh` into a new Mesh; normals and colours are kept when every
/// vertex has one.
std::unique_ptr<Mesh> toMesh(open3d::geometry::TriangleMesh&& mesh);
/// Replaces the content of `target` by `mesh` (moved), keeping its name,
/// transform and components.
void assign(Mesh& target, open3d::geometry::TriangleMesh&& mesh);

}    // namespace Open3DGeometry
}    // namespace Kestrava
