/*
 * Turns point clouds and meshes into the Cloud form used for alignment, and fills in what that
 * form lacks. toCloud moves an object's measured points by a 4x4 transform and keeps its normals
 * only if every one is usable. toSurfaceCloud adds the mesh triangles whose vertices survive and,
 * for a mesh with too few vertices, points sampled over those triangles by area. ensureNormals and
 * planeCovariances both start from per-point covariances of the 20 nearest neighbours, and
 * applyRigid moves points, normals and covariances together. An object that is neither a
 * PointCloud nor a Mesh makes the casts to Mesh& throw std::bad_cast.
 */
#include "AlignmentClouds.h"

#include "backends/Open3DBackend.h"

#include <kestrava/algorithms/parallel/ParallelFor.h>

#include <kestrava/data/Mesh.h>
#include <kestrava/data/PointCloud.h>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <memory>

namespace Kestrava {
namespace AlignmentDetail {

namespace {

const std::vector<Eigen::Vector3d>& pointsOf(const Data& object)
{
	if (const auto* cloud = dynamic_cast<const PointCloud*>(&object))
		return cloud->points();
	return dynamic_cast<const Mesh&>(object).vertices();
}

/// Area-weighted vertex normals from the triangles (zero for a vertex of no
/// triangle, which makes the set unusable and the normals estimated instead).
std::vector<Eigen::Vector3d> triangleNormals(const Mesh& mesh)
{
	std::vector<Eigen::Vector3d> normals(mesh.vertices().size(), Eigen::Vector3d::Zero());
	for (const Eigen::Vector3i& t : mesh.triangles())
	{
		const Eigen::Vector3d& a = mesh.vertices()[static_cast<size_t>(t(0))];
		// The cross product's length is twice the triangle's area, so adding it to each corner
		// weights the normal by area; the sums are left unnormalised until toCloud scales them to
		// unit length.
		const Eigen::Vector3d n = (mesh.vertices()[static_cast<size_t>(t(1))] - a).cross(mesh.vertices()[static_cast<size_t>(t(2))] - a);
		for (int corner = 0; corner < 3; ++corner)
			normals[static_cast<size_t>(t(corner))] += n;
	}
	return normals;
}

/// The object's normals: a cloud's own, a mesh's vertex normals or else those
/// of its triangles; empty when there are none.
std::vector<Eigen::Vector3d> normalsOf(const Data& object)
{
	if (const auto* cloud = dynamic_cast<const PointCloud*>(&object))
		return cloud->hasNormals() ? cloud->normals() : std::vector<Eigen::Vector3d>{};
	const auto& mesh = dynamic_cast<const Mesh&>(object);
	if (!mesh.vertices().empty() && mesh.vertexNormals().size() == mesh.vertices().size())
		return mesh.vertexNormals();
	return mesh.triangles().empty() ? std::vector<Eigen::Vector3d>{} : triangleNormals(mesh);
}

/// Covariance of each point's 20 nearest neighbours (the point included).
std::vector<Eigen::Matrix3d> neighbourhoodCovariances(const Cloud& cloud)
{
	constexpr int kNeighbours = 20;
	const std::unique_ptr<PointIndex> tree = open3DBackend().pointIndex(cloud.points);
	// A point with fewer than three neighbours keeps the identity, which has no preferred
	// direction.
	std::vector<Eigen::Matrix3d> out(cloud.points.size(), Eigen::Matrix3d::Identity());
	Parallel::forChunks(cloud.points.size(), kParallelBlock, [&](size_t begin, size_t end) {
		std::vector<int> indices;
		std::vector<double> distances;
		for (size_t k = begin; k < end; ++k)
		{
			const int found = tree->searchKnn(cloud.points[k], kNeighbours, indices, distances);
			if (found < 3)
				continue;
			Eigen::Vector3d mean = Eigen::Vector3d::Zero();
			for (int i = 0; i < found; ++i)
				mean += cloud.points[static_cast<size_t>(indices[static_cast<size_t>(i)])];
			mean /= found;
			Eigen::Matrix3d c = Eigen::Matrix3d::Zero();
			for (int i = 0; i < found; ++i)
			{
				const Eigen::Vector3d d = cloud.points[static_cast<size_t>(indices[static_cast<size_t>(i)])] - mean;
				c += d * d.transpose();
			}
			out[k] = c / found;
		}
	});
	return out;
}

/// A point that holds a measurement: finite and, in a point cloud, not the
/// cloud's invalid-point marker (pixels without a point in a dense cloud).
bool holdsMeasurement(const Data& object, const Eigen::Vector3d& point)
{
	const auto* cloud = dynamic_cast<const PointCloud*>(&object);
	return cloud ? cloud->isValidPoint(point) : point.allFinite();
}

}    // namespace

// Keeps the axes of each neighbourhood covariance but sets its eigenvalues to kPlaneEpsilon along
// the smallest axis (the local normal) and 1 along the other two. Each point then stands for a
// thin disc in its local plane, however its neighbours are spread.
void planeCovariances(Cloud& cloud)
{
	cloud.covariances = neighbourhoodCovariances(cloud);
	for (Eigen::Matrix3d& c : cloud.covariances)
	{
		const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(c);
		const Eigen::Matrix3d& u = eigen.eigenvectors();
		// eigenvalues ascending: the first axis is the normal
		c = u * Eigen::Vector3d(kPlaneEpsilon, 1.0, 1.0).asDiagonal() * u.transpose();
	}
}

// Keeps, in input order, only the points that hold a measurement and are still finite once
// transformed. When given, rowOfPoint maps each input index to its output row, or to -1 for a
// dropped point: with inputs 0..3 and point 1 dropped, it holds 0, -1, 1, 2.
Cloud toCloud(const Data& object, const Eigen::Matrix4d& transform, std::vector<int>* rowOfPoint)
{
	const std::vector<Eigen::Vector3d>& points = pointsOf(object);
	const std::vector<Eigen::Vector3d> normals = normalsOf(object);
	const Eigen::Matrix3d linear = transform.topLeftCorner<3, 3>();
	const Eigen::Vector3d translation = transform.topRightCorner<3, 1>();
	// Normals are turned by the inverse transpose of the linear part, so they stay perpendicular
	// to the surface under scaling or shear.
	const Eigen::Matrix3d normalMatrix = linear.inverse().transpose();

	Cloud out;
	out.points.reserve(points.size());
	if (rowOfPoint)
		rowOfPoint->assign(points.size(), -1);
	for (size_t k = 0; k < points.size(); ++k)
	{
		const Eigen::Vector3d p = linear * points[k] + translation;
		if (!holdsMeasurement(object, points[k]) || !p.allFinite())
			continue;
		if (rowOfPoint)
			(*rowOfPoint)[k] = static_cast<int>(out.points.size());
		out.points.push_back(p);
		if (!normals.empty())
		{
			const Eigen::Vector3d n = normalMatrix * normals[k];
			const double length = n.norm();
			// an unusable normal makes the whole set unusable: estimate anew
			out.normals.push_back(std::isfinite(length) && length > 0.0 ? Eigen::Vector3d(n / length)
																		   : Eigen::Vector3d::Zero());
		}
	}
	// One zero normal discards them all, so the cloud carries a normal for every point or for
	// none, and ensureNormals estimates a full set. With no normals at all, the test passes on the
	// empty list.
	const bool normalsUsable = std::all_of(out.normals.begin(), out.normals.end(), [](const Eigen::Vector3d& n) {
		return !n.isZero(0.0);
	});
	if (!normalsUsable)
		out.normals.clear();
	return out;
}

size_t finitePointCount(const Data& object)
{
	const std::vector<Eigen::Vector3d>& points = pointsOf(object);
	return static_cast<size_t>(
		std::count_if(points.begin(), points.end(), [&](const Eigen::Vector3d& p) { return holdsMeasurement(object, p); }));
}

bool isSurface(const Data& object)
{
	const auto* mesh = dynamic_cast<const Mesh*>(&object);
	return mesh && !mesh->triangles().empty();
}

Cloud toSurfaceCloud(const Data& object, const Eigen::Matrix4d& transform)
{
	std::vector<int> rowOfPoint;
	Cloud out = toCloud(object, transform, &rowOfPoint);
	const auto* mesh = dynamic_cast<const Mesh*>(&object);
	if (!mesh)
		return out;
	// the triangles whose three vertices were kept, over the kept rows
	const auto rowOf = [&rowOfPoint](int vertex) {
		// An index outside the vertex list maps to -1, like a dropped vertex, so its triangle is
		// skipped instead of being read out of range.
		return vertex >= 0 && static_cast<size_t>(vertex) < rowOfPoint.size() ? rowOfPoint[static_cast<size_t>(vertex)] : -1;
	};
	for (const Eigen::Vector3i& t : mesh->triangles())
	{
		const Eigen::Vector3i rows(rowOf(t.x()), rowOf(t.y()), rowOf(t.z()));
		if (rows.minCoeff() >= 0)
			out.triangles.push_back(rows);
	}
	const size_t vertexCount = out.points.size();
	const bool withNormals = out.hasNormals();
	std::vector<double> areas;
	areas.reserve(out.triangles.size());
	double total = 0.0;
	for (const Eigen::Vector3i& t : out.triangles)
	{
		const Eigen::Vector3d& a = out.points[static_cast<size_t>(t.x())];
		areas.push_back(0.5 * (out.points[static_cast<size_t>(t.y())] - a).cross(out.points[static_cast<size_t>(t.z())] - a).norm());
		total += areas.back();
	}
	// Sampling only tops the cloud up to kSurfaceSamples points. A mesh with that many kept
	// vertices or more gets no samples, and a zero, NaN or infinite total area leaves nothing to
	// share out.
	const size_t wanted = kSurfaceSamples > vertexCount ? kSurfaceSamples - vertexCount : 0;
	if (wanted == 0 || !(total > 0.0) || !std::isfinite(total))
		return out;
	// as many points per triangle as its share of the area (the remainder
	// carried on), placed by a low-discrepancy sequence: the same mesh gets
	// the same points on every run
	constexpr double kStepU = 0.7548776662466927, kStepV = 0.5698402909980532;
	double carry = 0.0;
	size_t sample = 0;
	for (size_t i = 0; i < out.triangles.size(); ++i)
	{
		// With wanted 10 and area shares of 0.25, 0.25 and 0.5, carry goes 2.5 (2 points, 0.5
		// left), then 3.0 (3 points), then 5.0 (5 points), 10 in all. A zero-area triangle adds
		// nothing and leaves carry below 1, so it gets no points and its zero normal is never
		// used.
		carry += static_cast<double>(wanted) * areas[i] / total;
		const double count = std::floor(carry);
		carry -= count;
		const Eigen::Vector3i& t = out.triangles[i];
		const Eigen::Vector3d a = out.points[static_cast<size_t>(t.x())];
		const Eigen::Vector3d ab = out.points[static_cast<size_t>(t.y())] - a;
		const Eigen::Vector3d ac = out.points[static_cast<size_t>(t.z())] - a;
		const Eigen::Vector3d normal = ab.cross(ac).normalized();
		for (int j = 0; j < static_cast<int>(count); ++j, ++sample)
		{
			// u and v are the fractional parts of 0.5 plus sample times a fixed step. sample
			// counts across all triangles, so the sequence runs on from one triangle to the next
			// instead of restarting.
			double u = std::fmod(0.5 + kStepU * static_cast<double>(sample), 1.0);
			double v = std::fmod(0.5 + kStepV * static_cast<double>(sample), 1.0);
			// A point past the ab-ac diagonal is reflected back across it, so every sample lands
			// inside the triangle.
			if (u + v > 1.0)
				u = 1.0 - u, v = 1.0 - v;
			out.points.push_back(a + u * ab + v * ac);
			if (withNormals)
				out.normals.push_back(normal);
		}
	}
	return out;
}

// Does nothing when the cloud already has normals or holds fewer than three points. Otherwise each
// normal is the eigenvector of the smallest eigenvalue of its neighbourhood covariance.
void ensureNormals(Cloud& cloud)
{
	if (cloud.hasNormals() || cloud.points.size() < 3)
		return;
	const std::vector<Eigen::Matrix3d> covariances = neighbourhoodCovariances(cloud);
	const Eigen::Vector3d centre = cloud.centre();
	cloud.normals.resize(cloud.points.size());
	Parallel::forChunks(cloud.points.size(), kParallelBlock, [&](size_t begin, size_t end) {
		for (size_t k = begin; k < end; ++k)
		{
			const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(covariances[k]);
			Eigen::Vector3d n = eigen.eigenvectors().col(0);
			// Eigenvectors have no sign, so each normal is turned to point away from
			// cloud.centre(), one rule applied to every point.
			if (n.dot(cloud.points[k] - centre) < 0.0)
				n = -n;
			cloud.normals[k] = n;
		}
	});
}

// Normals are turned by r alone and covariances become r c r^T, which keeps both consistent with
// the moved points when r is a rotation.
void applyRigid(Cloud& cloud, const Eigen::Matrix4d& transform)
{
	const Eigen::Matrix3d r = transform.topLeftCorner<3, 3>();
	const Eigen::Vector3d t = transform.topRightCorner<3, 1>();
	for (Eigen::Vector3d& p : cloud.points)
		p = r * p + t;
	for (Eigen::Vector3d& n : cloud.normals)
		n = r * n;
	for (Eigen::Matrix3d& c : cloud.covariances)
		c = r * c * r.transpose();
}

}    // namespace AlignmentDetail
}    // namespace Kestrava
