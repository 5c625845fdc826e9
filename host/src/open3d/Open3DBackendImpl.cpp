// The backend library's entry point: the operations the algorithms take from
// Open3D, over our own types.

#include "Open3DGeometry.h"
#include "Open3DOperations.h"

#include <open3d/geometry/BoundingVolume.h>
#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/t/geometry/RaycastingScene.h>

#include <cstdint>

namespace Kestrava {
namespace {

/// A k-d tree over points it may share (see Open3DBackend::pointIndex) or own.
class FlannIndex final : public PointIndex
{
public:
	// Builds the tree directly over the caller's matrix of column points; in this form m_ownPoints
	// stays empty.
	explicit FlannIndex(const Eigen::MatrixXd& points)
		: m_tree(points)
	{
	}

	// Takes the matrix by move so the index keeps it for its whole life, and builds the tree from
	// the member.
	explicit FlannIndex(Eigen::MatrixXd&& points)
		: m_ownPoints(std::move(points))
		, m_tree(m_ownPoints)
	{
	}

	// Each search fills the caller's vectors and returns the count that Open3D's tree reports.
	int searchKnn(const Eigen::Vector3d& query, int count, std::vector<int>& indices,
				  std::vector<double>& squaredDistances) const override
	{
		return m_tree.SearchKNN(query, count, indices, squaredDistances);
	}

	int searchRadius(const Eigen::Vector3d& query, double radius, std::vector<int>& indices,
					 std::vector<double>& squaredDistances) const override
	{
		return m_tree.SearchRadius(query, radius, indices, squaredDistances);
	}

	// Radius search capped at maxCount neighbours, the nearest ones first.
	int searchHybrid(const Eigen::Vector3d& query, double radius, int maxCount, std::vector<int>& indices,
					 std::vector<double>& squaredDistances) const override
	{
		return m_tree.SearchHybrid(query, radius, maxCount, indices, squaredDistances);
	}

private:
	// declared first: the tree reads the points it is built on from here
	const Eigen::MatrixXd m_ownPoints;
	// Both members are const, so the tree cannot change after construction and every search can be
	// const.
	const open3d::geometry::KDTreeFlann m_tree;
};

/// Closest points by the raycasting scene's hierarchy, in single precision:
/// callers compute the exact point on the triangle it names.
class RaycastingSurface final : public SurfaceIndex
{
public:
	RaycastingSurface(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& triangles)
		: m_scene(1)
	{
		namespace core = open3d::core;
		// Flattens the double vertices to x, y, z floats for an N by 3 tensor: 100 vertices give
		// 300 floats and shape {100, 3}.
		std::vector<float> positions;
		positions.reserve(3 * vertices.size());
		for (const Eigen::Vector3d& v : vertices)
			positions.insert(positions.end(), {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())});
		std::vector<uint32_t> indices;
		indices.reserve(3 * triangles.size());
		for (const Eigen::Vector3i& t : triangles)
			indices.insert(indices.end(),
						   {static_cast<uint32_t>(t.x()), static_cast<uint32_t>(t.y()), static_cast<uint32_t>(t.z())});
		m_scene.AddTriangles(core::Tensor(positions, {static_cast<int64_t>(vertices.size()), 3}, core::Float32),
							 core::Tensor(indices, {static_cast<int64_t>(triangles.size()), 3}, core::UInt32));
		// the first query builds the hierarchy: done here, so that the
		// searches that follow only read it
		int first = 0;
		nearestTriangles(&vertices.front(), 1, &first);
	}

