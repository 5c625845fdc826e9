#pragma once
// Point clouds and meshes as registration works on them: their usable points
// (and normals) placed by a transform, meshes as surfaces, normals and
// covariances from the neighbourhoods of the points.

#include "backends/Registration.h"

#include <kestrava/data/Data.h>

#include <Eigen/Core>

#include <vector>

namespace Kestrava {
namespace AlignmentDetail {

using Registration::Cloud;

/// Smallest amount of work worth a thread of its own.
constexpr size_t kParallelBlock = 4096;
/// Covariance of the generalized ICP along the normal (relative to 1 along the
/// surface), as in the method's paper.
constexpr double kPlaneEpsilon = 1e-3;

/// The finite points (and normals, when the object has usable ones) of a
/// point cloud or the vertices of a mesh, mapped by `transform` (usually the
/// object's matrixToWorld). `rowOfPoint`, when not null, receives for every
/// point of the object its index in the result, or -1 for a dropped point.
Cloud toCloud(const Data& object, const Eigen::Matrix4d& transform, std::vector<int>* rowOfPoint = nullptr);

/// A point cloud as toCloud gives it; a mesh as its surface: its vertices
/// with their normals and triangles, then points spread evenly over its
/// triangles (with the triangles' normals) so that at least
/// kSurfaceSamples points stand for a surface of few vertices.
Cloud toSurfaceCloud(const Data& object, const Eigen::Matrix4d& transform);

constexpr size_t kSurfaceSamples = 10000;

/// Whether `object` is a mesh with triangles.
bool isSurface(const Data& object);

/// Number of finite points toCloud would keep.
size_t finitePointCount(const Data& object);

/// Gives `cloud` unit normals when it has none: PCA over the 20 nearest
/// neighbours, oriented away from the cloud's centroid so that the same shape
/// gets the same normals wherever it is placed.
void ensureNormals(Cloud& cloud);

/// Maps points, normals and covariances of `cloud` by a rigid transform.
void applyRigid(Cloud& cloud, const Eigen::Matrix4d& transform);

/// Regularised covariances as the generalized ICP wants them: the local
/// plane's spread replaced by 1 along the surface and epsilon across it.
void planeCovariances(Cloud& cloud);

}    // namespace AlignmentDetail
}    // namespace Kestrava
