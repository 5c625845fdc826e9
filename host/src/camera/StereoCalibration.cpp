/*
 * Reads and writes the calibration of single cameras and of stereo rigs held in image set
 * components. camera() rebuilds a Camera from a set's component and accepts it only when isUsable
 * and isRigid hold. rig() combines two such cameras, taking the transform between them either from
 * their registrations or from a stereo set's own component. The missing* functions give an
 * explanation for the first unmet condition they find, and the write* functions store cameras so
 * that reading them back gives the same rig.
 */
#include <kestrava/algorithms/camera/StereoCalibration.h>
#include <kestrava/algorithms/camera/CameraCalibrationDataComponent.h>
#include <kestrava/data/SharedImageSet.h>
#include <kestrava/data/StereoCalibrationDataComponent.h>

#include <Eigen/Dense>

#include <memory>
#include <string>

namespace Kestrava {
namespace StereoCalibration {

namespace {
// Inverts a rigid transform as R transposed and minus R transposed times t. This is exact only for
// a rotation block, so callers pass registrations already checked by isRigid.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d& m)
{
	Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
	inverse.topLeftCorner<3, 3>() = m.topLeftCorner<3, 3>().transpose();
	inverse.topRightCorner<3, 1>() = -inverse.topLeftCorner<3, 3>() * m.topRightCorner<3, 1>();
	return inverse;
}

/// The component of exactly type T, made (empty) when the list has none.
template <typename T>
T& componentOf(Data& data)
{
	// Looks up exactly T. Otherwise an empty T is added and the returned component is cast back to
	// T.
	if (T* existing = data.components().get<T>())
		return *existing;
	return static_cast<T&>(*data.components().add(std::make_unique<T>()));
}
}    // namespace

bool isUsable(const Camera& camera)
{
	const Eigen::Matrix3d& K = camera.K;
	// The matrix must be upper triangular with last row 0 0 1; the skew entry K(0,1) is not
	// checked.
	return K.allFinite() && camera.distortion.allFinite() && K(0, 0) > 0 && K(1, 1) > 0 && K(1, 0) == 0 &&
		   K(2, 0) == 0 && K(2, 1) == 0 && K(2, 2) == 1 && camera.imageSize.x() > 0 && camera.imageSize.y() > 0;
}

bool isRigid(const Eigen::Matrix4d& transform)
{
	if (!transform.allFinite() || transform.row(3) != Eigen::RowVector4d(0, 0, 0, 1))
		return false;
	const Eigen::Matrix3d R = transform.topLeftCorner<3, 3>();
	// Columns orthonormal to within 1e-6, and a positive determinant to exclude reflections.
	return (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() < 1e-6 && R.determinant() > 0;
}

std::optional<Camera> camera(const SharedImageSet& images)
{
	const auto* component = images.components().get<CameraCalibrationDataComponent>();
	if (!component)
		return std::nullopt;
	Camera c;
	c.K = component->K.value();
	c.distortion = component->distortion.value();
	c.imageSize = component->imageSize.value();
	c.registration = component->registration.value();
	c.fisheye = component->fisheye;
	// A zero stored size falls back to the first image's size, when one is present.
	if (c.imageSize == Eigen::Vector2i::Zero())
		if (const SharedImage* first = images.get(0); first && first->img())
			c.imageSize = Eigen::Vector2i(first->img()->width(), first->img()->height());
	if (!isUsable(c) || !isRigid(c.registration))
		return std::nullopt;
	return c;
}

std::optional<Rig> rig(const SharedImageSet& left, const SharedImageSet& right)
{
	auto l = camera(left), r = camera(right);
	if (!l || !r)
		return std::nullopt;
	// The rig transform is the inverse of the right registration composed with the left
	// registration.
	return Rig{*l, *r, rigidInverse(r->registration) * l->registration};
}

std::optional<Rig> rig(const StereoSharedImageSet& stereo)
{
	const auto* component = stereo.components().get<StereoCalibrationDataComponent>();
	if (!component || !isRigid(component->leftToRightRegistration.value()))
		return std::nullopt;
	auto l = camera(*stereo.leftImageSet()), r = camera(*stereo.rightImageSet());
	if (!l || !r)
		return std::nullopt;
	Rig result{*l, *r, component->leftToRightRegistration.value()};
	// the sets' own registrations are not part of a stereo set's geometry
	result.right.registration = result.left.registration * rigidInverse(result.leftToRight);
	return result;
}

std::string missingCamera(const SharedImageSet* images, const std::string& which)
{
	// An empty string means nothing is missing, or no set was given.
	if (!images || camera(*images))
		return "";
	if (!images->components().get<CameraCalibrationDataComponent>())
		return which + " has no camera calibration (its components hold no CameraCalibrationDataComponent); "
					   "calibrate_camera gives an image set one";
	return "the camera calibration of " + which +
		   " is not usable: it needs an intrinsic matrix with positive focal lengths and a last row 0 0 1, finite "
		   "distortion and a rigid registration; calibrate_camera gives an image set one";
}

std::string missingRig(const SharedImageSet* left, const SharedImageSet* right)
{
	if (!left || !right || rig(*left, *right))
		return "";
	// Only the first camera found lacking is described.
	std::string missing = missingCamera(left, "the left image set");
	if (missing.empty())
		missing = missingCamera(right, "the right image set");
	// the rig of two sets is the registration between their cameras
	return missing + "; register_camera then writes the registration between the two cameras into both sets";
}

std::string missingRig(const StereoSharedImageSet* stereo)
{
	if (!stereo || rig(*stereo))
		return "";
	const auto* component = stereo->components().get<StereoCalibrationDataComponent>();
	const std::string how =
		"a StereoSharedImageSet takes the transform between its cameras from its own stereo_calibration component, "
		"not from the registrations of the image sets it was made of: add a StereoCalibrationDataComponent with "
		"left_to_right_registration to its components, or run register_camera on the stereo image set, which "
		"writes it";
	if (!component)
		return "the stereo image set has no stereo calibration; " + how;
	// An all-zero matrix is reported separately from a non-rigid one.
	if (!isRigid(component->leftToRightRegistration.value()))
		return std::string("the stereo calibration of the stereo image set holds ") +
			   (component->leftToRightRegistration.value().isZero() ? "no transform (all zeros)"
																	 : "no rigid transform") +
			   "; " + how;
	std::string missing = missingCamera(stereo->leftImageSet().get(), "the left image set of the stereo image set");
	if (missing.empty())
		missing = missingCamera(stereo->rightImageSet().get(), "the right image set of the stereo image set");
	return missing;
}

void writeCamera(SharedImageSet& images, const Camera& camera)
{
	auto& component = componentOf<CameraCalibrationDataComponent>(images);
	component.K = camera.K;
	component.distortion = camera.distortion;
	component.imageSize = camera.imageSize;
	component.registration = camera.registration;
	component.fisheye = camera.fisheye;
}

void writeRig(SharedImageSet& left, SharedImageSet& right, const Rig& rig)
{
	Camera r = rig.right;
	// Derived so that rig(left, right) reads back the same transform. With l the left registration
	// and T the rig transform, the inverse of (l times the inverse of T), times l, equals T.
	r.registration = rig.left.registration * rigidInverse(rig.leftToRight);
	writeCamera(left, rig.left);
	writeCamera(right, r);
}

void writeRig(StereoSharedImageSet& stereo, const Rig& rig)
{
	writeRig(*stereo.leftImageSet(), *stereo.rightImageSet(), rig);
	// The component is created when absent; the sets' registrations are written first by the call
	// above.
	componentOf<StereoCalibrationDataComponent>(stereo).leftToRightRegistration = rig.leftToRight;
}

}    // namespace StereoCalibration
}    // namespace Kestrava
