#pragma once
// The pixel maps that undistort (and, for stereo rectification, rotate) the
// images of a camera, as cv::remap takes them. Making them costs about as much
// as remapping a few images, and a stream of images from one camera (or
// rig) needs the same maps every time: the last few are kept and handed out
// again. Host sources only.

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <memory>

namespace Kestrava {
namespace UndistortionMaps {

/// Float maps (CV_32FC1): pixel (u, v) of the corrected image shows pixel
/// (x(v, u), y(v, u)) of the camera's image.
struct Maps
{
	cv::Mat x, y;
};

/// The maps of cv::initUndistortRectifyMap (or its fisheye twin, which reads
/// the first four distortion coefficients) for a camera with intrinsics `K`
/// and `distortion`, corrected view rotated by `R` and projected by `P`,
/// images of `size`. The same arguments, bit for bit, give the maps made for
/// an earlier request (the last few are kept, within a bounded amount of
/// memory); any other argument gives new maps. Safe to call from several
/// threads; the maps handed out are never changed.
std::shared_ptr<const Maps> get(const Eigen::Matrix3d& K, const Eigen::Matrix<double, 5, 1>& distortion, bool fisheye,
								const Eigen::Matrix3d& R, const Eigen::Matrix<double, 3, 4>& P, const cv::Size& size);

/// How many maps are kept now (for tests).
int keptCount();

}    // namespace UndistortionMaps
}    // namespace Kestrava
