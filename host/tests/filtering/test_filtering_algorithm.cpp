// PointCloudFilteringAlgorithm on what Python cannot reach: the camera data
// and invalid-point marker of dense clouds, the compatibility test and the
// statuses.

#include <kestrava/algorithms/filtering/PointCloudFilteringAlgorithm.h>
#include <kestrava/data/Mesh.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Kestrava;
using Filter = PointCloudFilteringAlgorithm;

namespace {

/// A dense w x h cloud: pixel (x, y) holds point(x, y).
PointCloud denseCloud(int w, int h, const std::function<Eigen::Vector3d(int, int)>& point)
{
	// Points are pushed row by row with x fastest, so pixel (x, y) lands at index y * w + x; the
	// flying pixel test names its spike as 4 * 9 + 4 by this rule.
	std::vector<Eigen::Vector3d> points;
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			points.push_back(point(x, y));
	// Passing w and h rather than the 0, 0 of an unordered cloud gives a dense cloud, which keeps
	// its pixel layout.
	return PointCloud(points, {}, {}, w, h);
}

Eigen::Matrix3d someIntrinsics()
{
	Eigen::Matrix3d k;
	// A focal length of 500 and a principal point of (320, 240), row by row; the copy test
	// compares it exactly, so it only has to stay fixed.
	k << 500, 0, 320, 0, 500, 240, 0, 0, 1;
	return k;
}

// Runs compute and hands back the status as an int, so each test can compare it against the
// Algorithm status values in one line.
int run(Filter& filter)
{
	filter.compute();
	return filter.status();
}

}    // namespace

TEST(PointCloudFiltering, CompatibleWithNonEmptyListsOfCloudsOnly)
{
	PointCloud a, b;
	Mesh mesh;
	EXPECT_FALSE(Filter::createCompatible(DataList{}, nullptr));
	// One null entry is enough for the whole list to be refused, as is one entry that is a mesh
	// rather than a cloud.
	EXPECT_FALSE(Filter::createCompatible(DataList{&a, nullptr}, nullptr));
	EXPECT_FALSE(Filter::createCompatible(DataList{&a, &mesh}, nullptr));
	Algorithm* made = nullptr;
	ASSERT_TRUE(Filter::createCompatible(DataList{&a, &b}, &made));
	// On success the algorithm comes back through the out pointer and the caller owns it.
	std::unique_ptr<Algorithm> owned(made);
	EXPECT_NE(dynamic_cast<Filter*>(owned.get()), nullptr);

	// The constructor accepts a list with a null entry; the refusal only shows as InvalidInput
	// once compute runs.
	Filter withNull({&a, nullptr});
	EXPECT_EQ(run(withNull), Algorithm::InvalidInput);
}

TEST(PointCloudFiltering, SettersRefuseBadValuesAndKeepTheOldOnes)
{
	Filter filter({});
	filter.setLeafSizeVoxelGrid(3.0);
	EXPECT_THROW(filter.setLeafSizeVoxelGrid(-1.0), std::invalid_argument);
	EXPECT_EQ(filter.settings().leafSizeVoxelGrid, 3.0);
	// 19 is not one of the filtering modes, so setMode throws.
	EXPECT_THROW(filter.setMode(static_cast<Filter::FilteringMode>(19)), std::invalid_argument);
	// all six quadric values are checked before any is stored
	EXPECT_THROW(filter.setQuadricBasedSubsamplingParameter(1.0, 2.0, 0.5, 400.0, 0.9, false), std::invalid_argument);
	// 5.0 and true are the values the filter held from construction, unchanged by the refused
	// call.
	EXPECT_EQ(filter.settings().quadricVoxelGridSize, 5.0);
	EXPECT_TRUE(filter.settings().quadricUseColors);
}

struct OrientationCase
{
	std::string name;
	bool cameraData;
	double expectedZ;    ///< the normals' z component
};

class DenseNormalOrientation : public ::testing::TestWithParam<OrientationCase>
{
};

TEST_P(DenseNormalOrientation, FaceTheCameraWhenTheCloudKnowsIt)
{
	// the plane z = 50; the origin lies below it, a camera at z = 200 above
	PointCloud cloud = denseCloud(12, 9, [](int x, int y) { return Eigen::Vector3d(x, y, 50.0); });
	if (GetParam().cameraData)
	{
		cloud.setCameraIntrinsics(someIntrinsics());
		Eigen::Matrix4d camera = Eigen::Matrix4d::Identity();
		// A half turn about x flips the camera's z axis to point down at the plane from z = 200.
		camera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX()).toRotationMatrix();
		camera(2, 3) = 200.0;
		cloud.setCameraTransform(camera);
	}
	// Both neighbour searches must orient the normals the same way.
	for (bool useNN : {false, true})
	{
		// Each pass filters a fresh copy, so the second search never sees the normals that the
		// first one wrote.
		PointCloud copy = cloud;
		Filter filter({&copy});
		filter.setMode(Filter::COMPUTE_NORMALS);
		filter.setNormalUseNN(useNN);
		// On a grid with a spacing of 1, a radius of 1.5 takes in the diagonal neighbours at about
		// 1.41 as well as the direct ones.
		filter.setNormalRadius(1.5);
		ASSERT_EQ(run(filter), Algorithm::Success);
		ASSERT_TRUE(copy.hasNormals());
		for (const Eigen::Vector3d& n : copy.normals())
			ASSERT_NEAR(n.z(), GetParam().expectedZ, 1e-12) << "use_nn " << useNN;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, DenseNormalOrientation,
						 ::testing::Values(OrientationCase{"towards_origin", false, -1.0}, OrientationCase{"towards_camera", true, 1.0}),
						 [](const ::testing::TestParamInfo<OrientationCase>& info) { return info.param.name; });

