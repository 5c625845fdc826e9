// Reading point cloud and mesh files through Open3D, but for obj files
// (ObjReader.cpp); writing them is our own (GeometryWriters.cpp).

#include "IOCommon.h"
#include "PlyLayout.h"

#include <kestrava/data/Mesh.h>
#include <kestrava/data/PointCloud.h>

#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/PointCloudIO.h>
#include <open3d/io/TriangleMeshIO.h>

namespace Kestrava {
namespace DataIO {
namespace Detail {

namespace {

std::unique_ptr<Data> toPointCloud(open3d::geometry::PointCloud& cloud, const std::string& path)
{
	const size_t n = cloud.points_.size();
	std::vector<Eigen::Vector3d> normals = cloud.normals_.size() == n ? std::move(cloud.normals_) : std::vector<Eigen::Vector3d>{};
	std::vector<Eigen::Vector3d> colors = cloud.colors_.size() == n ? std::move(cloud.colors_) : std::vector<Eigen::Vector3d>{};
	return std::make_unique<PointCloud>(std::move(cloud.points_), std::move(normals), std::move(colors), 0, 0, stem(path));
}

std::unique_ptr<Data> toMesh(open3d::geometry::TriangleMesh& source, const std::string& path)
{
	const size_t n = source.vertices_.size();
	auto mesh = std::make_unique<Mesh>(std::move(source.vertices_), std::move(source.triangles_), stem(path));
	if (source.vertex_normals_.size() == n)
		mesh->vertexNormals() = std::move(source.vertex_normals_);
	if (source.vertex_colors_.size() == n)
		mesh->vertexColors() = std::move(source.vertex_colors_);
	return mesh;
}

bool readMesh(const std::string& path, open3d::geometry::TriangleMesh& mesh)
{
	open3d::io::ReadTriangleMeshOptions options;
	return open3d::io::ReadTriangleMesh(path, mesh, options);
}

bool readPointCloud(const std::string& path, open3d::geometry::PointCloud& cloud)
{
	return open3d::io::ReadPointCloud(path, cloud, open3d::io::ReadPointCloudOption());
}

/// Fails the read of a file the reader refused, saying why where the body of
/// a ply file shows it.
[[noreturn]] void readerRefused(const std::string& path, const char* kind)
{
	if (suffix(path) == "ply")
	{
		const std::string fault = plyBodyFault(readPlyLayout(path), path);
		if (!fault.empty())
			fail("Cannot read '" + path + "': " + fault);
	}
	fail(std::string("Cannot read ") + kind + " file '" + path + "'");
}

std::unique_ptr<Data> load(const std::string& path)
{
	const std::string ext = suffix(path);
	if (ext == "obj")
		return readObj(path);
	if (ext == "pcd")
	{
		checkPcdHeader(path);
		open3d::geometry::PointCloud cloud;
		if (!readPointCloud(path, cloud))
			readerRefused(path, "point cloud");
		return toPointCloud(cloud, path);
	}
	// ply: faces make it a mesh, otherwise it is a point cloud
	const bool plyWithoutFaces = ext == "ply" && !checkPlyHeader(path);
	if (plyWithoutFaces)
	{
		open3d::geometry::PointCloud cloud;
		if (!readPointCloud(path, cloud))
			readerRefused(path, "point cloud");
		return toPointCloud(cloud, path);
	}
	open3d::geometry::TriangleMesh mesh;
	if (!readMesh(path, mesh))
		readerRefused(path, "mesh");
	return toMesh(mesh, path);
}

}    // namespace

std::unique_ptr<Data> loadGeometry(const std::string& path)
{
	try
	{
		// The readers skip what they do not understand; a file they found
		// nothing in is not a point cloud or mesh, whatever its suffix says.
		std::unique_ptr<Data> data = load(path);
		const auto* cloud = dynamic_cast<const PointCloud*>(data.get());
		const auto* mesh = dynamic_cast<const Mesh*>(data.get());
		if ((cloud && cloud->empty()) || (mesh && mesh->vertices().empty()))
			fail("Cannot read '" + path + "': the file holds no points");
		return data;
	}
	catch (const PySDKDevTools::IOError&)
	{
		throw;
	}
	catch (const std::exception& e)
	{
		fail("Cannot read '" + path + "': " + e.what());
	}
}

namespace {

/// The placement of `data` in world coordinates; IOError when it has none
/// that a file can hold.
WorldPlacement placementOf(const Data& data, bool withNormals, const std::string& path)
{
	const std::string refusal = WorldPlacement::refusal(data.matrixToWorld(), withNormals);
	if (!refusal.empty())
		fail("Cannot save '" + path + "': " + refusal);
	return WorldPlacement(data.matrixToWorld());
}

}    // namespace

void saveGeometry(const Data& data, const std::string& path)
{
	const std::string ext = suffix(path);
	if (const auto* cloud = dynamic_cast<const PointCloud*>(&data))
	{
		if (ext != "ply" && ext != "pcd")
			fail("Cannot save '" + path + "': point clouds are saved as .ply or .pcd files");
		if (cloud->empty())
			fail("Cannot save '" + path + "': the point cloud holds no points");
		const WorldPlacement placement = placementOf(data, cloud->hasNormals(), path);
		writeGeometry({cloud->points(), cloud->hasNormals() ? &cloud->normals() : nullptr,
					   cloud->hasColors() ? &cloud->colors() : nullptr, nullptr, placement},
					  path);
		return;
	}
	if (const auto* mesh = dynamic_cast<const Mesh*>(&data))
	{
		if (ext != "ply" && ext != "obj")
			fail("Cannot save '" + path + "': meshes are saved as .ply or .obj files");
		if (mesh->vertices().empty())
			fail("Cannot save '" + path + "': the mesh holds no vertices");
		const size_t n = mesh->vertices().size();
		const bool hasNormals = mesh->vertexNormals().size() == n;
		const WorldPlacement placement = placementOf(data, hasNormals, path);
		writeGeometry({mesh->vertices(), hasNormals ? &mesh->vertexNormals() : nullptr,
					   mesh->vertexColors().size() == n ? &mesh->vertexColors() : nullptr, &mesh->triangles(), placement},
					  path);
		return;
	}
	fail("Cannot save '" + path + "': only point clouds and meshes can be saved as ." + ext + " files");
}

}    // namespace Detail
}    // namespace DataIO
}    // namespace Kestrava
