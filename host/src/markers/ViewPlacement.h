#pragma once
// A camera placed against what it saw of a target: its pose and how well the
// target's points reproject.

#include "camera/CameraModel.h"

#include <Eigen/Core>

#include <opencv2/core.hpp>

#include <vector>

namespace Kestrava {

struct TargetDetection;

/// A camera placed against what it saw of the target.
struct ViewPlacement
{
	Eigen::Matrix4d pose;    ///< world (target) to camera; NaN when not placed
	double error;            ///< mean reprojection error; NaN when not placed
	std::vector<Eigen::Vector2d> reprojected;    ///< empty when not placed
};

/// Places `camera` against `detection`: at the given pose (rvec, tvec) when
/// `known` is true, otherwise by solvePose; then reprojects the detection.
ViewPlacement placeView(const CameraModel& camera, const TargetDetection& detection, bool known,
						cv::Vec3d rvec = cv::Vec3d(), cv::Vec3d tvec = cv::Vec3d());

}    // namespace Kestrava