TEST(PointCloudFiltering, FlyingPixelsAreMeasuredAlongTheCameraAxis)
{
	// the camera looks along +x: depth is x, and the spike is in x
	PointCloud cloud = denseCloud(9, 9, [](int u, int v) { return Eigen::Vector3d(u == 4 && v == 4 ? 150.0 : 100.0, u, v); });
	Eigen::Matrix4d camera = Eigen::Matrix4d::Identity();
	camera.topLeftCorner<3, 3>() << 0, 0, 1, 1, 0, 0, 0, 1, 0;    // camera z -> cloud x
	cloud.setCameraTransform(camera);
	Filter filter({&cloud});
	filter.setMode(Filter::FLYING_PIXEL_FILTER);
	// The spike differs from its neighbours by 50 in depth, far above 10, while every other pixel
	// differs by 0.
	filter.setFlyingPixelMaxAllowedDepthVar(10.0);
	ASSERT_EQ(run(filter), Algorithm::Success);
	for (int i = 0; i < cloud.size(); ++i)
		EXPECT_EQ(cloud.isValidPoint(i), i != 4 * 9 + 4) << i;

	// An all-zero camera transform is singular; compute must refuse it with InvalidInput even
	// though the same filter succeeded just before.
	Eigen::Matrix4d singular = Eigen::Matrix4d::Zero();
	cloud.setCameraTransform(singular);
	EXPECT_EQ(run(filter), Algorithm::InvalidInput);
}

TEST(PointCloudFiltering, InvalidPointMarkerMarksMissingPixelsAndRemovedPoints)
{
	// zero marks a pixel without a point; one pixel juts out
	PointCloud cloud = denseCloud(7, 7, [](int x, int y) {
		// All 7 pixels of column x == 0 are set to the marker, so they count as missing.
		if (x == 0)
			return Eigen::Vector3d::Zero().eval();
		return Eigen::Vector3d(x, y, x == 3 && y == 3 ? 80.0 : 20.0);
	});
	cloud.setInvalidPointMarker(Eigen::Vector3d::Zero());
	Filter filter({&cloud});
	filter.setMode(Filter::FLYING_PIXEL_FILTER);
	filter.setFlyingPixelMaxAllowedDepthVar(10.0);
	ASSERT_EQ(run(filter), Algorithm::Success);
	EXPECT_TRUE(cloud.points()[3 * 7 + 3].isZero(0.0));    // removed: now the marker
	int valid = 0;
	for (int i = 0; i < cloud.size(); ++i)
		valid += cloud.isValidPoint(i);
	// 49 pixels less the 7 missing and the 1 removed spike leaves 41, which is 7 * 6 - 1.
	EXPECT_EQ(valid, 7 * 6 - 1);

	// subsampling drops the missing pixels
	filter.setMode(Filter::VOXEL_GRID_SUBSAMPLING);
	// A leaf of 0.5 is smaller than the spacing of 1, so each valid point gets a voxel of its own
	// and only the invalid ones are lost.
	filter.setLeafSizeVoxelGrid(0.5);
	ASSERT_EQ(run(filter), Algorithm::Success);
	EXPECT_EQ(cloud.size(), 7 * 6 - 1);
	EXPECT_FALSE(cloud.isDense());
}

TEST(PointCloudFiltering, CopiesCarryTheNameMatrixAndCameraDataOfTheirInput)
{
	PointCloud cloud = denseCloud(4, 3, [](int x, int y) { return Eigen::Vector3d(x, y, 10.0); });
	cloud.setName("scan");
	cloud.setCameraIntrinsics(someIntrinsics());
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld(0, 3) = 7.0;
	cloud.setMatrixToWorld(toWorld);
	Filter filter({&cloud});
	filter.setMode(Filter::INVERT_NORMALS);
	// The result goes to a new cloud, which takeOutput then hands over with its ownership.
	filter.setCreateNewPointCloud(true);
	ASSERT_EQ(run(filter), Algorithm::Success);
	OwningDataList outputs = filter.takeOutput();
	std::vector<std::unique_ptr<PointCloud>> copies = outputs.extractAll<PointCloud>(Data::Any);
	ASSERT_EQ(copies.size(), 1u);
	EXPECT_EQ(copies[0]->name(), "scan");
	// The copy keeps the dense layout of its 4 x 3 input, unlike the subsampled cloud above.
	EXPECT_TRUE(copies[0]->isDense());
	EXPECT_EQ(copies[0]->cameraIntrinsics(), someIntrinsics());
	EXPECT_EQ(copies[0]->matrixToWorld(), toWorld);
}
