// Point cloud and mesh files through Open3D.

#include "IOCommon.h"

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

std::unique_ptr<Data> load(const std::string& path)
{
	const std::string ext = suffix(path);
	if (ext == "pcd")
	{
		checkPcdHeader(path);
		open3d::geometry::PointCloud cloud;
		if (!readPointCloud(path, cloud))
			fail("Cannot read point cloud file '" + path + "'");
		return toPointCloud(cloud, path);
	}
	// ply: faces make it a mesh, otherwise it is a point cloud
	const bool plyWithoutFaces = ext == "ply" && !checkPlyHeader(path);
	if (plyWithoutFaces)
	{
		open3d::geometry::PointCloud cloud;
		if (!readPointCloud(path, cloud))
			fail("Cannot read point cloud file '" + path + "'");
		return toPointCloud(cloud, path);
	}
	open3d::geometry::TriangleMesh mesh;
	if (!readMesh(path, mesh))
		fail("Cannot read mesh file '" + path + "'");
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

void saveGeometry(const Data& data, const std::string& path)
{
	const std::string ext = suffix(path);
	if (const auto* cloud = dynamic_cast<const PointCloud*>(&data))
	{
		if (ext != "ply" && ext != "pcd")
			fail("Cannot save '" + path + "': point clouds are saved as .ply or .pcd files");
		if (cloud->empty())
			fail("Cannot save '" + path + "': the point cloud holds no points");
		open3d::geometry::PointCloud o3d;
		o3d.points_ = cloud->points();
		if (cloud->hasNormals())
			o3d.normals_ = cloud->normals();
		if (cloud->hasColors())
			o3d.colors_ = cloud->colors();
		writeAtomically(path, [&o3d](const std::string& temporary) {
			return open3d::io::WritePointCloud(temporary, o3d, open3d::io::WritePointCloudOption());
		});
		return;
	}
	if (const auto* mesh = dynamic_cast<const Mesh*>(&data))
	{
		if (ext != "ply" && ext != "obj")
			fail("Cannot save '" + path + "': meshes are saved as .ply or .obj files");
		if (mesh->vertices().empty())
			fail("Cannot save '" + path + "': the mesh holds no vertices");
		open3d::geometry::TriangleMesh o3d;
		o3d.vertices_ = mesh->vertices();
		o3d.triangles_ = mesh->triangles();
		const size_t n = mesh->vertices().size();
		if (n > 0 && mesh->vertexNormals().size() == n)
			o3d.vertex_normals_ = mesh->vertexNormals();
		if (n > 0 && mesh->vertexColors().size() == n)
			o3d.vertex_colors_ = mesh->vertexColors();
		writeAtomically(path, [&o3d](const std::string& temporary) {
			return open3d::io::WriteTriangleMesh(temporary, o3d);
		});
		return;
	}
	fail("Cannot save '" + path + "': only point clouds and meshes can be saved as ." + ext + " files");
}

}    // namespace Detail
}    // namespace DataIO
}    // namespace Kestrava
