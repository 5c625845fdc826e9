/*
 * Converts between the library's point clouds and meshes and Open3D geometry, and turns exceptions
 * into an error status. Point clouds are filtered while converting. Mesh normals and colours are
 * carried across, in either direction, only when there is exactly one per vertex.
 */
#include "Open3DGeometry.h"

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/core/Log.h>

#include <cmath>
#include <new>

namespace Kestrava {
namespace Open3DGeometry {

PointCloud* singlePointCloud(const DataList& data)
{
	if (data.size() != 1)
		return nullptr;
	return dynamic_cast<PointCloud*>(data[0]);
}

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
	// This starts true only when the cloud has normals, and turns false at the first kept point
	// whose normal is unusable. All normals are then dropped, so normals_ never falls out of step
	// with points_. Example: with 3 kept points, one of which has a zero normal, all 3 points are
	// kept and no normals.
	bool everyNormalUsable = hasNormals;
	for (size_t k = 0; k < points.size(); ++k)
	{
		// A skipped point also skips its normal and colour, which keeps the three arrays
		// index-aligned.
		if (!points[k].allFinite())
			continue;
		Eigen::Vector3d normal = Eigen::Vector3d::Zero();
		if (hasNormals)
		{
			const double length = cloud.normals()[k].norm();
			// A zero or NaN length leaves the normal at zero, which marks it unusable.
			if (std::isfinite(length) && length > 0.0)
				normal = cloud.normals()[k] / length;
		}
		// isZero(0.0) tests for exact zeros.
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
	if (!everyNormalUsable)
		out.normals_.clear();
	return out;
}

open3d::geometry::TriangleMesh toOpen3D(const Mesh& mesh)
{
	open3d::geometry::TriangleMesh out;
	out.vertices_ = mesh.vertices();
	out.triangles_ = mesh.triangles();
	const size_t n = mesh.vertices().size();
	if (n > 0 && mesh.vertexNormals().size() == n)
		out.vertex_normals_ = mesh.vertexNormals();
	if (n > 0 && mesh.vertexColors().size() == n)
		out.vertex_colors_ = mesh.vertexColors();
	return out;
}

void assign(Mesh& target, open3d::geometry::TriangleMesh&& mesh)
{
	const size_t n = mesh.vertices_.size();
	// Arrays whose length does not match the vertex count become empty. n is read before vertices_
	// is moved out below.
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

int guardedStatus(const char* category, const std::string& what, const std::function<int()>& body)
{
	try
	{
		return body();
	}
	catch (const std::bad_alloc&)
	{
		KESTRAVA_LOG(Log::Error, category, what + " failed: out of memory");
	}
	catch (const std::exception& e)
	{
		KESTRAVA_LOG(Log::Error, category, what + " failed: " + e.what());
	}
	// This is reached only after one of the catches above has logged the error.
	return Algorithm::Error;
}

}    // namespace Open3DGeometry
}    // namespace Kestrava
