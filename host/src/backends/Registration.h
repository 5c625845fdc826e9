#pragma once
// What registration works on and what it finds, shared by the alignment and
// pose-graph algorithms and by the Open3D backend, which computes the
// feature-based registrations for them.

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Kestrava {
namespace Registration {

/// Points with their normals (none, or one per point) and, for the
/// generalized ICP, covariances. A mesh also brings its triangles (over its
/// vertices, the first points): ICP then pairs each point with the closest
/// point of the surface and that triangle's normal, however few vertices
/// the surface has.
struct Cloud
{
	std::vector<Eigen::Vector3d> points;
	std::vector<Eigen::Vector3d> normals;
	std::vector<Eigen::Matrix3d> covariances;
	std::vector<Eigen::Vector3i> triangles;

	bool isSurface() const { return !triangles.empty(); }

	bool hasNormals() const { return !points.empty() && normals.size() == points.size(); }
	/// The mean of the points (zero without points).
	Eigen::Vector3d centre() const;
	/// Corners of the bounding box (zero without points).
	Eigen::Vector3d minBound() const;
	Eigen::Vector3d maxBound() const;
};

/// The feature-based registrations, which ignore the current placement.
enum class GlobalMethod
{
	Ransac,
	FastGlobal,
};

/// What a registration found: the transform T with T * source ~ target, or
/// why there is none.
struct Outcome
{
	bool success = false;
	/// Why it failed (empty on success).
	std::string failure;
	Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
	/// RMS distance of the matched pairs before and after; the feature-based
	/// registrations match no pairs and leave them at 0.
	double rmsBefore = 0.0;
	double rmsAfter = 0.0;
};

}    // namespace Registration
}    // namespace Kestrava
