#pragma once
// Where the geometry of a stereo rig lives, for every stereo algorithm
// (rectification, reconstruction, camera registration). Read and write it
// only through these functions.
//
// Each camera: the CameraCalibrationDataComponent of its image set holds
//   K             the intrinsic matrix [fx s cx; 0 fy cy; 0 0 1],
//   distortion    k1, k2, p1, p2, k3; with the component's fisheye flag,
//                 the fisheye model's k1..k4 in the first four entries,
//   imageSize     [width, height]; [0, 0] means "the size of the images",
//   registration  the camera's pose: camera -> world, X_world = reg * X_cam.
//
// The rig: the transform from left to right camera coordinates, T with
// X_right = R * X_left + t, exactly as cv::stereoCalibrate returns R and T.
//   - Two image sets (left, right): T = inv(reg_right) * reg_left.
//   - A StereoSharedImageSet: T is its StereoCalibrationDataComponent's
//     leftToRightRegistration (all zeros = not calibrated); K, distortion and
//     image size come from the camera components of its left and right sets,
//     whose registrations are not read.
// Writers keep both forms consistent: the left camera keeps its
// registration, the right one gets reg_left * inv(T), and a stereo set's
// component gets T. Registering a rig from scratch (left camera at the world
// origin) therefore gives left = I and right = inv(T).

#include <Eigen/Core>

#include <optional>
#include <string>

namespace Kestrava {

class SharedImageSet;
class StereoSharedImageSet;

namespace StereoCalibration {

/// One calibrated camera.
struct Camera
{
	Eigen::Matrix3d K = Eigen::Matrix3d::Zero();
	Eigen::Matrix<double, 5, 1> distortion = Eigen::Matrix<double, 5, 1>::Zero();
	/// Width and height in pixels; never [0, 0] once read from a set.
	Eigen::Vector2i imageSize = Eigen::Vector2i::Zero();
	/// Camera -> world.
	Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
	/// The distortion follows the fisheye model.
	bool fisheye = false;
};

/// A calibrated stereo rig.
struct Rig
{
	Camera left, right;
	/// Left camera -> right camera coordinates (x2 = R x1 + t).
	Eigen::Matrix4d leftToRight = Eigen::Matrix4d::Identity();
};

/// True for a finite intrinsic matrix with positive focal lengths, a last
/// row [0 0 1] and finite distortion.
bool isUsable(const Camera& camera);
/// True for a finite transform [R t; 0 0 0 1] whose R is a rotation (to 1e-6).
bool isRigid(const Eigen::Matrix4d& transform);

/// The camera of an image set, or nothing when the set has no usable
/// calibration (no component, unusable K, a registration that is not rigid).
/// An image size of [0, 0] is replaced by the size of the set's first image.
std::optional<Camera> camera(const SharedImageSet& images);

/// The rig of two image sets (T = inv(reg_right) * reg_left), or nothing
/// when either camera is missing.
std::optional<Rig> rig(const SharedImageSet& left, const SharedImageSet& right);
/// The rig of a stereo set (T from its stereo component), or nothing when a
/// camera is missing or the set carries no rigid, non-zero transform.
std::optional<Rig> rig(const StereoSharedImageSet& stereo);

/// Why camera() gives nothing for `images`, named `which` ("the left image
/// set"), with how to get a calibration; "" when it gives a camera or there
/// is no set.
std::string missingCamera(const SharedImageSet* images, const std::string& which);
/// Why rig() gives nothing for two image sets or a stereo set, with how to
/// get what is missing; "" when it gives a rig or a set is missing.
std::string missingRig(const SharedImageSet* left, const SharedImageSet* right);
std::string missingRig(const StereoSharedImageSet* stereo);

/// Stores `camera` in the set's camera component (made when missing),
/// leaving its other values (errors, serial number) as they are.
void writeCamera(SharedImageSet& images, const Camera& camera);
/// Stores the rig in two image sets: the left camera as it is, the right one
/// with registration = reg_left * inv(T).
void writeRig(SharedImageSet& left, SharedImageSet& right, const Rig& rig);
/// Stores the rig in a stereo set: both cameras as writeRig does, and T in
/// the set's stereo component (made when missing).
void writeRig(StereoSharedImageSet& stereo, const Rig& rig);

}    // namespace StereoCalibration
}    // namespace Kestrava
