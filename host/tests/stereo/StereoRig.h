#pragma once
// A calibrated stereo rig for the stereo tests: two distorted cameras, the
// right one turned by a few degrees and shifted sideways, and the
// projections of both lens models written out as OpenCV defines them, to
// check results against.

#include <kestrava/algorithms/camera/StereoCalibration.h>
#include <kestrava/algorithms/camera/CameraCalibrationDataComponent.h>
#include <kestrava/data/SharedImageSet.h>
#include <kestrava/data/StereoCalibrationDataComponent.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>

namespace Kestrava {
namespace StereoTest {

enum class Lens
{
	Standard,
	Fisheye
};

inline Eigen::Matrix4d transform(const Eigen::Vector3d& eulerDegrees, const Eigen::Vector3d& translation)
{
	const Eigen::Vector3d a = eulerDegrees * M_PI / 180.0;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = (Eigen::AngleAxisd(a.z(), Eigen::Vector3d::UnitZ()) *
							   Eigen::AngleAxisd(a.y(), Eigen::Vector3d::UnitY()) *
							   Eigen::AngleAxisd(a.x(), Eigen::Vector3d::UnitX()))
								  .toRotationMatrix();
	m.topRightCorner<3, 1>() = translation;
	return m;
}

/// A rig of 320 x 240 cameras; the right camera sits 60 units to the right
/// of the left one (x2 = R x1 + t).
inline StereoCalibration::Rig makeRig(Lens lens)
{
	StereoCalibration::Rig rig;
	rig.left.K << 300, 0, 158, 0, 298, 121, 0, 0, 1;
	rig.right.K << 305, 0, 163, 0, 304, 118, 0, 0, 1;
	if (lens == Lens::Standard)
	{
		rig.left.distortion << -0.12, 0.05, 0.001, -0.0008, 0.0;
		rig.right.distortion << -0.10, 0.03, -0.0005, 0.001, 0.0;
	}
	else
	{
		rig.left.distortion << 0.02, -0.01, 0.003, -0.001, 0.0;
		rig.right.distortion << 0.015, -0.005, 0.002, 0.0, 0.0;
	}
	rig.left.fisheye = rig.right.fisheye = lens == Lens::Fisheye;
	rig.left.imageSize = rig.right.imageSize = Eigen::Vector2i(320, 240);
	rig.left.registration = transform({1, -2, 0.5}, {10, -5, 3});
	// the right camera's centre at (60, 2, -1) in left camera coordinates
	const Eigen::Matrix4d rightPose = transform({0.8, 2.5, -1.2}, {60, 2, -1});
	rig.leftToRight = rightPose.inverse();
	rig.right.registration = rig.left.registration * rightPose;
	return rig;
}

/// Pixel of a camera-frame point through K and the lens model.
inline Eigen::Vector2d project(const StereoCalibration::Camera& camera, Lens lens, const Eigen::Vector3d& p)
{
	const double a = p.x() / p.z(), b = p.y() / p.z();
	const auto& d = camera.distortion;
	double x, y;
	if (lens == Lens::Standard)
	{
		const double r2 = a * a + b * b;
		const double radial = 1 + d[0] * r2 + d[1] * r2 * r2 + d[4] * r2 * r2 * r2;
		x = a * radial + 2 * d[2] * a * b + d[3] * (r2 + 2 * a * a);
		y = b * radial + d[2] * (r2 + 2 * b * b) + 2 * d[3] * a * b;
	}
	else
	{
		const double r = std::sqrt(a * a + b * b);
		const double t = std::atan(r), t2 = t * t;
		const double td = t * (1 + d[0] * t2 + d[1] * t2 * t2 + d[2] * t2 * t2 * t2 + d[3] * t2 * t2 * t2 * t2);
		const double scale = r > 0 ? td / r : 1.0;
		x = a * scale;
		y = b * scale;
	}
	const Eigen::Vector3d pixel = camera.K * Eigen::Vector3d(x, y, 1);
	return pixel.head<2>();
}

/// Point of the world in a camera's coordinates.
inline Eigen::Vector3d inCamera(const StereoCalibration::Camera& camera, const Eigen::Vector3d& world)
{
	return (camera.registration.inverse() * world.homogeneous()).head<3>();
}

inline std::shared_ptr<SharedImage> image(PixelType type, int width, int height, int channels)
{
	return std::make_shared<SharedImage>(std::make_shared<Image>(type, width, height, 1, channels));
}

/// A set of `count` images of the camera's image size (320 x 240 when it has
/// none) with the camera attached.
inline std::shared_ptr<SharedImageSet> calibratedSet(const StereoCalibration::Camera& camera, int count = 1)
{
	const bool sized = camera.imageSize.minCoeff() > 0;
	auto set = std::make_shared<SharedImageSet>();
	for (int i = 0; i < count; ++i)
		set->add(image(PixelType::UByte, sized ? camera.imageSize.x() : 320, sized ? camera.imageSize.y() : 240, 1));
	StereoCalibration::writeCamera(*set, camera);
	return set;
}

}    // namespace StereoTest
}    // namespace Kestrava
