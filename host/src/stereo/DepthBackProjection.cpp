#include "StereoDetail.h"

#include <kestrava/algorithms/stereo/DepthBackProjection.h>
#include <kestrava/data/Image.h>
#include <kestrava/algorithms/imaging/ImageOpenCV.h>
#include <kestrava/data/PointBuffers.h>
#include <kestrava/data/PointCloud.h>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Kestrava {
namespace DepthBackProjection {

namespace {

bool isPinhole(const StereoCalibration::Camera& camera)
{
	return !camera.fisheye && camera.distortion.isZero(0.0);
}

/// The viewing ray (x, y) with z = 1 of every pixel of a camera with lens
/// distortion, row by row (a pinhole camera's rays are K^-1 (u, v, 1)).
std::vector<cv::Point2d> distortedViewingRays(const StereoCalibration::Camera& camera, int width, int height)
{
	std::vector<cv::Point2d> pixels;
	pixels.reserve(static_cast<size_t>(width) * height);
	for (int v = 0; v < height; ++v)
		for (int u = 0; u < width; ++u)
			pixels.emplace_back(u, v);
	cv::Mat K, distortion;
	cv::eigen2cv(camera.K, K);
	std::vector<cv::Point2d> rays;
	if (camera.fisheye)
	{
		cv::eigen2cv(Eigen::Vector4d(camera.distortion.head<4>()), distortion);
		cv::fisheye::undistortPoints(pixels, rays, K, distortion);
	}
	else
	{
		cv::eigen2cv(camera.distortion, distortion);
		const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-12);
		cv::undistortPoints(pixels, rays, K, distortion, cv::noArray(), cv::noArray(), criteria);
	}
	return rays;
}

double depthAt(const cv::Mat& depth, int u, int v)
{
	return depth.depth() == CV_32F ? depth.at<float>(v, u) : depth.at<double>(v, u);
}

Eigen::Vector3d colourAt(const cv::Mat& colours, int u, int v)
{
	const uchar* p = colours.ptr<uchar>(v) + static_cast<size_t>(u) * colours.channels();
	const Eigen::Vector3d rgb = colours.channels() == 1 ? Eigen::Vector3d::Constant(p[0]) : Eigen::Vector3d(p[0], p[1], p[2]);
	return rgb / 255.0;
}

}    // namespace

std::unique_ptr<PointCloud> toPointCloud(const Image& depth, const StereoCalibration::Camera& camera,
										 const Image* colours)
{
	if (depth.slices() != 1 || depth.channels() != 1 ||
		(depth.pixelType() != PixelType::Float && depth.pixelType() != PixelType::Double))
		throw std::invalid_argument("A depth image must be a 2D float image of one channel");
	const int width = depth.width(), height = depth.height();
	if (!StereoCalibration::isUsable(camera) || camera.imageSize != Eigen::Vector2i(width, height))
		throw std::invalid_argument("The depth image needs a usable camera calibration of its own image size");
	if (colours && (colours->pixelType() != PixelType::UByte || colours->slices() != 1 ||
					colours->width() != width || colours->height() != height ||
					(colours->channels() != 1 && colours->channels() != 3 && colours->channels() != 4)))
		throw std::invalid_argument("The colours of a depth image must be an 8-bit grey, RGB or RGBA image of its size");

	const cv::Mat z = ImageOpenCV::view(depth);
	const cv::Mat rgb = colours ? ImageOpenCV::view(*colours) : cv::Mat();
	const bool pinhole = isPinhole(camera);
	const std::vector<cv::Point2d> rays = pinhole ? std::vector<cv::Point2d>() : distortedViewingRays(camera, width, height);
	const Eigen::Matrix3d inverseK = camera.K.inverse();
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const size_t count = static_cast<size_t>(width) * height;
	std::vector<Eigen::Vector3d> points = PointBuffers::uninitialized(count);
	std::vector<Eigen::Vector3d> pointColours = PointBuffers::uninitialized(colours ? count : 0);
	// rows on all cores: the buffers' pages are also first touched (and cleared
	// by the kernel) there
	StereoDetail::forEachRow(height, [&](int v) {
		size_t i = static_cast<size_t>(v) * static_cast<size_t>(width);
		for (int u = 0; u < width; ++u, ++i)
		{
			const double d = depthAt(z, u, v);
			if (!(std::isfinite(d) && d > 0))
				points[i] = Eigen::Vector3d::Constant(nan);
			else if (pinhole)
				points[i] = inverseK * Eigen::Vector3d(u * d, v * d, d);
			else
				points[i] = Eigen::Vector3d(rays[i].x * d, rays[i].y * d, d);
			if (colours)
				pointColours[i] = colourAt(rgb, u, v);
		}
	});
	auto cloud = std::make_unique<PointCloud>(std::move(points), std::vector<Eigen::Vector3d>(),
											  std::move(pointColours), width, height);
	cloud->setMatrixToWorld(camera.registration);
	// the points are in the camera's frame; a pinhole K projects them back
	// to their pixels, which the dense filters and projective ICP rely on
	if (pinhole)
		cloud->setCameraIntrinsics(camera.K);
	return cloud;
}

}    // namespace DepthBackProjection
}    // namespace Kestrava
