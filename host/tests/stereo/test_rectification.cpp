// Rectification: the pixel maps against projections written out by hand,
// the alignment of rows, zero-disparity depth, and the algorithm around it.

#include "StereoRig.h"

#include <kestrava/algorithms/stereo/StereoRectification.h>
#include <kestrava/algorithms/stereo/StereoRectificationAlgorithm.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

using namespace Kestrava;
using namespace Kestrava::StereoTest;

namespace {
/// A float image whose pixels hold (x, y, 1): after rectification each
/// pixel holds the input pixel it was taken from, and a third channel below
/// 1 where that lies (partly) outside the input.
std::shared_ptr<SharedImage> coordinateImage(int width, int height)
{
	auto shared = image(PixelType::Float, width, height, 3);
	auto* pixels = static_cast<float*>(shared->img()->data());
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			// The three channels are interleaved, so pixel (x, y) starts at float index 3 * (y *
			// width + x).
			float* p = pixels + 3 * (y * width + x);
			p[0] = static_cast<float>(x);
			p[1] = static_cast<float>(y);
			p[2] = 1.0f;
		}
	return shared;
}

/// Points spread over the common view at a few depths, in the rectified
/// left camera's coordinates.
std::vector<Eigen::Vector3d> pointsInView()
{
	std::vector<Eigen::Vector3d> points;
	// Three depths times five x and five y offsets give 75 points. The step 0.125 is exact in
	// binary, so each loop reaches 0.25.
	for (double depth : {400.0, 900.0, 2500.0})
		for (double x = -0.25; x <= 0.25; x += 0.125)
			for (double y = -0.25; y <= 0.25; y += 0.125)
				points.emplace_back(x * depth, y * depth, depth);
	return points;
}

Eigen::Vector2d projectRectified(const StereoRectification& r, StereoRectification::Side side, const Eigen::Vector3d& p)
{
	// The 3 by 4 projection of each side maps the point with a 1 appended. Dividing by the third
	// coordinate gives the pixel.
	const Eigen::Vector3d pixel = r.projection(side) * p.homogeneous();
	return pixel.head<2>() / pixel.z();
}
}    // namespace

class RectificationMaps : public ::testing::TestWithParam<Lens>
{
};

TEST_P(RectificationMaps, TakeEachPixelFromWhereTheCameraSawItsRayAndAlignRows)
{
	const Lens lens = GetParam();
	const StereoCalibration::Rig rig = makeRig(lens);
	StereoRectification r;
	// alpha 0.5 with a zero-disparity depth of 0.
	r.compute(rig, 0.5, 0.0);
	ASSERT_TRUE(r.isComputed());

	const auto coordinates = coordinateImage(320, 240);
	int checked = 0;
	for (auto side : {StereoRectification::Left, StereoRectification::Right})
	{
		const auto rectified = r.remap(*coordinates, side);
		const auto* source = static_cast<const float*>(rectified->img()->data());
		const StereoCalibration::Camera& camera = side == StereoRectification::Left ? rig.left : rig.right;
		// The first three columns of the rectified projection act as that side's new camera
		// matrix.
		const Eigen::Matrix3d newK = r.projection(side).leftCols<3>();
		for (int y = 0; y < 240; y += 8)
			for (int x = 0; x < 320; x += 8)
			{
				const float* p = source + 3 * (y * 320 + x);
				if (p[2] < 1.0f)
					continue;    // from outside the input
				const Eigen::Vector2d taken(p[0], p[1]);
				// The rectified pixel becomes a ray through the inverse of the new matrix. The
				// transposed rectifying rotation turns that ray back into the original camera's
				// frame, where projecting it must reach the pixel that remap read.
				const Eigen::Vector3d ray = r.rotation(side).transpose() * newK.inverse() * Eigen::Vector3d(x, y, 1);
				// remap interpolates at 1/32 pixel steps: up to 0.022 pixels off
				EXPECT_LT((project(camera, lens, ray) - taken).norm(), 0.025) << "pixel " << x << ", " << y;
				++checked;
			}
	}
	// Each side samples 30 rows by 40 columns, 2400 pixels in all. At most 400 of them may come
	// from outside the input.
	EXPECT_GT(checked, 2000);

	for (const Eigen::Vector3d& p : pointsInView())
	{
		const Eigen::Vector2d left = projectRectified(r, StereoRectification::Left, p);
		const Eigen::Vector2d right = projectRectified(r, StereoRectification::Right, p);
		// A point must land on the same row in both rectified views.
		EXPECT_NEAR(left.y(), right.y(), 1e-6);
		EXPECT_GT(left.x() - right.x(), 0) << "the disparity of a rig with the right camera on the right is positive";
	}
}

