// The kept undistortion maps: the same camera and image size get the maps
// made before; any difference, down to one bit of one value or the lens
// model, gets maps of their own, which remap as OpenCV's do; only the last
// few are kept, and a run of cameras seen once each does not keep the float
// maps of all of them.

#include "imaging/UndistortionMaps.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>

using namespace Kestrava;

namespace {

struct Camera
{
	Eigen::Matrix3d K;
	Eigen::Matrix<double, 5, 1> distortion;
	bool fisheye = false;
	Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
	Eigen::Matrix<double, 3, 4> P;
	cv::Size size{160, 120};

	Camera()
	{
		K << 150, 0, 80.5, 0, 152, 60.5, 0, 0, 1;
		distortion << -0.2, 0.05, 0.001, -0.002, 0.0;
		P.setZero();
		P.leftCols<3>() = K;
	}
	std::shared_ptr<const UndistortionMaps::Maps> maps() const
	{
		return UndistortionMaps::get(K, distortion, fisheye, R, P, size);
	}
};

/// True when remapping through `maps` gives the pixels cv::remap gives through
/// OpenCV's own float maps of `c`, for every interpolation the host uses (the
/// kept maps are in another form; nearest-neighbour rounds differently in it).
bool sameMaps(const UndistortionMaps::Maps& maps, const Camera& c)
{
	cv::Mat K, D, R, P, x, y;
	cv::eigen2cv(c.K, K);
	cv::eigen2cv(c.R, R);
	cv::eigen2cv(c.P, P);
	if (c.fisheye)
	{
		cv::eigen2cv(Eigen::Vector4d(c.distortion.head<4>()), D);
		cv::fisheye::initUndistortRectifyMap(K, D, R, P, c.size, CV_32FC1, x, y);
	}
	else
	{
		cv::eigen2cv(c.distortion, D);
		cv::initUndistortRectifyMap(K, D, R, P, c.size, CV_32FC1, x, y);
	}
	if (maps.size() != c.size)
		return false;
	// noise in float pixels: any difference of position or weight shows
	cv::Mat image(c.size, CV_32FC1);
	cv::RNG(7).fill(image, cv::RNG::UNIFORM, 0.0, 1000.0);
	for (int interpolation : {cv::INTER_NEAREST, cv::INTER_LINEAR, cv::INTER_CUBIC})
	{
		cv::Mat expected, remapped(c.size, image.type());
		cv::remap(image, expected, x, y, interpolation, cv::BORDER_CONSTANT, cv::Scalar::all(0));
		maps.remap(image, remapped, interpolation);
		if (cv::norm(expected, remapped, cv::NORM_INF) != 0)
			return false;
	}
	return true;
}

double nextUp(double v)
{
	return std::nextafter(v, INFINITY);
}

struct Change
{
	const char* name;
	std::function<void(Camera&)> apply;
};

class UndistortionMapsChange : public ::testing::TestWithParam<Change>
{
};

}    // namespace

TEST_P(UndistortionMapsChange, GivesMapsOfItsOwn)
{
	const Camera base;
	const auto first = base.maps();
	EXPECT_EQ(base.maps(), first);    // the same camera: the kept maps
	Camera changed;
	GetParam().apply(changed);
	const auto other = changed.maps();
	EXPECT_NE(other, first);
	EXPECT_TRUE(sameMaps(*other, changed));
	EXPECT_TRUE(sameMaps(*first, base));    // maps handed out never change
	EXPECT_EQ(base.maps(), first);          // both are kept
	EXPECT_EQ(changed.maps(), other);
}

