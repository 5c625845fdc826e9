// Back-projection of depth images: every point lies on its pixel's viewing
// ray (checked by projecting it with the lens models written out by hand) at
// the depth of the pixel.

#include "StereoRig.h"

#include <kestrava/algorithms/stereo/DepthBackProjection.h>
#include <kestrava/data/PointCloud.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Kestrava;
using namespace Kestrava::StereoTest;

namespace {
// The image size has to equal the size of the rig cameras from makeRig, because toPointCloud
// refuses a camera whose imageSize differs (the half-size case near the end of this file).
constexpr int kWidth = 320, kHeight = 240;

/// Depth 500 + u + 2 v (a tilted plane's worth of variety), with a few pixels
/// that measured nothing.
std::shared_ptr<Image> syntheticDepth()
{
	// The arguments after the type are width, height, slices and channels, so this is one float
	// channel, the same layout the colour image below uses with three channels.
	auto depth = std::make_shared<Image>(PixelType::Float, kWidth, kHeight, 1, 1);
	auto* z = static_cast<float*>(depth->data());
	// Row-major fill, so pixel (u, v) sits at index v * kWidth + u. For example, (200, 30) holds
	// 500 + 200 + 60 = 760, the value the colour test checks.
	for (int v = 0; v < kHeight; ++v)
		for (int u = 0; u < kWidth; ++u)
			z[v * kWidth + u] = static_cast<float>(500 + u + 2 * v);
	// The first four pixels of row 0 cover NaN, zero, negative and infinite depth. Each must come
	// back as an all-NaN point, and the point loop skips indices below 4.
	z[0] = std::numeric_limits<float>::quiet_NaN();
	z[1] = 0.0f;
	z[2] = -5.0f;
	z[3] = std::numeric_limits<float>::infinity();
	return depth;
}
}    // namespace

class BackProjection : public ::testing::TestWithParam<Lens>
{
};

