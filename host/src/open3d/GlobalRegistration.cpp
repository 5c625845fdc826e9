// Feature-based registration by Open3D: FPFH features of downsampled clouds
// matched by RANSAC or by fast global registration.

#include "Open3DOperations.h"

#include "alignment/AlignmentClouds.h"

#include <open3d/geometry/KDTreeSearchParam.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/CorrespondenceChecker.h>
#include <open3d/pipelines/registration/FastGlobalRegistration.h>
#include <open3d/pipelines/registration/Feature.h>
#include <open3d/pipelines/registration/Registration.h>

#include <functional>

namespace Kestrava {
namespace Open3DGeometry {

using namespace Registration;
using AlignmentDetail::ensureNormals;

namespace o3dg = open3d::geometry;
namespace o3dr = open3d::pipelines::registration;

namespace {

/// Feature neighbourhood in voxels, as usual for FPFH on downsampled clouds.
constexpr double kFeatureRadiusVoxels = 5.0;
/// Matched features farther apart than this (in voxels) after the transform
/// do not count as inliers.
constexpr double kRansacDistanceVoxels = 1.5;
constexpr double kFgrDistanceVoxels = 0.5;

struct FeatureCloud
{
	std::shared_ptr<o3dg::PointCloud> cloud;
	std::shared_ptr<o3dr::Feature> feature;
};

FeatureCloud describe(const Cloud& cloud, double voxelSize)
{
	o3dg::PointCloud full;
	full.points_ = cloud.points;
	full.normals_ = cloud.normals;
	FeatureCloud out;
	out.cloud = full.VoxelDownSample(voxelSize);
	// averaged normals are no longer unit length; FPFH wants unit normals
	for (Eigen::Vector3d& n : out.cloud->normals_)
		n.normalize();
	if (!out.cloud->HasNormals())
	{
		Cloud estimated;
		estimated.points = out.cloud->points_;
		ensureNormals(estimated);
		out.cloud->normals_ = std::move(estimated.normals);
	}
	out.feature = o3dr::ComputeFPFHFeature(*out.cloud, o3dg::KDTreeSearchParamHybrid(kFeatureRadiusVoxels * voxelSize, 100));
	return out;
}

}    // namespace

Outcome globalRegistration(const Cloud& source, const Cloud& target, GlobalMethod method, double voxelSize,
						   bool mutualFilter)
{
	Outcome result;
	const FeatureCloud s = describe(source, voxelSize);
	const FeatureCloud t = describe(target, voxelSize);
	if (s.cloud->points_.size() < 3 || t.cloud->points_.size() < 3)
	{
		result.failure = "fewer than three points remain after downsampling to the voxel size";
		return result;
	}

	o3dr::RegistrationResult registration;
	if (method == GlobalMethod::Ransac)
	{
		const double distance = kRansacDistanceVoxels * voxelSize;
		const o3dr::CorrespondenceCheckerBasedOnEdgeLength edges(0.9);
		const o3dr::CorrespondenceCheckerBasedOnDistance near(distance);
		registration = o3dr::RegistrationRANSACBasedOnFeatureMatching(
			*s.cloud, *t.cloud, *s.feature, *t.feature, mutualFilter, distance,
			o3dr::TransformationEstimationPointToPoint(false), 3, {std::cref(edges), std::cref(near)},
			o3dr::RANSACConvergenceCriteria(100000, 0.999));
	}
	else
	{
		o3dr::FastGlobalRegistrationOption option;
		option.maximum_correspondence_distance_ = kFgrDistanceVoxels * voxelSize;
		option.use_absolute_scale_ = true;
		registration = o3dr::FastGlobalRegistrationBasedOnFeatureMatching(*s.cloud, *t.cloud, *s.feature, *t.feature, option);
	}

	if (!registration.transformation_.allFinite())
	{
		result.failure = "the global registration gave a non-finite transform";
		return result;
	}
	// both methods report an unusable result as the identity with no inliers
	const o3dr::RegistrationResult check =
		o3dr::EvaluateRegistration(*s.cloud, *t.cloud, kRansacDistanceVoxels * voxelSize, registration.transformation_);
	if (check.correspondence_set_.size() < 3)
	{
		result.failure = "the feature matches agree on no transform";
		return result;
	}
	result.transform = registration.transformation_;
	result.success = true;
	return result;
}

}    // namespace Open3DGeometry
}    // namespace Kestrava
