/*
 * Turns stored calibrations into OpenCV camera models and uses them to project target points and
 * to solve target poses. fromStored checks and copies a matrix and its coefficients. solvePose
 * first requires points that span a plane, measured by principalSpreads. For the fisheye model it
 * undistorts first, then picks a solver by isCoplanar and refines its result. The free helpers
 * convert points between Eigen and OpenCV and build pose matrices, with NaN marking an unknown
 * pose or an undefined mean distance.
 */
#include "CameraModel.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrava {

bool CameraModel::fromStored(const Eigen::Matrix3d& K, const Eigen::Matrix<double, 5, 1>& distortion, bool fisheye,
							 CameraModel& out)
{
	// The negated comparisons also reject a focal length of zero or below.
	if (!K.allFinite() || !distortion.allFinite() || !(K(0, 0) > 0) || !(K(1, 1) > 0))
		return false;
	for (int r = 0; r < 3; ++r)
		for (int c = 0; c < 3; ++c)
			out.K(r, c) = K(r, c);
	out.fisheye = fisheye;
	// The fisheye model keeps only the first four stored values, so a stored fifth coefficient is
	// dropped; the standard model keeps all five.
	out.distortion.assign(distortion.data(), distortion.data() + (fisheye ? 4 : 5));
	return true;
}

std::vector<cv::Point2f> CameraModel::project(const std::vector<cv::Point3f>& points, const cv::Vec3d& rvec,
											  const cv::Vec3d& tvec) const
{
	std::vector<cv::Point2f> out;
	if (points.empty())
		return out;
	if (fisheye)
		cv::fisheye::projectPoints(points, out, rvec, tvec, K, distortion);
	else
		cv::projectPoints(points, rvec, tvec, K, distortion, out);
	return out;
}

bool CameraModel::solvePose(const std::vector<cv::Point3f>& objectPoints, const std::vector<cv::Point2f>& imagePoints,
							cv::Vec3d& rvec, cv::Vec3d& tvec) const
{
	if (objectPoints.size() < 4 || objectPoints.size() != imagePoints.size() || !spansPlane(objectPoints))
		return false;
	// the fisheye model is solved on undistorted, normalised points
	std::vector<cv::Point2f> points = imagePoints;
	cv::Matx33d matrix = K;
	std::vector<double> coefficients = distortion;
	if (fisheye)
	{
		// After undistortion the points are in normalised coordinates, so the solver is given the
		// identity matrix and no coefficients.
		cv::fisheye::undistortPoints(imagePoints, points, K, distortion);
		matrix = cv::Matx33d::eye();
		coefficients.clear();
	}
	const int method = isCoplanar(objectPoints) ? cv::SOLVEPNP_IPPE : cv::SOLVEPNP_SQPNP;
	if (!cv::solvePnP(objectPoints, points, matrix, coefficients, rvec, tvec, false, method))
		return false;
	// Levenberg-Marquardt refinement starts from the pose the solver just found, so the order of
	// these two calls matters.
	cv::solvePnPRefineLM(objectPoints, points, matrix, coefficients, rvec, tvec);
	// checkRange fails on NaN or infinite values, so a degenerate solution is reported as failure.
	return cv::checkRange(rvec) && cv::checkRange(tvec);
}

std::vector<cv::Point3f> toCV(const std::vector<Eigen::Vector3d>& points)
{
	std::vector<cv::Point3f> out;
	out.reserve(points.size());
	for (const Eigen::Vector3d& p : points)
		out.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()));
	return out;
}

std::vector<cv::Point2f> toCV(const std::vector<Eigen::Vector2d>& points)
{
	std::vector<cv::Point2f> out;
	out.reserve(points.size());
	for (const Eigen::Vector2d& p : points)
		out.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()));
	return out;
}

std::vector<Eigen::Vector2d> toEigen(const std::vector<cv::Point2f>& points)
{
	std::vector<Eigen::Vector2d> out;
	out.reserve(points.size());
	for (const cv::Point2f& p : points)
		out.emplace_back(p.x, p.y);
	return out;
}

Eigen::Matrix4d poseMatrix(const cv::Vec3d& rvec, const cv::Vec3d& tvec)
{
	cv::Matx33d R;
	cv::Rodrigues(rvec, R);
	Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
	for (int r = 0; r < 3; ++r)
	{
		for (int c = 0; c < 3; ++c)
			out(r, c) = R(r, c);
		out(r, 3) = tvec[r];
	}
	return out;
}

Eigen::Matrix4d unknownPose()
{
	return Eigen::Matrix4d::Constant(std::numeric_limits<double>::quiet_NaN());
}

double meanDistance(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b)
{
	// Empty or unequal lists give NaN rather than a distance.
	if (a.empty() || a.size() != b.size())
		return std::numeric_limits<double>::quiet_NaN();
	double sum = 0.0;
	for (size_t i = 0; i < a.size(); ++i)
		sum += std::hypot(static_cast<double>(a[i].x) - b[i].x, static_cast<double>(a[i].y) - b[i].y);
	return sum / static_cast<double>(a.size());
}

namespace {

/// The spreads of the points along their principal axes, largest first.
cv::Vec3d principalSpreads(const std::vector<cv::Point3f>& points)
{
	// The matrix wraps the points without copying: each cv::Point3f supplies one row of three
	// floats.
	cv::Mat data(static_cast<int>(points.size()), 3, CV_32F, const_cast<cv::Point3f*>(points.data()));
	cv::Mat covariance, mean, eigenvalues;
	// COVAR_SCALE divides by the number of points, so the spreads are variances per point.
	cv::calcCovarMatrix(data, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE, CV_64F);
	// cv::eigen returns the eigenvalues of the symmetric covariance in descending order, which
	// gives the largest-first order.
	cv::eigen(covariance, eigenvalues);
	return cv::Vec3d(eigenvalues.at<double>(0), eigenvalues.at<double>(1), eigenvalues.at<double>(2));
}

}    // namespace

bool spansPlane(const std::vector<cv::Point3f>& points)
{
	if (points.size() < 3)
		return false;
	const cv::Vec3d spreads = principalSpreads(points);
	// Collinear points have a second spread near zero. For example, spreads (4, 1e-8, 0) fail
	// because 1e-8 is not above 4e-6.
	return spreads[0] > 0 && spreads[1] > 1e-6 * spreads[0];
}

bool isCoplanar(const std::vector<cv::Point3f>& points)
{
	// Three points always lie in one plane, so fewer than four count as coplanar.
	if (points.size() < 4)
		return true;
	const cv::Vec3d spreads = principalSpreads(points);
	return spreads[2] <= 1e-9 * spreads[0];
}

bool isPlanar(const std::vector<cv::Point3f>& points)
{
	// The test is exact, so a z of 1e-7 already fails.
	for (const cv::Point3f& p : points)
		if (p.z != 0.0f)
			return false;
	return true;
}

}    // namespace Kestrava