TEST_P(RectificationMaps, ZeroDisparityDepthMovesTheRightPrincipalPointAndKeepsQConsistent)
{
	const Lens lens = GetParam();
	const double depth = 900;
	StereoRectification r;
	// With depth 900, points at that depth should project to the same column on both sides.
	r.compute(makeRig(lens), 1.0, depth);
	const Eigen::Matrix4d Q = r.disparityToDepth();
	for (const Eigen::Vector3d& p : pointsInView())
	{
		const Eigen::Vector2d left = projectRectified(r, StereoRectification::Left, p);
		const Eigen::Vector2d right = projectRectified(r, StereoRectification::Right, p);
		// The depths in pointsInView are exact, so comparing with == picks out the 900 layer.
		if (p.z() == depth)
		{
			EXPECT_NEAR(left.x() - right.x(), 0, 1e-6);
		}
		// Q maps (x, y, disparity, 1) to homogeneous coordinates. Dividing by w must give back the
		// original point to within a millionth of its distance.
		const Eigen::Vector4d back = Q * Eigen::Vector4d(left.x(), left.y(), left.x() - right.x(), 1);
		EXPECT_LT((back.head<3>() / back.w() - p).norm(), 1e-6 * p.norm());
	}
}

TEST_P(RectificationMaps, TheRectifiedRigFollowsTheCalibrationContract)
{
	const Lens lens = GetParam();
	const StereoCalibration::Rig rig = makeRig(lens);
	StereoRectification r;
	r.compute(rig, 1.0, 0.0);
	const StereoCalibration::Rig& rectified = r.rectifiedRig();
	// The relative transform recomputed from the two registrations has to agree with the stored
	// leftToRight.
	const Eigen::Matrix4d T = rectified.right.registration.inverse() * rectified.left.registration;
	EXPECT_LT((T - rectified.leftToRight).cwiseAbs().maxCoeff(), 1e-9);
	const Eigen::Matrix3d rotation = rectified.leftToRight.topLeftCorner<3, 3>();
	// Zero tolerance: the rectified rotation must be exactly the identity, and the vertical offset
	// exactly zero.
	EXPECT_TRUE(rotation.isIdentity(0.0));
	EXPECT_EQ(rectified.leftToRight(1, 3), 0.0);
	const double baseline = rig.leftToRight.topRightCorner<3, 1>().norm();
	// Rectification may flip the sign of the horizontal offset but keeps its length, the original
	// baseline.
	EXPECT_NEAR(std::abs(rectified.leftToRight(0, 3)), baseline, 1e-6);
	EXPECT_TRUE(rectified.left.distortion.isZero(0.0));
	// Exact equality between the left projection's first three columns and the rectified left K.
	EXPECT_EQ(Eigen::Matrix3d(r.projection(StereoRectification::Left).leftCols<3>()), rectified.left.K);
	// the rectified left camera sees the world as the rotated original one
	const Eigen::Vector3d world(30, 40, 1200);
	EXPECT_LT((inCamera(rectified.left, world) - r.rotation(StereoRectification::Left) * inCamera(rig.left, world)).norm(),
			  1e-9);
}

