/*
 * Tests for mesh alignment, point cloud calibration and pose graph optimization. They check which
 * data each algorithm accepts, that unusable or inconsistent input ends in InvalidInput without
 * touching the data, that point-to-plane registration undoes a known small offset on a synthetic
 * surface, and that a setting goes through Properties both ways.
 */
#include <kestrava/algorithms/alignment/MeshAlignmentAlgorithm.h>
#include <kestrava/algorithms/alignment/PointCloudCalibrationAlgorithm.h>
#include <kestrava/algorithms/posegraph/PoseGraphOptimizationAlgorithm.h>
#include <kestrava/data/Mesh.h>
#include <kestrava/data/TrackingSequence.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace Kestrava;

namespace {

/// The two-point cloud the module builds its temporary algorithms on.
PointCloud placeholderCloud()
{
	// Two points only: enough to construct algorithms on, too few for them to align or calibrate.
	return PointCloud({{1, 0, 0}, {-1, 0, 0}}, {{1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {-1, 0, 0}}, 0, 0, "");
}

/// A wavy surface sampled on a grid: no symmetry a registration could slide along.
PointCloud wavySurface()
{
	// A 41 by 41 grid, 1681 points; the sine, cosine and x*y terms give the height no direction or
	// symmetry a registration could slide along.
	std::vector<Eigen::Vector3d> points;
	for (int y = -20; y <= 20; ++y)
		for (int x = -20; x <= 20; ++x)
			points.emplace_back(x, y, 3.0 * std::sin(0.25 * x) * std::cos(0.2 * y) + 0.05 * x * y);
	return PointCloud(points, {}, {});
}

// The axis is normalized first, so any non-zero axis such as (1,2,3) can be passed.
Eigen::Matrix4d pose(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& translation)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = translation;
	return m;
}

}    // namespace

TEST(MeshAlignment, CompatibleWithTwoOrMorePointCloudsOrMeshesOnly)
{
	PointCloud cloud = placeholderCloud();
	Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
	TrackingSequence sequence("");
	// Two or more point clouds or meshes are accepted; a single cloud, a null entry or a tracking
	// sequence among them is refused.
	EXPECT_TRUE(MeshAlignmentAlgorithm::createCompatible(DataList{&cloud, &mesh}, nullptr));
	EXPECT_FALSE(MeshAlignmentAlgorithm::createCompatible(DataList{&cloud}, nullptr));
	EXPECT_FALSE(MeshAlignmentAlgorithm::createCompatible(DataList{&cloud, nullptr}, nullptr));
	EXPECT_FALSE(MeshAlignmentAlgorithm::createCompatible(DataList{&cloud, &sequence}, nullptr));

	Algorithm* created = nullptr;
	// The created algorithm is owned by the caller, here through unique_ptr.
	ASSERT_TRUE(MeshAlignmentAlgorithm::createCompatible(DataList{&cloud, &cloud}, &created));
	std::unique_ptr<Algorithm> owned(created);
	EXPECT_NE(dynamic_cast<MeshAlignmentAlgorithm*>(owned.get()), nullptr);
}

TEST(MeshAlignment, PlaceholdersBuildButDoNotAlign)
{
	// two points are enough to build on, not to align: a status, no change
	PointCloud cloud = placeholderCloud();
	MeshAlignmentAlgorithm algorithm(DataList{&cloud, &cloud});
	EXPECT_EQ(algorithm.settings().icpAlgorithm, MeshAlignmentAlgorithm::ICPAlgorithm::POINT_TO_PLANE_ICP);
	EXPECT_NE(algorithm.inputError(), "");
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(algorithm.errors().empty());
	EXPECT_EQ(cloud.matrixToWorld(), Eigen::Matrix4d::Identity());
}