INSTANTIATE_TEST_SUITE_P(
	Camera, UndistortionMapsChange,
	::testing::Values(Change{"focal", [](Camera& c) { c.K(0, 0) = nextUp(c.K(0, 0)); }},
					  Change{"centre", [](Camera& c) { c.K(1, 2) = nextUp(c.K(1, 2)); }},
					  Change{"distortion", [](Camera& c) { c.distortion[4] = 1e-300; }},
					  Change{"fisheye", [](Camera& c) { c.fisheye = true; }},
					  Change{"rotation", [](Camera& c) { c.R(0, 1) = 1e-9; }},
					  Change{"projection", [](Camera& c) { c.P(0, 3) = -20.0; }},
					  Change{"width", [](Camera& c) { c.size.width += 1; }},
					  Change{"height", [](Camera& c) { c.size.height -= 1; }},
					  // rows shared among threads in many strips, one of them short
					  Change{"large", [](Camera& c) { c.size = cv::Size(643, 481); }}),
	[](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

TEST(UndistortionMaps, KeepsOnlyTheLastFew)
{
	Camera c;
	const auto oldest = c.maps();
	for (int i = 1; i <= 6; ++i)
	{
		Camera other;
		other.K(0, 0) += i;
		EXPECT_TRUE(sameMaps(*other.maps(), other));
		EXPECT_LE(UndistortionMaps::keptCount(), 4);
	}
	// made again: not the object handed out before, the same values
	const auto again = c.maps();
	EXPECT_NE(again, oldest);
	EXPECT_TRUE(sameMaps(*again, c));
}

TEST(UndistortionMaps, HoldsFloatMapsForTheNewestCamerasAlone)
{
	// cameras each seen once, one after another: float maps (8 bytes a
	// pixel) are held only for the newest cameras, whose second images may
	// come, so that a stream of new cameras reuses the memory of the older
	// ones' instead of each taking its own while the kept maps fill up
	std::vector<Camera> cameras(4);
	std::vector<std::shared_ptr<const UndistortionMaps::Maps>> maps;
	cv::Mat image(cameras[0].size, CV_8UC1, cv::Scalar::all(90));
	for (size_t i = 0; i < cameras.size(); ++i)
	{
		cameras[i].K(0, 0) += 7.0 + static_cast<double>(i);
		maps.push_back(cameras[i].maps());
		cv::Mat remapped(image.size(), image.type());
		maps.back()->remap(image, remapped, cv::INTER_LINEAR);
	}
	const size_t floatBytes = static_cast<size_t>(cameras[0].size.area()) * 2 * sizeof(float);
	EXPECT_EQ(maps[0]->bytes(), 0u);
	EXPECT_EQ(maps[1]->bytes(), 0u);
	EXPECT_EQ(maps[2]->bytes(), floatBytes);    // a rig's two cameras wait for their second images
	EXPECT_EQ(maps[3]->bytes(), floatBytes);
	// the first camera comes back: its maps are made again, the same
	for (size_t i = 0; i < cameras.size(); ++i)
	{
		EXPECT_EQ(cameras[i].maps(), maps[i]);
		EXPECT_TRUE(sameMaps(*maps[i], cameras[i]));
	}
}

namespace {

class UnremappableSize : public ::testing::TestWithParam<cv::Size>
{
};

}    // namespace

TEST_P(UnremappableSize, IsRefusedBeforeAnyMapIsMade)
{
	// 46341 x 46341 pixels: more than an int counts, so maps sized by an int
	// count were given a few bytes and written gigabytes
	Camera c;
	c.size = GetParam();
	const int kept = UndistortionMaps::keptCount();
	try
	{
		c.maps();
		FAIL() << "maps were made";
	}
	catch (const std::invalid_argument& e)
	{
		const std::string size = std::to_string(c.size.width) + "x" + std::to_string(c.size.height);
		EXPECT_NE(std::string(e.what()).find(size), std::string::npos) << e.what();
	}
	EXPECT_EQ(UndistortionMaps::keptCount(), kept);
}

INSTANTIATE_TEST_SUITE_P(OpenCVRemap, UnremappableSize,
						 ::testing::Values(cv::Size(46341, 46341), cv::Size(32767, 2), cv::Size(2, 32767),
										   cv::Size(0, 120), cv::Size(160, -1)));

TEST(UndistortionMaps, TheLongestSidesOpenCVRemapsAreRemappedAsItDoes)
{
	for (const cv::Size size : {cv::Size(UndistortionMaps::kLongestSide, 3), cv::Size(3, UndistortionMaps::kLongestSide)})
	{
		Camera c;
		c.size = size;
		c.K(0, 2) = size.width / 2.0;
		c.K(1, 2) = size.height / 2.0;
		c.P.leftCols<3>() = c.K;
		EXPECT_TRUE(sameMaps(*c.maps(), c));
	}
}

TEST(UndistortionMaps, AMatrixOfMorePixelsThanAnIntCountsHoldsThemAll)
{
	const cv::Size size(46341, 46341);
	UndistortionMaps::MapMatrix big(size, CV_8UC1);
	ASSERT_EQ(big.matrix.size(), size);
	// the first and the last pixel, a block of 2.1 GB apart: only their pages are touched
	big.matrix.at<uint8_t>(0, 0) = 1;
	big.matrix.at<uint8_t>(size.height - 1, size.width - 1) = 2;
	EXPECT_EQ(big.matrix.at<uint8_t>(0, 0) + big.matrix.at<uint8_t>(size.height - 1, size.width - 1), 3);
}
