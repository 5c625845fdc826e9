#pragma once
// Pieces shared by the alignment and pose-graph algorithms: the iterative
// closest point loop with its correspondence filters, and the feature-based
// global registrations, over the clouds of AlignmentClouds.h.

#include "AlignmentClouds.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace Kestrava {
namespace AlignmentDetail {

using Registration::GlobalMethod;
using Registration::Outcome;

/// Rotation angle (radians) of a rigid transform.
double rotationAngle(const Eigen::Matrix4d& transform);

enum class Estimation
{
	PointToPoint,
	PointToPlane,
	Generalized,
};

/// Projective association into an organised target: pixel (u, v) of the
/// target's image layout holds target row pixelToRow[v * width + u] (-1:
/// invalid pixel).
struct ProjectiveTarget
{
	int width = 0;
	int height = 0;
	double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;
	/// From the solving coordinates of the target cloud to the target's
	/// camera (local) coordinates.
	Eigen::Matrix4d toCamera = Eigen::Matrix4d::Identity();
	std::vector<int> pixelToRow;
};

struct IcpOptions
{
	Estimation estimation = Estimation::PointToPlane;
	double maxDistance = 0.0;
	/// Degrees; 90 or more: no angle test.
	double maxAngle = 90.0;
	bool reciprocal = false;
	double overlapRatio = 1.0;
	int maxIterations = 50;
	double tolerance = 1e-6;
	/// Scale of the scene, for the translational part of the tolerance.
	double sceneRadius = 1.0;
	/// Set for projective association instead of nearest neighbours.
	const ProjectiveTarget* projective = nullptr;
};

struct IcpResult : Outcome
{
	/// Fraction of the source points matched at the end.
	double fitness = 0.0;
	int iterations = 0;
	/// The matched pairs (source row, target row) at the end.
	std::vector<Eigen::Vector2i> correspondences;
};

/// Iterative closest point from `initial`: finds the transform T with
/// T * source ~ target. Needs target normals for point-to-plane.
IcpResult iterativeClosestPoint(const Cloud& source, const Cloud& target,
								const Eigen::Matrix4d& initial, const IcpOptions& options);

/// Feature-based registration that ignores the current placement: FPFH
/// features of the clouds downsampled to `voxelSize`, matched by RANSAC or by
/// fast global registration. Needs normals on both clouds.
Outcome globalRegistration(const Cloud& source, const Cloud& target,
								GlobalMethod method, double voxelSize, bool mutualFilter);

}    // namespace AlignmentDetail
}    // namespace Kestrava