INSTANTIATE_TEST_SUITE_P(Lenses, RectificationMaps, ::testing::Values(Lens::Standard, Lens::Fisheye),
						 [](const auto& info) { return info.param == Lens::Standard ? "Standard" : "Fisheye"; });

TEST(StereoRectification, AVerticalRigAlignsColumns)
{
	StereoCalibration::Rig rig = makeRig(Lens::Standard);
	const Eigen::Matrix4d below = transform({0.5, -0.7, 1.0}, {1.5, 60, 2});
	// After rectification this rig has no horizontal offset, so matching points share a column. At
	// the zero-disparity depth of 900 they also share a row.
	rig.leftToRight = below.inverse();
	StereoRectification r;
	r.compute(rig, 1.0, 900.0);
	EXPECT_EQ(r.rectifiedRig().leftToRight(0, 3), 0.0);
	for (const Eigen::Vector3d& p : pointsInView())
	{
		const Eigen::Vector2d top = projectRectified(r, StereoRectification::Left, p);
		const Eigen::Vector2d bottom = projectRectified(r, StereoRectification::Right, p);
		EXPECT_NEAR(top.x(), bottom.x(), 1e-6);
		if (p.z() == 900.0)
		{
			EXPECT_NEAR(top.y(), bottom.y(), 1e-6);
		}
	}
}

TEST(StereoRectification, RefusesOptionsAndRigsItCannotUse)
{
	const StereoCalibration::Rig rig = makeRig(Lens::Standard);
	const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
	StereoRectification r;
	// Each pair is an alpha and a depth. NaN or infinite alpha, and negative, NaN or infinite
	// depth, are each refused and leave nothing computed.
	for (auto [alpha, depth] : {std::pair{nan, 0.0}, {inf, 0.0}, {-inf, 0.0}, {1.0, -1.0}, {1.0, nan}, {1.0, inf}})
	{
		EXPECT_THROW(r.compute(rig, alpha, depth), std::invalid_argument) << alpha << " " << depth;
		EXPECT_FALSE(r.isComputed());
	}
	// a depth so near that the right principal point leaves the image
	try
	{
		r.compute(rig, 1.0, 1.0);
		ADD_FAILURE() << "a zero-disparity depth of 1 was taken";
	}
	catch (const std::invalid_argument& e)
	{
		// The message must name the nearest usable depth, not only refuse the one given.
		EXPECT_NE(std::string(e.what()).find("the nearest depth that keeps it inside is"), std::string::npos) << e.what();
	}
	EXPECT_FALSE(r.isComputed());
	StereoCalibration::Rig noBaseline = rig;
	// Zero translation removes the baseline, which is refused.
	noBaseline.leftToRight.topRightCorner<3, 1>().setZero();
	EXPECT_THROW(r.compute(noBaseline, 1.0, 0.0), std::invalid_argument);
	StereoCalibration::Rig otherSizes = rig;
	otherSizes.right.imageSize = Eigen::Vector2i(640, 480);
	EXPECT_THROW(r.compute(otherSizes, 1.0, 0.0), std::invalid_argument);
	StereoCalibration::Rig mixedLenses = rig;
	mixedLenses.right.fisheye = true;
	EXPECT_THROW(r.compute(mixedLenses, 1.0, 0.0), std::invalid_argument);

	// Every compute above failed, so r is still not computed and remap refuses.
	EXPECT_THROW(r.remap(*image(PixelType::UByte, 320, 240, 1), StereoRectification::Left), std::invalid_argument)
		<< "not computed";
	r.compute(rig, -1.0, 0.0);    // -1: OpenCV's own scaling
	// After a successful compute, a width of 321 or Int pixels are refused, while four-channel
	// UShort is accepted.
	EXPECT_THROW(r.remap(*image(PixelType::UByte, 321, 240, 1), StereoRectification::Left), std::invalid_argument);
	EXPECT_THROW(r.remap(*image(PixelType::Int, 320, 240, 1), StereoRectification::Left), std::invalid_argument);
	EXPECT_NO_THROW(r.remap(*image(PixelType::UShort, 320, 240, 4), StereoRectification::Right));
}

