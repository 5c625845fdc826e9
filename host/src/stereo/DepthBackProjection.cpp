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
#include <optional>
#include <stdexcept>
#include <vector>

namespace Kestrava {
namespace DepthBackProjection {

namespace {

bool isPinhole(const StereoCalibration::Camera& camera)
{
	return !camera.fisheye && camera.distortion.isZero(0.0);
}

/// The viewing rays (x, y) with z = 1 of a camera with lens distortion (a
/// pinhole camera's rays are K^-1 (u, v, 1)), a row of pixels at a time: the
/// rows are made where they are used, so the whole image's rays are never
/// held at once.
class DistortedViewingRays
{
public:
	explicit DistortedViewingRays(const StereoCalibration::Camera& camera)
		: m_fisheye(camera.fisheye)
	{
		cv::eigen2cv(camera.K, m_K);
		if (m_fisheye)
			cv::eigen2cv(Eigen::Vector4d(camera.distortion.head<4>()), m_distortion);
		else
			cv::eigen2cv(camera.distortion, m_distortion);
	}

	/// The rays of the `width` pixels of row `v`, left to right.
	std::vector<cv::Point2d> ofRow(int v, int width) const
	{
		std::vector<cv::Point2d> pixels;
		pixels.reserve(static_cast<size_t>(width));
		for (int u = 0; u < width; ++u)
			pixels.emplace_back(u, v);
		std::vector<cv::Point2d> rays;
		if (m_fisheye)
			cv::fisheye::undistortPoints(pixels, rays, m_K, m_distortion);
		else
		{
			const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-12);
			cv::undistortPoints(pixels, rays, m_K, m_distortion, cv::noArray(), cv::noArray(), criteria);
		}
		return rays;
	}

private:
	bool m_fisheye;
	cv::Mat m_K, m_distortion;
};

/// The points of the `width` pixels of row `v` with depths `z`, along the
/// row's `rays` for a camera with lens distortion, else through K^-1; NaN
/// where the depth is not finite or not positive.
template <typename Depth>
void backProjectRow(const Depth* z, int v, int width, const Eigen::Matrix3d& inverseK,
					const std::vector<cv::Point2d>& rays, Eigen::Vector3d* points)
{
	const Eigen::Vector3d none = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
	for (int u = 0; u < width; ++u)
	{
		const double d = z[u];
		if (!(std::isfinite(d) && d > 0))
			points[u] = none;
		else if (rays.empty())
			points[u] = inverseK * Eigen::Vector3d(u * d, v * d, d);
		else
			points[u] = Eigen::Vector3d(rays[u].x * d, rays[u].y * d, d);
	}
}

/// The colours in [0, 1] of the `width` pixels of an 8-bit row with
/// `channels` channels (grey, RGB or RGBA), through a table: the same values
/// as dividing by 255, for a fraction of the time.
void colourRow(const uchar* pixels, int channels, int width, Eigen::Vector3d* colours)
{
	static const std::vector<double> unit = [] {
		std::vector<double> values(256);
		for (int i = 0; i < 256; ++i)
			values[i] = i / 255.0;
		return values;
	}();
	for (int u = 0; u < width; ++u, pixels += channels)
		colours[u] = channels == 1 ? Eigen::Vector3d::Constant(unit[pixels[0]])
								   : Eigen::Vector3d(unit[pixels[0]], unit[pixels[1]], unit[pixels[2]]);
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
	const std::optional<DistortedViewingRays> lens =
		pinhole ? std::nullopt : std::make_optional<DistortedViewingRays>(camera);
	const Eigen::Matrix3d inverseK = camera.K.inverse();
	const size_t count = static_cast<size_t>(width) * height;
	PointBuffers::checkCount(count, "points");    // before the buffers are taken
	std::vector<Eigen::Vector3d> points = PointBuffers::uninitialized(count);
	std::vector<Eigen::Vector3d> pointColours = PointBuffers::uninitialized(colours ? count : 0);
	// rows on all cores: the buffers' pages are also first touched (and cleared
	// by the kernel) there
	StereoDetail::forEachRow(height, [&](int v) {
		const size_t first = static_cast<size_t>(v) * static_cast<size_t>(width);
		const std::vector<cv::Point2d> rays = lens ? lens->ofRow(v, width) : std::vector<cv::Point2d>();
		if (z.depth() == CV_32F)
			backProjectRow(z.ptr<float>(v), v, width, inverseK, rays, &points[first]);
		else
			backProjectRow(z.ptr<double>(v), v, width, inverseK, rays, &points[first]);
		if (colours)
			colourRow(rgb.ptr<uchar>(v), rgb.channels(), width, &pointColours[first]);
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
