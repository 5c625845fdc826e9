/*
 * Reads and writes camera and stereo rig calibrations stored as data components. camera builds a
 * Camera from a set's CameraCalibrationDataComponent and accepts it only when the intrinsics are
 * usable and the registration is rigid. rig pairs two such cameras, taking the left-to-right
 * transform either from their two registrations or from a stereo set's own component. The writers
 * do the reverse, deriving the right camera's registration from the left one and the left-to-right
 * transform, so the per-set and stereo forms agree.
 */
#include <kestrava/algorithms/stereo/StereoCalibration.h>
#include <kestrava/data/CameraCalibrationDataComponent.h>
#include <kestrava/data/SharedImageSet.h>
#include <kestrava/data/StereoCalibrationDataComponent.h>

#include <Eigen/Dense>

#include <memory>

namespace Kestrava {
namespace StereoCalibration {

namespace {
// Inverts a rotation plus translation without a general inverse, as R^T and -R^T t; the result is
// correct only for rigid input.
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
	if (T* existing = data.components().get<T>())
		return *existing;
	return static_cast<T&>(*data.components().add(std::make_unique<T>()));
}
}    // namespace

bool isUsable(const Camera& camera)
{
	const Eigen::Matrix3d& K = camera.K;
	// K must be upper triangular with positive focal lengths and K(2,2) = 1. The skew K(0,1) may
	// be any finite value.
	return K.allFinite() && camera.distortion.allFinite() && K(0, 0) > 0 && K(1, 1) > 0 && K(1, 0) == 0 &&
		   K(2, 0) == 0 && K(2, 1) == 0 && K(2, 2) == 1 && camera.imageSize.x() > 0 && camera.imageSize.y() > 0;
}

bool isRigid(const Eigen::Matrix4d& transform)
{
	if (!transform.allFinite() || transform.row(3) != Eigen::RowVector4d(0, 0, 0, 1))
		return false;
	const Eigen::Matrix3d R = transform.topLeftCorner<3, 3>();
	// R^T R must lie within 1e-6 of the identity in every entry, and a positive determinant rules
	// out reflections.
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
	// An unset image size of (0, 0) is taken from the set's first image, when it has one.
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
	// Left to right is the inverse of the right registration composed after the left registration.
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
	// The right registration is stored as the left registration times the inverse of leftToRight,
	// the same form rig(stereo) derives.
	r.registration = rig.left.registration * rigidInverse(rig.leftToRight);
	writeCamera(left, rig.left);
	writeCamera(right, r);
}

void writeRig(StereoSharedImageSet& stereo, const Rig& rig)
{
	writeRig(*stereo.leftImageSet(), *stereo.rightImageSet(), rig);
	// The component is made if the stereo set has none, so a later rig(stereo) finds the
	// transform.
	componentOf<StereoCalibrationDataComponent>(stereo).leftToRightRegistration = rig.leftToRight;
}

}    // namespace StereoCalibration
}    // namespace Kestrava
