/*
 * Tests of calibration settings and data: the parameters of CameraCalibrationDataComponent with
 * their order and defaults, its change signal, and cloning, assigning and comparing. They also
 * check that copies and moves of CameraCalibrationSettings keep every field and how tracking
 * Statistics are ordered.
 */
#include <kestrava/algorithms/calibration/CameraCalibrationSettings.h>
#include <kestrava/algorithms/tracking/TrackingSequenceComparisonAlgorithm.h>
#include <kestrava/core/Properties.h>
#include <kestrava/algorithms/camera/CameraCalibrationDataComponent.h>

#include <gtest/gtest.h>

#include <limits>

using namespace Kestrava;

TEST(CameraCalibrationDataComponent, ParametersAreRegisteredInOrderWithTheirDefaults)
{
	CameraCalibrationDataComponent c;
	std::vector<std::string> names;
	for (const ParameterBase* p : c.parameters())
		names.push_back(p->name());
	// Registration order is part of the contract: configuration writes the parameters in this
	// order, eight in all.
	EXPECT_EQ(names, (std::vector<std::string>{"imageSize", "K", "distortion", "registration", "mre", "stdK",
											   "stdDistortion", "serialNumber"}));
	EXPECT_TRUE(c.registration.value().isIdentity());
	EXPECT_TRUE(c.K.defaultValue().has_value());
	EXPECT_EQ(c.id(), "CameraCalibrationDataComponent");

	Properties written;
	c.configuration(&written);
	EXPECT_EQ(written.params().size(), 8u);
}

TEST(CameraCalibrationDataComponent, SettingAValueSignalsOnlyAChange)
{
	CameraCalibrationDataComponent c;
	int changes = 0;
	c.mre.signalChanged.connect(nullptr, [&] { ++changes; });
	// mre already holds 0.0, so setting it again signals nothing.
	c.mre.setValue(0.0);
	EXPECT_EQ(changes, 0);
	c.mre.setValue(0.25);
	EXPECT_EQ(changes, 1);
	c.mre.setValue(std::numeric_limits<double>::quiet_NaN());
	c.mre.setValue(std::numeric_limits<double>::quiet_NaN());
	EXPECT_EQ(changes, 3);    // NaN always counts as a change
}

TEST(CameraCalibrationDataComponent, CloneAssignAndEquals)
{
	CameraCalibrationDataComponent c;
	c.imageSize.setValue(Eigen::Vector2i(640, 480));
	c.K.setValue((Eigen::Matrix3d() << 800, 0, 320, 0, 810, 240, 0, 0, 1).finished());
	c.serialNumber.setValue("SN-42");

	const std::unique_ptr<DataComponentBase> clone = c.clone();
	auto* copy = dynamic_cast<CameraCalibrationDataComponent*>(clone.get());
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(copy->serialNumber.value(), "SN-42");    // not visible to Python, still carried
	EXPECT_TRUE(copy->equals(c));
	// the copy's parameters belong to the copy
	for (const ParameterBase* p : copy->parameters())
		EXPECT_EQ(p->parent(), copy);
	EXPECT_EQ(copy->parameters().size(), 8u);

	CameraCalibrationDataComponent other;
	EXPECT_FALSE(other.equals(c));
	EXPECT_TRUE(other.assign(c));
	EXPECT_TRUE(other.equals(c));
	// A relative change of 1e-14 still compares equal, so equals allows for rounding in the
	// matrix.
	other.K.setValue(c.K.value() * (1 + 1e-14));
	EXPECT_TRUE(other.equals(c));
	other.serialNumber.setValue("other");
	EXPECT_FALSE(other.equals(c));
	other.assign(c);
	// A NaN mre makes the component unequal to one with a number there.
	other.mre.setValue(std::numeric_limits<double>::quiet_NaN());
	EXPECT_FALSE(other.equals(c));
}

TEST(CameraCalibrationSettings, CopyAndMoveKeepEveryField)
{
	CameraCalibrationSettings s;
	EXPECT_EQ(s.lensModel, CameraCalibrationSettings::STANDARD);
	EXPECT_TRUE(s.recalibrateWithInliers());
	EXPECT_EQ(s.maxSelection(), 50);
	EXPECT_EQ(s.minDetections(), 8);
	EXPECT_EQ(s.reprojectionErrorThreshold(), 2.0);

	s.lensModel = CameraCalibrationSettings::FISHEYE;
	s.fixRadialDistortion[2] = true;
	// A negative count is stored as given, with no clamping.
	s.setMinDetections(-4);
	s.setStereoSameFocalLength(true);
	CameraCalibrationSettings assigned;
	assigned = s;
	// Moves from a temporary copy, so s stays usable for comparison.
	CameraCalibrationSettings moved(std::move(CameraCalibrationSettings(s)));
	for (const CameraCalibrationSettings* t : {&assigned, &moved})
	{
		EXPECT_EQ(t->lensModel, CameraCalibrationSettings::FISHEYE);
		EXPECT_TRUE(t->fixRadialDistortion[2]);
		EXPECT_FALSE(t->fixRadialDistortion[0]);
		EXPECT_EQ(t->minDetections(), -4);
		EXPECT_TRUE(t->stereoSameFocalLength());
	}
}

TEST(TrackingStatistics, OrderIsStrictAndWeak)
{
	using S = TrackingSequenceComparisonAlgorithm::Statistics<Eigen::Vector2d>;
	S a, b;
	a.rmse = Eigen::Vector2d(1, 5);
	b.rmse = Eigen::Vector2d(1, 6);
	// rmse is compared first: the first components tie at 1, so 5 < 6 decides, and a is not less
	// than itself.
	EXPECT_TRUE(a < b);
	EXPECT_FALSE(b < a);
	EXPECT_FALSE(a < a);
	b.rmse = a.rmse;
	b.mean = Eigen::Vector2d(0, -1);
	EXPECT_TRUE(b < a);    // equal rmse: the mean decides
	// The difference of equal statistics is all zeros; this also fixes the field order and format
	// of toString.
	EXPECT_EQ((a - a).absVal().toString(), "mean: [0, 0], rmse: [0, 0], median: [0, 0], std: [0, 0], min: [0, 0], max: [0, 0]");
}