// ------------------------------------------------------------------ algorithm

namespace {
// A standard rig and two calibrated sets of two 320 by 240 images each. Tests change a copy to
// make one input wrong.
struct RigSets
{
	StereoCalibration::Rig rig = makeRig(Lens::Standard);
	std::shared_ptr<SharedImageSet> left = calibratedSet(rig.left, 2);
	std::shared_ptr<SharedImageSet> right = calibratedSet(rig.right, 2);
};

// Passing nullptr makes createCompatible only judge the list and create nothing.
bool compatible(std::initializer_list<Data*> data)
{
	return StereoRectificationAlgorithm::createCompatible(DataList(data), nullptr);
}
}    // namespace

TEST(StereoRectificationAlgorithm, AcceptsOnlyCalibratedPairsOfOneSize)
{
	RigSets s;
	EXPECT_TRUE(compatible({s.left.get(), s.right.get()}));
	EXPECT_FALSE(compatible({s.left.get(), nullptr}));
	EXPECT_FALSE(compatible({nullptr, s.right.get()}));
	// A single plain set is not enough.
	EXPECT_FALSE(compatible({s.left.get()}));
	// Sets with 2 and 3 images are refused.
	EXPECT_FALSE(compatible({s.left.get(), calibratedSet(s.rig.right, 3).get()}));
	EXPECT_FALSE(compatible({s.left.get(), calibratedSet(StereoCalibration::Camera{}).get()}));

	auto uncalibrated = std::make_shared<SharedImageSet>(*s.right);
	uncalibrated->components().clear();
	EXPECT_FALSE(compatible({s.left.get(), uncalibrated.get()}));
	// Adding a 320 by 241 image and removing the first keeps two images but leaves one of a
	// different size.
	auto otherSize = calibratedSet(s.rig.right, 2);
	otherSize->add(image(PixelType::UByte, 320, 241, 1));
	otherSize->remove(0);
	EXPECT_FALSE(compatible({s.left.get(), otherSize.get()}));
	auto intPixels = calibratedSet(s.rig.right, 2);
	intPixels->add(image(PixelType::Int, 320, 240, 1));
	intPixels->remove(0);
	EXPECT_FALSE(compatible({s.left.get(), intPixels.get()}));

	StereoSharedImageSet stereo(s.left, s.right);
	EXPECT_FALSE(compatible({&stereo})) << "no stereo component";
	StereoCalibration::writeRig(stereo, s.rig);
	EXPECT_TRUE(compatible({&stereo}));
	// A null pointer of the stereo type is refused.
	EXPECT_FALSE(compatible({static_cast<StereoSharedImageSet*>(nullptr)}));
}

TEST(StereoRectificationAlgorithm, FisheyeCalibrationsGiveDistortionFreePinholeOutputs)
{
	const StereoCalibration::Rig rig = makeRig(Lens::Fisheye);
	auto left = calibratedSet(rig.left), right = calibratedSet(rig.right);
	ASSERT_TRUE(left->components().get<CameraCalibrationDataComponent>()->fisheye);
	StereoRectificationAlgorithm algorithm(left.get(), right.get());
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	// Each output side must end up pinhole with zero distortion, whatever the lens of its input.
	OwningDataList outputs = algorithm.takeOutput();
	for (int i = 0; i < 2; ++i)
	{
		const auto* calibration = outputs[i]->components().get<CameraCalibrationDataComponent>();
		EXPECT_FALSE(calibration->fisheye);
		EXPECT_TRUE(calibration->distortion.value().isZero(0.0));
	}
	// one fisheye and one standard camera cannot be rectified together
	right->components().get<CameraCalibrationDataComponent>()->fisheye = false;
	StereoRectificationAlgorithm mixed(left.get(), right.get());
	mixed.compute();
	EXPECT_EQ(mixed.status(), Algorithm::InvalidInput);
}