	void nearestTriangles(const Eigen::Vector3d* queries, size_t count, int* triangles) const override
	{
		namespace core = open3d::core;
		// An empty query returns at once and touches neither the scene nor the output.
		if (count == 0)
			return;
		std::vector<float> points;
		points.reserve(3 * count);
		for (size_t k = 0; k < count; ++k)
			points.insert(points.end(), {static_cast<float>(queries[k].x()), static_cast<float>(queries[k].y()),
										 static_cast<float>(queries[k].z())});
		// the scene's queries change nothing once it is built
		auto& scene = const_cast<open3d::t::geometry::RaycastingScene&>(m_scene);
		// The closest-point query returns one primitive id per query point, and Contiguous lets
		// the raw pointer below be read in order.
		const core::Tensor ids =
			scene.ComputeClosestPoints(core::Tensor(points, {static_cast<int64_t>(count), 3}, core::Float32), 1)
				.at("primitive_ids")
				.Contiguous();
		const uint32_t* found = ids.GetDataPtr<uint32_t>();
		// An id equal to the unsigned maximum means no triangle was found and is reported as -1;
		// every other id is cast to int.
		for (size_t k = 0; k < count; ++k)
			triangles[k] = found[k] == static_cast<uint32_t>(-1) ? -1 : static_cast<int>(found[k]);
	}

private:
	open3d::t::geometry::RaycastingScene m_scene;
};

// Holds no state: each method forwards either to Open3D directly or to the Open3DGeometry
// operations.
class Open3DBackendImpl final : public Open3DBackend
{
public:
	std::unique_ptr<SurfaceIndex> surfaceIndex(const std::vector<Eigen::Vector3d>& vertices,
											   const std::vector<Eigen::Vector3i>& triangles) const override
	{
		return std::make_unique<RaycastingSurface>(vertices, triangles);
	}

	// The tree treats each column of the matrix as one point, so `points` is 3 by N.
	std::unique_ptr<PointIndex> pointIndex(const Eigen::MatrixXd& points) const override
	{
		return std::make_unique<FlannIndex>(points);
	}

	std::unique_ptr<PointIndex> pointIndex(const std::vector<Eigen::Vector3d>& points) const override
	{
		// Each Vector3d is three consecutive doubles, so the vector's storage maps as a 3 by N
		// column-major matrix, which is then copied; an empty vector gives a 3 by 0 matrix.
		Eigen::MatrixXd columns =
			Eigen::Map<const Eigen::MatrixXd>(points.empty() ? nullptr : points[0].data(), 3,
											  static_cast<Eigen::Index>(points.size()));
		return std::make_unique<FlannIndex>(std::move(columns));
	}

	Registration::Outcome globalRegistration(const Registration::Cloud& source, const Registration::Cloud& target,
											 Registration::GlobalMethod method, double voxelSize,
											 bool mutualFilter) const override
	{
		return Open3DGeometry::globalRegistration(source, target, method, voxelSize, mutualFilter);
	}

	int ballPivoting(const PointCloud& cloud, const std::vector<double>& radiusFactors,
					 std::unique_ptr<Mesh>& mesh) const override
	{
		return Open3DGeometry::ballPivoting(cloud, radiusFactors, mesh);
	}

	int poissonReconstruction(const PoissonSurfaceReconstructionAlgorithm& settings, const PointCloud& cloud,
							  std::unique_ptr<Mesh>& mesh) const override
	{
		return Open3DGeometry::poissonReconstruction(settings, cloud, mesh);
	}

	std::vector<size_t> pointsInBox(const std::vector<Eigen::Vector3d>& points, const Eigen::Vector3d& low,
									const Eigen::Vector3d& high) const override
	{
		return open3d::geometry::AxisAlignedBoundingBox(low, high).GetPointIndicesWithinBoundingBox(points);
	}

	void removeVertices(std::vector<Eigen::Vector3d>& vertices, std::vector<Eigen::Vector3i>& triangles,
						std::vector<Eigen::Vector3d>& normals, std::vector<Eigen::Vector3d>& colors,
						const std::vector<bool>& remove) const override
	{
		// Moves the arrays into a temporary Open3D mesh so RemoveVerticesByMask can drop the
		// masked vertices and reindex the triangles, then moves them back; `remove` has one entry
		// per vertex.
		open3d::geometry::TriangleMesh mesh;
		mesh.vertices_ = std::move(vertices);
		mesh.triangles_ = std::move(triangles);
		mesh.vertex_normals_ = std::move(normals);
		mesh.vertex_colors_ = std::move(colors);
		mesh.RemoveVerticesByMask(remove);
		vertices = std::move(mesh.vertices_);
		triangles = std::move(mesh.triangles_);
		normals = std::move(mesh.vertex_normals_);
		colors = std::move(mesh.vertex_colors_);
	}
};

}    // namespace
}    // namespace Kestrava

// An unmangled C entry point so that the loader of the backend library can find it by name.
extern "C" const Kestrava::Open3DBackend* kestravaOpen3DBackend()
{
	// The function-local static is built once on the first call, so every caller gets the same
	// pointer for the life of the program.
	static const Kestrava::Open3DBackendImpl backend;
	return &backend;
}
