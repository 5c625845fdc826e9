/*
 * Checks hand-eye calibration and tracking-sequence comparison before any data: which inputs each
 * accepts, their defaults and configuration keys, and that empty or null sequences end in the
 * InvalidInput status rather than a result or a throw.
 */
#include <kestrava/algorithms/tracking/HandEyeCalibrationAlgorithm.h>
#include <kestrava/algorithms/tracking/TrackingSequenceComparisonAlgorithm.h>
#include <kestrava/data/PointCloud.h>

#include <gtest/gtest.h>

#include <memory>

using namespace Kestrava;

TEST(HandEyeCalibration, CompatibleWithTwoTrackingSequencesOnly)
{
	TrackingSequence a(""), b("");
	PointCloud cloud;
	// Hand-eye accepts exactly two sequences. A null entry, a single sequence or a point cloud in
	// the pair are refused, and the comparison refuses a null first sequence.
	EXPECT_TRUE(HandEyeCalibrationAlgorithm::createCompatible(DataList{&a, &b}, nullptr));
	EXPECT_FALSE(HandEyeCalibrationAlgorithm::createCompatible(DataList{&a, nullptr}, nullptr));
	EXPECT_FALSE(HandEyeCalibrationAlgorithm::createCompatible(DataList{&a}, nullptr));
	EXPECT_FALSE(HandEyeCalibrationAlgorithm::createCompatible(DataList{&a, &cloud}, nullptr));
	EXPECT_FALSE(TrackingSequenceComparisonAlgorithm::createCompatible(DataList{nullptr, &b}, nullptr));
	EXPECT_TRUE(TrackingSequenceComparisonAlgorithm::createCompatible(DataList{&a, &b}, nullptr));
}

TEST(HandEyeCalibration, EmptyPlaceholdersBuildAndFailWithAStatus)
{
	TrackingSequence placeholder("");
	// One placeholder is passed as both streams. The stream kinds start at HAND_TO_BASE and
	// CALIB_TO_CAM.
	HandEyeCalibrationAlgorithm algorithm(placeholder, placeholder);
	EXPECT_EQ(algorithm.p_streamInfo1.value(), HandEyeCalibrationAlgorithm::HAND_TO_BASE);
	EXPECT_EQ(algorithm.p_streamInfo2.value(), HandEyeCalibrationAlgorithm::CALIB_TO_CAM);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(algorithm.takeOutput().empty());
	// After the failed compute, movingToHand is still the identity.
	EXPECT_EQ(algorithm.movingToHand(), Eigen::Matrix4d::Identity());
}

TEST(HandEyeCalibration, OutOfRangeEnumerationsAreRefused)
{
	TrackingSequence placeholder("");
	HandEyeCalibrationAlgorithm algorithm(placeholder, placeholder);
	// setValue accepts 7, a value outside the enumeration, but inputError then names the method.
	algorithm.p_method.setValue(static_cast<HandEyeCalibrationAlgorithm::CalibrationMethod>(7));
	EXPECT_NE(algorithm.inputError().find("method"), std::string::npos);
}

TEST(TrackingSequenceComparison, KeysAndDefaultsInTheConfiguration)
{
	TrackingSequence placeholder("");
	TrackingSequenceComparisonAlgorithm algorithm(&placeholder, &placeholder);
	Properties tree;
	algorithm.configuration(&tree);
	int maxDistance = 0;
	// The key is checked exactly as written, "Ate" in it included.
	EXPECT_TRUE(tree.param<int>("timestampFilteringAteMaxDistance", maxDistance));
	EXPECT_EQ(maxDistance, 20);
	for (const char* key : {"useAutoAlignment", "useInterpolation", "useTimestampFilteringAte", "useTimestampFilteringRpe"})
	{
		bool value = false;
		EXPECT_TRUE(tree.param<bool>(key, value)) << key;
		EXPECT_TRUE(value) << key;
	}
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
}

TEST(TrackingSequenceComparison, NullSequencesAreAStatus)
{
	TrackingSequence a("");
	// One sample in the first sequence is not enough when the second is null.
	a.add(0.0, Eigen::Matrix4d::Identity());
	TrackingSequenceComparisonAlgorithm algorithm(&a, nullptr);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
}
