// Where the stereo geometry is read from and written to.

#include "StereoRig.h"

#include <gtest/gtest.h>

using namespace Kestrava;
using namespace Kestrava::StereoTest;

namespace {
// Compares element by element with an absolute tolerance of 1e-9, and prints both matrices on
// failure.
void expectNear(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
{
	EXPECT_LT((a - b).cwiseAbs().maxCoeff(), 1e-9) << a << "\n---\n" << b;
}
}    // namespace

TEST(StereoCalibrationContract, TwoSetsGiveTheRightCameraInTheLeftCamerasCoordinates)
{
	const StereoCalibration::Rig rig = makeRig(Lens::Standard);
	auto left = calibratedSet(rig.left), right = calibratedSet(rig.right);
	// makeRig sets right.registration = left.registration * rightPose and leftToRight =
	// inverse(rightPose). Reading leftToRight from the two registrations should therefore give
	// inverse(right registration) * left registration, which is the stored value.
	const auto read = StereoCalibration::rig(*left, *right);
	ASSERT_TRUE(read);
	expectNear(read->leftToRight, rig.leftToRight);

	// a world point seen by both cameras maps from one camera frame to the other
	const Eigen::Vector3d world(40, -20, 900);
	const Eigen::Vector3d inLeft = inCamera(rig.left, world), inRight = inCamera(rig.right, world);
	// inCamera applies the inverse registration, so this checks that leftToRight maps left-camera
	// coordinates to right-camera coordinates.
	EXPECT_LT(((read->leftToRight * inLeft.homogeneous()).head<3>() - inRight).norm(), 1e-9);
}

TEST(StereoCalibrationContract, StereoSetsUseTheirComponentAndIgnoreTheSetsRegistrations)
{
	StereoCalibration::Rig rig = makeRig(Lens::Standard);
	StereoCalibration::Camera right = rig.right;
	right.registration = Eigen::Matrix4d::Identity();    // not part of a stereo set's geometry
	// If the identity registration were used, it would give a different leftToRight. The test
	// expects a stereo set to take its transform only from its stereo component.
	StereoSharedImageSet stereo(calibratedSet(rig.left), calibratedSet(right));
	EXPECT_FALSE(StereoCalibration::rig(stereo)) << "no stereo component";

	stereo.components().add(std::make_unique<StereoCalibrationDataComponent>());
	EXPECT_FALSE(StereoCalibration::rig(stereo)) << "the zero transform means: not calibrated";

	// Once the component holds the transform, the expected right registration is left registration
	// * inverse(leftToRight). That is makeRig's value, not the identity stored on the set.
	stereo.components().get<StereoCalibrationDataComponent>()->leftToRightRegistration = rig.leftToRight;
	const auto read = StereoCalibration::rig(stereo);
	ASSERT_TRUE(read);
	expectNear(read->leftToRight, rig.leftToRight);
	expectNear(read->right.registration, rig.right.registration);
}

TEST(StereoCalibrationContract, WrittenRigsReadBackInBothForms)
{
	const StereoCalibration::Rig rig = makeRig(Lens::Standard);
	// Both sets start with no components, so writeRig has to create the camera calibration
	// components on its own.
	auto left = calibratedSet(StereoCalibration::Camera{}), right = calibratedSet(StereoCalibration::Camera{});
	left->components().clear();
	right->components().clear();
	StereoCalibration::writeRig(*left, *right, rig);
	auto twoSets = StereoCalibration::rig(*left, *right);
	ASSERT_TRUE(twoSets);
	expectNear(twoSets->leftToRight, rig.leftToRight);
	// The left camera's registration is written as it is given.
	expectNear(left->components().get<CameraCalibrationDataComponent>()->registration.value(), rig.left.registration);

	StereoSharedImageSet stereo(calibratedSet(rig.left), calibratedSet(rig.right));
	StereoCalibration::writeRig(stereo, rig);
	auto fromStereo = StereoCalibration::rig(stereo);
	ASSERT_TRUE(fromStereo);
	expectNear(fromStereo->leftToRight, rig.leftToRight);
	// both forms agree: the sets of a written stereo set also form the rig
	auto fromItsSets = StereoCalibration::rig(*stereo.leftImageSet(), *stereo.rightImageSet());
	ASSERT_TRUE(fromItsSets);
	expectNear(fromItsSets->leftToRight, rig.leftToRight);

	// registering from scratch: left = I, right = inv(T)
	StereoCalibration::Rig fromScratch = rig;
	fromScratch.left.registration = Eigen::Matrix4d::Identity();
	// This writes over the same sets a second time, so it replaces the registrations from the
	// first writeRig.
	StereoCalibration::writeRig(*left, *right, fromScratch);
	expectNear(right->components().get<CameraCalibrationDataComponent>()->registration.value(), rig.leftToRight.inverse());
}

TEST(StereoCalibrationContract, UnusableCalibrationsAreNotRead)
{
	const StereoCalibration::Rig rig = makeRig(Lens::Standard);
	auto good = calibratedSet(rig.left);
	// This is the valid reference camera that each change below spoils in one way.
	EXPECT_TRUE(StereoCalibration::camera(*good));

	SharedImageSet none;
	none.add(image(PixelType::UByte, 320, 240, 1));
	// A set with images but no calibration component gives no camera.
	EXPECT_FALSE(StereoCalibration::camera(none));

	// Each change is made to a copy of the valid left camera, so each expectation tests one bad
	// field.
	auto withK = [&](auto change) {
		StereoCalibration::Camera c = rig.left;
		change(c);
		return StereoCalibration::camera(*calibratedSet(c)).has_value();
	};
	EXPECT_FALSE(withK([](auto& c) { c.K.setZero(); }));
	EXPECT_FALSE(withK([](auto& c) { c.K(0, 0) = std::nan(""); }));
	// A K whose bottom-right entry is not 1 is refused.
	EXPECT_FALSE(withK([](auto& c) { c.K(2, 2) = 2; }));
	EXPECT_FALSE(withK([](auto& c) { c.distortion[1] = INFINITY; }));
	EXPECT_FALSE(withK([](auto& c) { c.registration(0, 0) = 2; }));    // not a rotation
	// A registration whose bottom row is not (0, 0, 0, 1) is refused.
	EXPECT_FALSE(withK([](auto& c) { c.registration(3, 0) = 1; }));

	// an unset image size is the size of the images
	StereoCalibration::Camera unsized = rig.left;
	unsized.imageSize.setZero();
	// calibratedSet falls back to 320 x 240 images when the camera has no size, so the expected
	// size comes from the images.
	const auto read = StereoCalibration::camera(*calibratedSet(unsized));
	ASSERT_TRUE(read);
	EXPECT_EQ(read->imageSize, Eigen::Vector2i(320, 240));
}