TEST_P(BackProjection, PutsEveryPointOnItsPixelsRayAtItsDepth)
{
	const StereoCalibration::Camera camera = makeRig(GetParam()).left;
	const auto depth = syntheticDepth();
	// No colour image is passed here, which is why the cloud must report no colours.
	const auto cloud = DepthBackProjection::toPointCloud(*depth, camera);
	ASSERT_EQ(cloud->size(), kWidth * kHeight);
	EXPECT_EQ(cloud->width(), kWidth);
	EXPECT_EQ(cloud->height(), kHeight);
	EXPECT_FALSE(cloud->hasColors());
	EXPECT_TRUE(cloud->matrixToWorld().isApprox(camera.registration));
	// only a distortion-free pinhole's K projects the points back to their pixels
	EXPECT_FALSE(cloud->hasCameraIntrinsics());
	// The cloud keeps one point per pixel even for invalid depths, so index i still matches pixel
	// i and the width and height checks above hold.
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE(cloud->points()[i].array().isNaN().all()) << i;

	const auto* z = static_cast<const float*>(depth->data());
	double worst = 0;
	// Sampling every third row and column checks 107 by 80 pixels. Only indices 0 and 3 of row 0
	// fall among the invalid ones.
	for (int v = 0; v < kHeight; v += 3)
		for (int u = 0; u < kWidth; u += 3)
		{
			const int i = v * kWidth + u;
			if (i < 4)
				continue;
			const Eigen::Vector3d& p = cloud->points()[i];
			// Exact equality: the depth is the z coordinate in the camera frame, not the distance
			// along the ray.
			ASSERT_DOUBLE_EQ(p.z(), z[i]);
			// Projecting the point back through the same lens must land on the pixel it came from.
			// The largest error over all samples is kept.
			worst = std::max(worst, (project(camera, GetParam(), p) - Eigen::Vector2d(u, v)).norm());
		}
	EXPECT_LT(worst, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Lenses, BackProjection, ::testing::Values(Lens::Standard, Lens::Fisheye),
						 [](const auto& info) { return info.param == Lens::Standard ? "Standard" : "Fisheye"; });

TEST(BackProjection, ColoursPointsFromTheirPixels)
{
	StereoCalibration::Camera camera = makeRig(Lens::Standard).left;
	// Zeroing the distortion turns the standard camera into a plain pinhole, which is the only
	// case where the cloud carries intrinsics.
	camera.distortion.setZero();
	auto colours = std::make_shared<Image>(PixelType::UByte, kWidth, kHeight, 1, 3);
	auto* rgb = static_cast<uint8_t*>(colours->data());
	for (int i = 0; i < kWidth * kHeight; ++i)
	{
		// Red cycles with the index while green and blue are fixed. For index 1000 the red byte is
		// 1000 % 256 = 232, which the cloud stores as 232 / 255.
		rgb[3 * i] = static_cast<uint8_t>(i % 256);
		rgb[3 * i + 1] = 255;
		rgb[3 * i + 2] = 0;
	}
	const auto cloud = DepthBackProjection::toPointCloud(*syntheticDepth(), camera, colours.get());
	ASSERT_TRUE(cloud->hasColors());
	// Index 0 has NaN depth but is still coloured, so colours are kept per pixel regardless of
	// depth validity.
	for (int i : {0, 5, 1000, kWidth * kHeight - 1})
		EXPECT_TRUE(cloud->colors()[i].isApprox(Eigen::Vector3d((i % 256) / 255.0, 1.0, 0.0))) << i;
	// without distortion the rays are K^-1 (u, v, 1)
	const int u = 200, v = 30;
	// For u = 200, v = 30 the depth is 760, and the point is the ray K^-1 (200, 30, 1) scaled so
	// its z equals 760.
	const Eigen::Vector3d expected = camera.K.inverse() * Eigen::Vector3d(u, v, 1) * (500 + u + 2 * v);
	EXPECT_TRUE(cloud->points()[v * kWidth + u].isApprox(expected, 1e-12));
	// which the cloud carries for the dense filters and projective alignment
	EXPECT_EQ(cloud->cameraIntrinsics(), camera.K);
}

TEST(BackProjection, RefusesImagesAndCamerasThatDoNotFit)
{
	const StereoCalibration::Camera camera = makeRig(Lens::Standard).left;
	const auto depth = syntheticDepth();
	// Each refusal below changes one thing from an accepted call: pixel type, channel count,
	// camera size, calibration, colour size, colour type.
	const Image bytes(PixelType::UByte, kWidth, kHeight, 1, 1);
	const Image twoChannels(PixelType::Float, kWidth, kHeight, 1, 2);
	EXPECT_THROW(DepthBackProjection::toPointCloud(bytes, camera), std::invalid_argument);
	EXPECT_THROW(DepthBackProjection::toPointCloud(twoChannels, camera), std::invalid_argument);
	StereoCalibration::Camera otherSize = camera;
	otherSize.imageSize = Eigen::Vector2i(kWidth / 2, kHeight / 2);
	EXPECT_THROW(DepthBackProjection::toPointCloud(*depth, otherSize), std::invalid_argument);
	// A default camera given only the right size is still refused.
	StereoCalibration::Camera uncalibrated;
	uncalibrated.imageSize = camera.imageSize;
	EXPECT_THROW(DepthBackProjection::toPointCloud(*depth, uncalibrated), std::invalid_argument);
	const Image smallColours(PixelType::UByte, kWidth / 2, kHeight, 1, 3);
	const Image floatColours(PixelType::Float, kWidth, kHeight, 1, 3);
	EXPECT_THROW(DepthBackProjection::toPointCloud(*depth, camera, &smallColours), std::invalid_argument);
	EXPECT_THROW(DepthBackProjection::toPointCloud(*depth, camera, &floatColours), std::invalid_argument);
}
