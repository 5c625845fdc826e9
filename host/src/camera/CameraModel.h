#pragma once
// A calibrated camera as OpenCV takes it, for placing it against a target and
// reprojecting the target: the standard model (k1, k2, p1, p2, k3) or the
// equidistant fisheye model (k1 to k4).

#include <Eigen/Core>

#include <opencv2/core.hpp>

#include <vector>

namespace Kestrava {

struct CameraModel
{
	cv::Matx33d K = cv::Matx33d::eye();
	/// 5 coefficients (standard) or 4 (fisheye).
	std::vector<double> distortion = std::vector<double>(5, 0.0);
	bool fisheye = false;

	/// A model from a 3x3 matrix and the 5 stored coefficients (of which the
	/// fisheye model uses the first 4). False when K cannot be a camera matrix
	/// (not finite, focal lengths not positive) or a coefficient is not finite.
	static bool fromStored(const Eigen::Matrix3d& K, const Eigen::Matrix<double, 5, 1>& distortion, bool fisheye,
						   CameraModel& out);

	/// Image positions of `points` seen from the pose (rvec, tvec).
	std::vector<cv::Point2f> project(const std::vector<cv::Point3f>& points, const cv::Vec3d& rvec,
									 const cv::Vec3d& tvec) const;
	/// The pose of the target that best explains the detection (at least 4
	/// points; IPPE for a flat target, SQPnP otherwise, both refined).
	/// False when the points do not determine it.
	bool solvePose(const std::vector<cv::Point3f>& objectPoints, const std::vector<cv::Point2f>& imagePoints,
				   cv::Vec3d& rvec, cv::Vec3d& tvec) const;
};

std::vector<cv::Point3f> toCV(const std::vector<Eigen::Vector3d>& points);
std::vector<cv::Point2f> toCV(const std::vector<Eigen::Vector2d>& points);
std::vector<Eigen::Vector2d> toEigen(const std::vector<cv::Point2f>& points);

/// The 4x4 world-to-camera matrix of a pose.
Eigen::Matrix4d poseMatrix(const cv::Vec3d& rvec, const cv::Vec3d& tvec);
/// The pose of an image without one: every element NaN.
Eigen::Matrix4d unknownPose();
/// Mean distance between corresponding points, in pixels.
double meanDistance(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b);
/// True when the target points span a plane or a volume (not all on one line).
bool spansPlane(const std::vector<cv::Point3f>& points);
/// True when the points lie in one plane (any plane).
bool isCoplanar(const std::vector<cv::Point3f>& points);
/// True when all points lie in z = 0.
bool isPlanar(const std::vector<cv::Point3f>& points);

}    // namespace Kestrava
