// What the surface reconstruction algorithms show of themselves before a run:
// which data they accept, and their configuration as the module reads it.

#include <kestrava/algorithms/surface/BallPivotingSurfaceReconstructionAlgorithm.h>
#include <kestrava/algorithms/surface/PointCloudTriangulationAlgorithm.h>
#include <kestrava/algorithms/surface/PoissonSurfaceReconstructionAlgorithm.h>
#include <kestrava/data/Mesh.h>

#include <gtest/gtest.h>

#include <memory>

using namespace Kestrava;

namespace {

// Two points one unit either side of the origin on the x axis. The tests below only construct
// algorithms on this cloud and read their configuration, so the remaining lists and arguments only
// need to be accepted by the constructor.
PointCloud twoPoints()
{
	return PointCloud({{1, 0, 0}, {-1, 0, 0}}, {{1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {-1, 0, 0}}, 0, 0, "");
}

// An empty typed fixture: each TYPED_TEST below runs once for each of the three algorithm types in
// Algorithms.
template <typename A>
class SurfaceAlgorithm : public ::testing::Test
{
};

using Algorithms = ::testing::Types<BallPivotingSurfaceReconstructionAlgorithm, PointCloudTriangulationAlgorithm,
									PoissonSurfaceReconstructionAlgorithm>;
TYPED_TEST_SUITE(SurfaceAlgorithm, Algorithms);

// The refusals cover an empty list, a null entry, data of another kind and one cloud too many.
// They are checked with a null out-pointer, so only the single-cloud call has an object to hand
// back.
TYPED_TEST(SurfaceAlgorithm, AcceptsExactlyOnePointCloud)
{
	PointCloud cloud = twoPoints(), other = twoPoints();
	Mesh mesh;
	EXPECT_FALSE(TypeParam::createCompatible(DataList{}, nullptr));
	EXPECT_FALSE(TypeParam::createCompatible(DataList{nullptr}, nullptr));
	EXPECT_FALSE(TypeParam::createCompatible(DataList{&mesh}, nullptr));
	EXPECT_FALSE(TypeParam::createCompatible(DataList{&cloud, &other}, nullptr));

	Algorithm* created = nullptr;
	ASSERT_TRUE(TypeParam::createCompatible(DataList{&cloud}, &created));
	// Ownership is taken right after creation, so the algorithm is deleted even when one of the
	// ASSERTs below returns early.
	std::unique_ptr<Algorithm> owned(created);
	// Only an object of the type under test counts, not just any Algorithm.
	ASSERT_NE(dynamic_cast<TypeParam*>(created), nullptr);
	EXPECT_EQ(created->status(), Algorithm::NotComputed);
}

TYPED_TEST(SurfaceAlgorithm, FailsWithoutACloudInsteadOfThrowing)
{
	// Constructed with no cloud, compute has to end in the InvalidInput status with nothing to
	// take, rather than throw.
	TypeParam algorithm(nullptr);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(algorithm.takeOutput().empty());
}

TEST(PoissonConfiguration, WritesEveryKeyWithItsTypeAndTheEnumerationsMarked)
{
	PointCloud cloud = twoPoints();
	PoissonSurfaceReconstructionAlgorithm algorithm(&cloud);
	Properties p;
	algorithm.configuration(&p);
	// Level and samples start away from the expected 7 and 1.5, so the checks below pass only if
	// param really wrote them.
	int level = 0;
	double r1 = 0, r2 = 0, angle = 0, spacing = -1, threshold = -1;
	float samples = 0;
	EXPECT_TRUE(p.param("Level", level));
	EXPECT_TRUE(p.param("Spacing", spacing));
	EXPECT_TRUE(p.param("SurfaceDistR1", r1));
	EXPECT_TRUE(p.param("SurfaceDistR2", r2));
	EXPECT_TRUE(p.param("MaxAngleDegrees", angle));
	EXPECT_TRUE(p.param("DensityThreshold", threshold));
	EXPECT_TRUE(p.param("SamplesPerNode", samples));
	EXPECT_EQ(level, 7);
	EXPECT_EQ(samples, 1.5f);
	// only the capitalised key exists: a lookup of "samplesPerNode" falls back
	EXPECT_FALSE(p.hasParam("samplesPerNode"));
	for (const char* key : {"ColorSource", "DensityThresholdMode"})
	{
		int value = -1;
		EXPECT_TRUE(p.param(key, value)) << key;
		// Both enumerations are read as int but stored with the EnumAsInt type, which marks them
		// as enumerations.
		EXPECT_EQ(p.paramType(key), PropertiesDetail::EnumAsInt) << key;
	}

	// a written configuration reaches the parameters
	p.setParam<int>("Level", 4);
	// Written as float, the same type it was read with above.
	p.setParam<float>("SamplesPerNode", 2.5f);
	p.setParam<int>("ColorSource", PoissonSurfaceReconstructionAlgorithm::DENSITY);
	p.setParam<int>("DensityThresholdMode", PoissonReconstruction::MEDIAN_DENSITY);
	// configure reads the tree back into the parameters, and each getter below checks one written
	// value.
	algorithm.configure(&p);
	EXPECT_EQ(algorithm.level(), 4);
	EXPECT_EQ(algorithm.samplesPerNode(), 2.5f);
	EXPECT_EQ(algorithm.colorSource(), PoissonSurfaceReconstructionAlgorithm::DENSITY);
	EXPECT_EQ(algorithm.densityThresholdMode(), PoissonReconstruction::MEDIAN_DENSITY);
}

TEST(TriangulationConfiguration, KeysKeepTheirCasingAndTypes)
{
	PointCloud cloud = twoPoints();
	PointCloudTriangulationAlgorithm algorithm(&cloud);
	Properties p;
	algorithm.configuration(&p);
	double radius = 0, angle = 0;
	int neighbours = 0;
	// consistency starts true, so the expected false can only come from the tree. searchRadius
	// alone begins in lower case, and the test fixes that mixed casing.
	bool consistency = true;
	EXPECT_TRUE(p.param("searchRadius", radius));
	EXPECT_TRUE(p.param("MaximumNearestNeighbors", neighbours));
	EXPECT_TRUE(p.param("MaximumSurfaceAngle", angle));
	EXPECT_TRUE(p.param("NormalConsistency", consistency));
	EXPECT_EQ(radius, 10.0);
	EXPECT_EQ(neighbours, 20);
	EXPECT_EQ(angle, 45.0);
	EXPECT_FALSE(consistency);
}

}    // namespace