TEST(StereoRectificationAlgorithm, NonFiniteAlphaAndNegativeDepthFailTheRun)
{
	RigSets s;
	const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
	// A depth of -0.5 and NaN values must end in InvalidInput with no output, rather than an
	// exception.
	for (auto [alpha, depth] : {std::pair{nan, 0.0}, {inf, 0.0}, {1.0, -0.5}, {1.0, nan}})
	{
		StereoRectificationAlgorithm algorithm(s.left.get(), s.right.get());
		algorithm.p_alpha = alpha;
		algorithm.p_zeroDisparityDepth = depth;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput) << alpha << " " << depth;
		EXPECT_TRUE(algorithm.takeOutput().empty());
	}
	StereoRectificationAlgorithm automatic(s.left.get(), s.right.get());
	// -1 is accepted and the run succeeds.
	automatic.p_alpha = -1.0;
	automatic.compute();
	EXPECT_EQ(automatic.status(), Algorithm::Success);
}

TEST(StereoRectificationAlgorithm, BothFormsGiveTheSameImagesAndACalibratedOutput)
{
	RigSets s;
	// The input name must carry over to the left output.
	s.left->setName("left camera");
	StereoRectificationAlgorithm twoSets(s.left.get(), s.right.get());
	twoSets.compute();
	ASSERT_EQ(twoSets.status(), Algorithm::Success);
	OwningDataList outputs = twoSets.takeOutput();
	ASSERT_EQ(outputs.size(), 2);
	auto* left = dynamic_cast<SharedImageSet*>(outputs[0]);
	auto* right = dynamic_cast<SharedImageSet*>(outputs[1]);
	ASSERT_TRUE(left && right);
	EXPECT_EQ(left->name(), "left camera");
	EXPECT_EQ(left->size(), 2);
	// The rig read back from the two outputs must match the rig the rectification computed.
	const auto rectified = StereoCalibration::rig(*left, *right);
	ASSERT_TRUE(rectified);
	EXPECT_LT((rectified->leftToRight - twoSets.rectification().rectifiedRig().leftToRight).cwiseAbs().maxCoeff(), 1e-9);

	StereoSharedImageSet stereo(s.left, s.right);
	StereoCalibration::writeRig(stereo, s.rig);
	stereo.setName("rig");
	// The same inputs wrapped as one stereo set with the rig written on it.
	StereoRectificationAlgorithm oneSet(&stereo);
	oneSet.compute();
	ASSERT_EQ(oneSet.status(), Algorithm::Success);
	OwningDataList stereoOutputs = oneSet.takeOutput();
	// The single stereo output must keep the input's name and carry a stereo component matching
	// the two-set run.
	auto out = stereoOutputs.extractFirst<StereoSharedImageSet>(Data::Any);
	ASSERT_TRUE(out);
	EXPECT_EQ(out->name(), "rig");
	const auto* component = out->components().get<StereoCalibrationDataComponent>();
	ASSERT_TRUE(component);
	EXPECT_LT((component->leftToRightRegistration.value() - rectified->leftToRight).cwiseAbs().maxCoeff(), 1e-9);
	// The second right image from the stereo run must equal, byte for byte, the one from the
	// two-set run.
	const Image& a = *out->rightImageSet()->get(1)->img();
	const Image& b = *right->get(1)->img();
	EXPECT_EQ(std::memcmp(a.data(), b.data(), a.byteSize()), 0);
	// the inputs keep their calibration
	EXPECT_LT((StereoCalibration::rig(stereo)->leftToRight - s.rig.leftToRight).cwiseAbs().maxCoeff(), 1e-12);
}
