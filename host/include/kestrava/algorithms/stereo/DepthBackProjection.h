#pragma once
// From a depth image to the points it measured: every pixel (u, v) with depth
// Z becomes the point Z * r(u, v) in the camera's coordinates, r being the
// pixel's viewing ray with z = 1 (through K and the lens model; pixel centres
// at whole coordinates, as OpenCV places them). Used by stereo reconstruction
// and monocular depth estimation alike.

#include <kestrava/algorithms/camera/StereoCalibration.h>

#include <memory>

namespace Kestrava {

class Image;
class PointCloud;

namespace DepthBackProjection {

/// The dense cloud (width x height points, row by row) of `depth`, a one-
/// channel float or double image of depths along the camera's z axis, seen by
/// `camera` (whose image size must be the depth image's). Pixels whose depth
/// is not finite or not positive give a NaN point. With `colours` (8-bit,
/// 1, 3 (RGB) or 4 (RGBA) channels, the depth image's size) every point gets
/// the colour of its pixel, in [0, 1]. The points are in the camera's
/// coordinates; the cloud's matrix to world is the camera's registration.
/// Throws std::invalid_argument for images or a camera it cannot use.
std::unique_ptr<PointCloud> toPointCloud(const Image& depth, const StereoCalibration::Camera& camera,
										 const Image* colours = nullptr);

}    // namespace DepthBackProjection
}    // namespace Kestrava
