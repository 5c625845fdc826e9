#pragma once
// Host-internal: our point clouds and meshes as Open3D geometry and back, and
// the guard that turns what a computation throws into a status.
// Included by host sources only (it brings in Open3D).

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/data/DataList.h>
#include <kestrava/data/Mesh.h>
#include <kestrava/data/PointCloud.h>

#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>

#include <functional>
#include <memory>
#include <string>

namespace Kestrava {
namespace Open3DGeometry {

/// The only entry of `data` when it holds exactly one point cloud, else null.
PointCloud* singlePointCloud(const DataList& data);

/// createCompatible of an algorithm A built on one point cloud: true when
/// `data` holds exactly one point cloud; then, when `algorithm` is not null,
/// a new A on it is stored there.
template <typename A>
bool createOnSingleCloud(const DataList& data, Algorithm** algorithm)
{
	PointCloud* cloud = singlePointCloud(data);
	if (!cloud)
		return false;
	if (algorithm)
		*algorithm = new A(cloud);
	return true;
}

/// The points of `cloud` that are finite and, when `withNormals`, have a
/// finite non-zero normal (normalised), with their colours when the cloud has
/// them. Without `withNormals` the usable normals are copied as well, but
/// only when every kept point has one.
open3d::geometry::PointCloud usablePoints(const PointCloud& cloud, bool withNormals);

/// A copy of `mesh` (vertices, triangles, and normals and colours when every
/// vertex has one).
open3d::geometry::TriangleMesh toOpen3D(const Mesh& mesh);

/// Moves `mesh` into a new Mesh; normals and colours are kept when every
/// vertex has one.
std::unique_ptr<Mesh> toMesh(open3d::geometry::TriangleMesh&& mesh);
/// Replaces the content of `target` by `mesh` (moved), keeping its name,
/// transform and components.
void assign(Mesh& target, open3d::geometry::TriangleMesh&& mesh);

/// Runs `body` and returns its status. Whatever it throws (Open3D reports
/// errors by throwing, OpenCV too) is logged under `category` with `what`
/// and becomes Algorithm::Error; a failed allocation as well.
int guardedStatus(const char* category, const std::string& what, const std::function<int()>& body);

}    // namespace Open3DGeometry
}    // namespace Kestrava