TEST(MeshAlignment, PointToPlaneRecoversAWavySurface)
{
	PointCloud target = wavySurface();
	PointCloud source = wavySurface();
	// Both clouds hold the same points, so undoing this small rotation and shift must bring the
	// source's matrix back to the identity.
	source.setMatrixToWorld(pose(0.05, {1, 2, 3}, {0.8, -0.5, 0.3}));
	MeshAlignmentAlgorithm algorithm(DataList{&source, &target});
	// A tight tolerance keeps the iterations going until the pose is accurate to about 1e-9.
	algorithm.settings().abortParameterTolerance = 1e-12;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_LT((source.matrixToWorld() - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-9);
	// One error pair per aligned cloud: the error before alignment is large, the one after it near
	// zero.
	ASSERT_EQ(algorithm.errors().size(), 1u);
	EXPECT_GT(algorithm.errors()[0].first, 0.1);
	EXPECT_LT(algorithm.errors()[0].second, 1e-9);
}

TEST(PointCloudCalibration, SparseCloudsAndNullAreAStatus)
{
	PointCloud cloud = placeholderCloud();
	// A null cloud is refused when compatibility is checked and ends as InvalidInput when computed
	// directly; a sparse cloud leaves the projection at the identity.
	EXPECT_FALSE(PointCloudCalibrationAlgorithm::createCompatible(DataList{nullptr}, nullptr));
	PointCloudCalibrationAlgorithm algorithm(&cloud);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	EXPECT_EQ(algorithm.projection(), Eigen::Matrix4d::Identity());

	PointCloudCalibrationAlgorithm missing(nullptr);
	missing.compute();
	EXPECT_EQ(missing.status(), Algorithm::InvalidInput);
}

TEST(PointCloudCalibration, UseAllPointsIsExchangedWithProperties)
{
	PointCloud cloud = placeholderCloud();
	PointCloudCalibrationAlgorithm algorithm(&cloud);
	Properties tree;
	algorithm.configuration(&tree);
	bool value = true;
	// param returns true only if the key was written; the value written is false.
	ASSERT_TRUE(tree.param<bool>("useAllPoints", value));
	EXPECT_FALSE(value);
	tree.setParam<bool>("useAllPoints", true);
	algorithm.configure(&tree);
	EXPECT_TRUE(algorithm.useAllPoints);
}

TEST(PoseGraphOptimizationAlgorithm, ConstraintsToMissingPosesAreRefusedAndInsertNothing)
{
	PoseGraphOptimizationAlgorithm algorithm;
	algorithm.poses() = {{0, Eigen::Matrix4d::Identity()}, {1, Eigen::Matrix4d::Identity()}};
	PoseGraphOptimization::Constraint constraint;
	constraint.from = 0;
	constraint.to = 7;
	algorithm.constraints() = {constraint};
	// The error names the offending constraint as from->to.
	EXPECT_NE(algorithm.inputError().find("0->7"), std::string::npos);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	// A refused graph leaves the poses as given and produces no output.
	EXPECT_EQ(algorithm.poses().size(), 2u);
	EXPECT_TRUE(algorithm.takeOutput().empty());
}

TEST(PoseGraphOptimizationAlgorithm, NullCloudsAreRefused)
{
	PointCloud cloud = wavySurface();
	EXPECT_FALSE(PoseGraphOptimizationAlgorithm::createCompatible(DataList{&cloud, nullptr}, nullptr));
	PoseGraphOptimizationAlgorithm algorithm(std::vector<PointCloud*>{&cloud, nullptr});
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
}

TEST(PoseGraphOptimizationAlgorithm, ANonFiniteDeltaIsRefusedForRobustKernels)
{
	PoseGraphOptimizationAlgorithm algorithm;
	algorithm.poses() = {{0, Eigen::Matrix4d::Identity()}, {1, Eigen::Matrix4d::Identity()}};
	PoseGraphOptimization::Constraint constraint;
	constraint.to = 1;
	algorithm.constraints() = {constraint};
	// A NaN delta is refused only while a robust kernel is used; with NONE the delta plays no part
	// and the input passes.
	algorithm.settings().robustKernelDelta = std::numeric_limits<double>::quiet_NaN();
	EXPECT_NE(algorithm.inputError(), "");
	algorithm.settings().robustKernel = LeastSquaresPoseGraphSolution::NONE;
	EXPECT_EQ(algorithm.inputError(), "");
}
