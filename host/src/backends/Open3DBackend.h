#pragma once
// Host-internal: the operations the algorithms take from Open3D, over our own
// types. They are implemented in libkestrava_open3d.so, which alone links
// Open3D and is opened at the first call, so that loading the algorithms
// (and `import kestrava.vision`) does not map Open3D and its dependencies.

#include "Registration.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Kestrava {

class Mesh;
class PointCloud;
class PoissonSurfaceReconstructionAlgorithm;

/// Nearest-neighbour searches over a fixed set of points (a k-d tree). Each search fills `indices` (columns or positions of the
/// points the tree was built on) and their squared distances, nearest first,
/// and returns how many it found. Safe to search from several threads.
class PointIndex
{
public:
	virtual ~PointIndex() = default;
	virtual int searchKnn(const Eigen::Vector3d& query, int count, std::vector<int>& indices,
						  std::vector<double>& squaredDistances) const = 0;
	virtual int searchRadius(const Eigen::Vector3d& query, double radius, std::vector<int>& indices,
							 std::vector<double>& squaredDistances) const = 0;
	/// At most `maxCount` points within `radius`.
	virtual int searchHybrid(const Eigen::Vector3d& query, double radius, int maxCount, std::vector<int>& indices,
							 std::vector<double>& squaredDistances) const = 0;
};

/// The triangles nearest to points, over a fixed triangle surface (a
/// bounding-volume hierarchy, in single precision). Safe to search from
/// several threads.
class SurfaceIndex
{
public:
	virtual ~SurfaceIndex() = default;
	/// For each of `queries`, the index of the nearest triangle, on one
	/// thread (callers split large sets themselves).
	virtual void nearestTriangles(const Eigen::Vector3d* queries, size_t count, int* triangles) const = 0;
};

class Open3DBackend
{
public:
	virtual ~Open3DBackend() = default;

	/// An index over the columns of `points` (3 x n), which it reads from
	/// there: they must outlive it, unchanged.
	virtual std::unique_ptr<PointIndex> pointIndex(const Eigen::MatrixXd& points) const = 0;
	/// An index over a copy of `points`.
	virtual std::unique_ptr<PointIndex> pointIndex(const std::vector<Eigen::Vector3d>& points) const = 0;

	/// An index over the triangles of a surface (vertex indices into
	/// `vertices`, all valid, finite vertices); it keeps its own copy.
	virtual std::unique_ptr<SurfaceIndex> surfaceIndex(const std::vector<Eigen::Vector3d>& vertices,
													   const std::vector<Eigen::Vector3i>& triangles) const = 0;

	/// Feature-based registration (see AlignmentDetail::globalRegistration).
	virtual Registration::Outcome globalRegistration(const Registration::Cloud& source, const Registration::Cloud& target,
													 Registration::GlobalMethod method, double voxelSize,
													 bool mutualFilter) const = 0;

	/// Ball pivoting over the usable points of `cloud` (which has normals)
	/// with radii `radiusFactors` times their mean spacing. Returns the
	/// algorithm status; `mesh` receives the surface on success.
	virtual int ballPivoting(const PointCloud& cloud, const std::vector<double>& radiusFactors,
							 std::unique_ptr<Mesh>& mesh) const = 0;
	/// Poisson reconstruction of `cloud` (which has normals) with the
	/// settings of `settings`, already checked. As ballPivoting.
	virtual int poissonReconstruction(const PoissonSurfaceReconstructionAlgorithm& settings, const PointCloud& cloud,
									  std::unique_ptr<Mesh>& mesh) const = 0;

	/// Positions of the points within the box [low, high] (its surface included).
	virtual std::vector<size_t> pointsInBox(const std::vector<Eigen::Vector3d>& points, const Eigen::Vector3d& low,
											const Eigen::Vector3d& high) const = 0;
	/// Removes the vertices marked in `remove` from a mesh given by its
	/// arrays, with the triangles that use them; normals and colours are
	/// kept when every vertex has one.
	virtual void removeVertices(std::vector<Eigen::Vector3d>& vertices, std::vector<Eigen::Vector3i>& triangles,
								std::vector<Eigen::Vector3d>& normals, std::vector<Eigen::Vector3d>& colors,
								const std::vector<bool>& remove) const = 0;
};

/// The backend, opened at the first call (thread-safe) from beside this
/// library. When it cannot be opened, every call logs why and throws
/// std::runtime_error naming the library and the loader's reason, which the
/// algorithms' compute() turns into a failed status.
const Open3DBackend& open3DBackend();

/// Opens the backend library `path` (a file name is looked for beside this
/// library) and returns its backend, or null with the reason in `error`.
const Open3DBackend* loadOpen3DBackend(const std::string& path, std::string& error);

}    // namespace Kestrava

/// The entry point the backend library exports.
extern "C" const Kestrava::Open3DBackend* kestravaOpen3DBackend();
