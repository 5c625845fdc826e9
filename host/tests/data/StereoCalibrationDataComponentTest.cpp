/*
 * Exercises the stereo calibration component, whose single parameter holds the left-to-right
 * registration as a 4x4 matrix. The tests cover its defaults, its equality within a tolerance,
 * assign, clone and the round trip through Properties. someTransform gives a non-zero matrix, with
 * a translation and a small off-diagonal term, that the tests compare against.
 */
#include <kestrava/data/StereoCalibrationDataComponent.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace Kestrava;

namespace {
Eigen::Matrix4d someTransform()
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = -63.5;
	m(1, 3) = 0.25;
	m(0, 1) = 0.01;
	return m;
}
}    // namespace

TEST(StereoCalibrationDataComponent, StartsWithAZeroTransformAndZeroDefault)
{
	StereoCalibrationDataComponent c;
	EXPECT_EQ(c.id(), "StereoCalibrationDataComponent");
	EXPECT_EQ(c.leftToRightRegistration.name(), "leftToRightRegistration");
	// isZero(0.0) demands that every entry be exactly zero, so both the value and the default
	// start as the zero matrix.
	EXPECT_TRUE(c.leftToRightRegistration.value().isZero(0.0));
	ASSERT_TRUE(c.leftToRightRegistration.defaultValue().has_value());
	EXPECT_TRUE(c.leftToRightRegistration.defaultValue()->isZero(0.0));
	ASSERT_EQ(c.parameters().size(), 1u);
}

TEST(StereoCalibrationDataComponent, EqualityIsRelativeToTwelveDigits)
{
	StereoCalibrationDataComponent a, b;
	EXPECT_TRUE(a.equals(b));    // zero equals zero

	a.leftToRightRegistration = someTransform();
	EXPECT_FALSE(a.equals(b));    // a zero transform equals only a zero transform
	EXPECT_FALSE(b.equals(a));

	// Scaling every entry by 1 + 1e-14 stays within twelve significant digits and counts as equal.
	// Scaling by 1 + 1e-9, two lines below, does not.
	b.leftToRightRegistration = Eigen::Matrix4d(someTransform() * (1.0 + 1e-14));
	EXPECT_TRUE(a.equals(b));
	b.leftToRightRegistration = Eigen::Matrix4d(someTransform() * (1.0 + 1e-9));
	EXPECT_FALSE(a.equals(b));

	// A NaN entry makes the comparison fail even against the same object, because NaN compares
	// unequal to itself.
	Eigen::Matrix4d withNaN = someTransform();
	withNaN(2, 2) = std::numeric_limits<double>::quiet_NaN();
	b.leftToRightRegistration = withNaN;
	EXPECT_FALSE(a.equals(b));
	EXPECT_FALSE(b.equals(b));
}

TEST(StereoCalibrationDataComponent, AssignCopiesTheTransformAndAlwaysAnnounces)
{
	StereoCalibrationDataComponent target, source;
	source.leftToRightRegistration = someTransform();
	int changes = 0;
	// Counts every change announcement from the target's parameter.
	target.leftToRightRegistration.signalChanged.connect(nullptr, [&] { ++changes; });

	EXPECT_TRUE(target.assign(source));
	EXPECT_EQ(target.leftToRightRegistration.value(), someTransform());
	EXPECT_EQ(changes, 1);
	EXPECT_TRUE(target.assign(source));    // equal values: the assignment is announced anyway
	EXPECT_EQ(changes, 2);
	EXPECT_TRUE(target.assign(target));    // self: nothing to do, nothing announced
	EXPECT_EQ(changes, 2);
}

TEST(StereoCalibrationDataComponent, CloneOutlivesItsSource)
{
	std::unique_ptr<DataComponentBase> copy;
	{
		StereoCalibrationDataComponent source;
		source.leftToRightRegistration = someTransform();
		// The clone is taken inside the scope, so the source is destroyed before the copy is used.
		// The copy's parameter must name the copy as its parent, not the destroyed source.
		copy = source.clone();
	}
	auto* typed = dynamic_cast<StereoCalibrationDataComponent*>(copy.get());
	ASSERT_NE(typed, nullptr);
	EXPECT_EQ(typed->leftToRightRegistration.value(), someTransform());
	EXPECT_TRUE(typed->leftToRightRegistration.defaultValue()->isZero(0.0));
	EXPECT_EQ(typed->leftToRightRegistration.parent(), typed);

	// its configuration round-trips through its own parameter
	Properties p;
	typed->configuration(&p);
	StereoCalibrationDataComponent other;
	other.configure(&p);
	EXPECT_TRUE(other.equals(*typed));
}
