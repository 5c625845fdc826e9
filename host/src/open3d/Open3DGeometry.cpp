/*
 * Converts our point clouds into Open3D point clouds, dropping points that cannot be used, and
 * moves Open3D triangle meshes back into our Mesh. Per-point and per-vertex arrays are only handed
 * on when they line up one-to-one with the points or vertices.
 */
#include "Open3DGeometry.h"

#include <cmath>

namespace Kestrava {
namespace Open3DGeometry {

open3d::geometry::PointCloud usablePoints(const PointCloud& cloud, bool withNormals)
{
	const auto& points = cloud.points();
	const bool hasNormals = cloud.hasNormals();
	const bool hasColors = cloud.hasColors();
	open3d::geometry::PointCloud out;
	out.points_.reserve(points.size());
	if (hasNormals)
		out.normals_.reserve(points.size());
	if (hasColors)
		out.colors_.reserve(points.size());
	// This starts out false when the cloud has no normals, which leaves out.normals_ empty at the
	// end.
	bool everyNormalUsable = hasNormals;
	for (size_t k = 0; k < points.size(); ++k)
	{
		if (!points[k].allFinite())
			continue;
		Eigen::Vector3d normal = Eigen::Vector3d::Zero();
		if (hasNormals)
		{
			const double length = cloud.normals()[k].norm();
			// A normal of (0,0,2) becomes (0,0,1), while a zero or non-finite one stays zero and
			// counts as unusable.
			if (std::isfinite(length) && length > 0.0)
				normal = cloud.normals()[k] / length;
		}
		const bool normalUsable = !normal.isZero(0.0);
		if (withNormals && !normalUsable)
			continue;
		everyNormalUsable = everyNormalUsable && normalUsable;
		out.points_.push_back(points[k]);
		if (hasNormals)
			out.normals_.push_back(normal);
		if (hasColors)
			out.colors_.push_back(cloud.colors()[k]);
	}
	// The normals have to match the points one-to-one, so if even one kept point lacks a normal,
	// all of them are dropped.
	if (!everyNormalUsable)
		out.normals_.clear();
	return out;
}

void assign(Mesh& target, open3d::geometry::TriangleMesh&& mesh)
{
	const size_t n = mesh.vertices_.size();
	// The vertex count is read before vertices_ is moved, and an array whose size differs from it
	// is replaced by an empty one.
	target.vertexNormals() = mesh.vertex_normals_.size() == n ? std::move(mesh.vertex_normals_) : std::vector<Eigen::Vector3d>{};
	target.vertexColors() = mesh.vertex_colors_.size() == n ? std::move(mesh.vertex_colors_) : std::vector<Eigen::Vector3d>{};
	target.vertices() = std::move(mesh.vertices_);
	target.triangles() = std::move(mesh.triangles_);
}

std::unique_ptr<Mesh> toMesh(open3d::geometry::TriangleMesh&& mesh)
{
	auto out = std::make_unique<Mesh>();
	assign(*out, std::move(mesh));
	return out;
}

}    // namespace Open3DGeometry
}    // namespace Kestrava
