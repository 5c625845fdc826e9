/*
 * Tests the point cloud overlap algorithm, which matches each source point to its nearest target
 * point in world coordinates. A match needs both a distance threshold and a normal-angle
 * threshold, and the algorithm reports matched fractions, masks and, on request, an RMS of match
 * distances. Grids with countable overlaps check the fractions, masks, RMS, frames and exported
 * clouds. Parametrised cases probe the angle rule and the search trees kept between runs, and a
 * search over every pair of points checks random clouds. Queries need compute() with the overlap
 * map enabled; invalid settings, matrices or null clouds make compute() report InvalidInput.
 */
#include <kestrava/algorithms/geometry/PointCloudOverlapAlgorithm.h>
#include <kestrava/data/Mesh.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

using namespace Kestrava;

namespace {

// A flat grid of points on z = 0 in its own coordinates, spacing 1, with
// normals along +z. Rows at odd x are raised by `oddRowHeight`.
PointCloud grid(int xFrom, int xTo, int yFrom, int yTo, double oddRowHeight = 0.0, bool withNormals = true)
{
	std::vector<Eigen::Vector3d> points, normals;
	// The grid holds (xTo - xFrom + 1) (yTo - yFrom + 1) points; grid(0, 9, 0, 9) gives 100.
	for (int x = xFrom; x <= xTo; ++x)
		for (int y = yFrom; y <= yTo; ++y)
		{
			points.emplace_back(x, y, (x % 2 != 0) ? oddRowHeight : 0.0);
			if (withNormals)
				normals.emplace_back(0.0, 0.0, 1.0);
		}
	// The cloud gets no colours.
	return PointCloud(points, normals, {});
}

Eigen::Matrix4d pose(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = rotation;
	m.topRightCorner<3, 1>() = translation;
	return m;
}

Eigen::Matrix3d someRotation()
{
	// A fixed, non-trivial rotation; its transpose serves as a second, different frame.
	return (Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()) * Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitX()))
		.toRotationMatrix();
}

// Expresses `cloud` (given in world coordinates) in the frame of `toWorld`
// and attaches that matrix, so that the world position is unchanged.
void moveIntoFrame(PointCloud& cloud, const Eigen::Matrix4d& toWorld)
{
	const Eigen::Matrix4d fromWorld = toWorld.inverse();
	for (auto& p : cloud.points())
		p = fromWorld.topLeftCorner<3, 3>() * p + fromWorld.topRightCorner<3, 1>();
	for (auto& n : cloud.normals())
		n = fromWorld.topLeftCorner<3, 3>() * n;
	// The frame's matrix brings the local points back to their original world positions.
	cloud.setMatrixToWorld(toWorld);
}

size_t countTrue(const std::vector<bool>& mask)
{
	size_t n = 0;
	for (bool b : mask)
		n += b ? 1 : 0;
	return n;
}

}    // namespace

// Cloud A: 10 x 10 grid at z = 0. Cloud B: 10 x 5 grid shifted by 5 in x and
// lifted to z = 0.3 (even x) / 0.6 (odd x). With a matching distance of 1,
// exactly the 25 points of A above which B lies match (their nearest B point
// is straight above), and the 25 points of B over A match back.
class KnownOverlap : public ::testing::Test
{
protected:
	void SetUp() override
	{
		a = grid(0, 9, 0, 9);
		// B has 10 x 5 = 50 points at x 5..14, y 0..4; odd columns get 0.3 here and a further 0.3
		// below.
		b = grid(5, 14, 0, 4, 0.3);
		for (auto& p : b.points())
			p.z() += 0.3;
	}

	std::unique_ptr<PointCloudOverlapAlgorithm> run(bool bidirectional, bool withRMS)
	{
		auto alg = std::make_unique<PointCloudOverlapAlgorithm>(std::vector<PointCloud*>{&a, &b});
		alg->setComputeBidirectionalOverlap(bidirectional);
		alg->setComputeRMS(withRMS);
		// Threshold 1 against a grid spacing of 1: any neighbour off the vertical is at least
		// sqrt(1 + 0.09) away, so only points straight above match.
		alg->setMatchingDistanceThreshold(1.0);
		alg->setComputeOverlapMap(true);
		alg->compute();
		EXPECT_EQ(alg->status(), Algorithm::Success);
		return alg;
	}

	// 15 of the 25 matched points of A lie at odd... x = 5..9: x = 5, 7, 9
	// odd (distance 0.6), x = 6, 8 even (distance 0.3); 5 points per x.
	static double expectedRMS() { return std::sqrt((3 * 0.36 + 2 * 0.09) / 5.0); }

	PointCloud a, b;
};

TEST_F(KnownOverlap, BidirectionalFractionsMasksAndRMS)
{
	auto alg = run(true, true);
	std::vector<bool> maskA, maskB;
	// 25 of A's 100 points match, and 25 of B's 50.
	EXPECT_DOUBLE_EQ(alg->overlap(0, 1, &maskA), 25.0 / 100.0);
	EXPECT_DOUBLE_EQ(alg->overlap(1, 0, &maskB), 25.0 / 50.0);
	ASSERT_EQ(maskA.size(), 100u);
	ASSERT_EQ(maskB.size(), 50u);
	for (size_t k = 0; k < a.points().size(); ++k)
	{
		const auto& p = a.points()[k];
		EXPECT_EQ(maskA[k], p.x() >= 5 && p.y() <= 4) << p.transpose();
	}
	for (size_t k = 0; k < b.points().size(); ++k)
		EXPECT_EQ(maskB[k], b.points()[k].x() <= 9) << b.points()[k].transpose();
	EXPECT_NEAR(alg->rms(0, 1), expectedRMS(), 1e-12);
	// Both directions use the same 25 vertical pairs, so the RMS is the same.
	EXPECT_NEAR(alg->rms(1, 0), expectedRMS(), 1e-12);
	// a cloud overlaps itself entirely
	EXPECT_DOUBLE_EQ(alg->overlap(1, 1, nullptr), 1.0);
	EXPECT_DOUBLE_EQ(alg->rms(1, 1), 0.0);
}

TEST_F(KnownOverlap, OneWayComputesEachPairOnceFromTheLowerIndex)
{
	auto alg = run(false, false);
	std::vector<bool> maskA, maskB;
	EXPECT_DOUBLE_EQ(alg->overlap(0, 1, &maskA), 0.25);
	// Without bidirectional overlap, the reverse query returns the fraction of the pair computed
	// from index 0, here 0.25.
	EXPECT_DOUBLE_EQ(alg->overlap(1, 0, &maskB), 0.25);
	EXPECT_EQ(countTrue(maskA), 25u);
	// B's mask marks the points that were A's nearest matches
	ASSERT_EQ(maskB.size(), 50u);
	for (size_t k = 0; k < b.points().size(); ++k)
		EXPECT_EQ(maskB[k], b.points()[k].x() <= 9);
	// -1 marks an RMS that was not requested.
	EXPECT_EQ(alg->rms(0, 1), -1.0);
	EXPECT_EQ(alg->rms(1, 0), -1.0);
}

TEST_F(KnownOverlap, CloudsAreComparedInWorldCoordinates)
{
	const Eigen::Matrix4d frameA = pose(someRotation(), Eigen::Vector3d(100, -20, 7));
	const Eigen::Matrix4d frameB = pose(someRotation().transpose(), Eigen::Vector3d(-3, 50, 1));
	moveIntoFrame(a, frameA);
	moveIntoFrame(b, frameB);
	auto alg = run(true, true);
	// Both clouds now have local coordinates in different frames, but the world positions and the
	// expected results are unchanged.
	EXPECT_DOUBLE_EQ(alg->overlap(0, 1, nullptr), 0.25);
	EXPECT_DOUBLE_EQ(alg->overlap(1, 0, nullptr), 0.5);
	EXPECT_NEAR(alg->rms(0, 1), expectedRMS(), 1e-9);

	// the same clouds without their frames no longer meet
	a.setMatrixToWorld(Eigen::Matrix4d::Identity());
	// The algorithm is rerun on the same inputs and must take up the changed matrix.
	alg->compute();
	EXPECT_DOUBLE_EQ(alg->overlap(0, 1, nullptr), 0.0);
	// Without any match, the RMS is NaN rather than 0.
	EXPECT_TRUE(std::isnan(alg->rms(0, 1)));
}

TEST_F(KnownOverlap, ExportHoldsTheOverlappingPointsOfEachCloud)
{
	const Eigen::Matrix4d frameB = pose(someRotation(), Eigen::Vector3d(1, 2, 3));
	moveIntoFrame(b, frameB);
	b.setName("second");
	PointCloudOverlapAlgorithm alg({&a, &b});
	alg.setMatchingDistanceThreshold(1.0);
	alg.setExportOverlapPointClouds(true);
	alg.compute();
	ASSERT_EQ(alg.status(), Algorithm::Success);
	// takeOutput hands the exported clouds to the test, and the later checks rely on them
	// outliving further runs.
	OwningDataList out = alg.takeOutput();
	auto clouds = out.extractAll<PointCloud>(Data::Any);
	ASSERT_EQ(clouds.size(), 2u);
	EXPECT_EQ(clouds[0]->size(), 25);
	EXPECT_EQ(clouds[1]->size(), 25);
	EXPECT_EQ(clouds[1]->name(), "second");
	// Exported clouds keep the source's name, world matrix and normals.
	EXPECT_TRUE(clouds[1]->matrixToWorld().isApprox(frameB));
	EXPECT_TRUE(clouds[1]->hasNormals());
	// points stay in their cloud's own coordinates
	for (const auto& p : clouds[1]->points())
	{
		const Eigen::Vector3d world = frameB.topLeftCorner<3, 3>() * p + frameB.topRightCorner<3, 1>();
		EXPECT_LE(world.x(), 9.0 + 1e-9);
	}
	// the outputs are independent of the algorithm and its inputs
	alg.compute();
	EXPECT_EQ(clouds[0]->size(), 25);
}

struct AngleCase
{
	Eigen::Vector3d targetNormal;
	// Angle threshold in degrees, applied without regard to the orientation of the normals.
	double threshold;
	bool matches;
};

class NormalAngle : public ::testing::TestWithParam<AngleCase>
{
};

TEST_P(NormalAngle, DecidesTheMatch)
{
	const AngleCase& c = GetParam();
	PointCloud source = grid(0, 2, 0, 2);
	PointCloud target = grid(0, 2, 0, 2);
	for (auto& n : target.normals())
		n = c.targetNormal;
	// The two 3x3 grids coincide, so every distance is zero and the normal angle alone decides;
	// (1, 0, 1) lies 45 degrees from +z.
	PointCloudOverlapAlgorithm alg({&source, &target});
	alg.setMatchingAngleThreshold(c.threshold);
	alg.setComputeOverlapMap(true);
	alg.compute();
	EXPECT_DOUBLE_EQ(alg.overlap(0, 1, nullptr), c.matches ? 1.0 : 0.0);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, NormalAngle,
	::testing::Values(AngleCase{Eigen::Vector3d(0, 0, 1), 0.0, true},                  // parallel at a zero threshold
					  AngleCase{Eigen::Vector3d(0, 0, -1), 0.0, true},                 // orientation is ignored
					  AngleCase{Eigen::Vector3d(1, 0, 1), 30.0, false},                // 45 degrees
					  AngleCase{Eigen::Vector3d(1, 0, 1), 50.0, true},                 // normals need not be unit
					  AngleCase{Eigen::Vector3d(1, 0, 0), 89.0, false},                // perpendicular
					  AngleCase{Eigen::Vector3d(1, 0, 0), 120.0, true},                // any angle
					  AngleCase{Eigen::Vector3d(0, 0, 0), 0.0, true}));                // unusable normal: no angle test

TEST(PointCloudOverlap, CloudsWithoutNormalsMatchByDistanceOnly)
{
	// Only the source lacks normals; the target's perpendicular normals then play no part.
	PointCloud source = grid(0, 3, 0, 3, 0.0, false);
	PointCloud target = grid(0, 3, 0, 3);
	for (auto& n : target.normals())
		n = Eigen::Vector3d::UnitX();
	PointCloudOverlapAlgorithm alg({&source, &target});
	alg.setComputeOverlapMap(true);
	alg.compute();
	EXPECT_DOUBLE_EQ(alg.overlap(0, 1, nullptr), 1.0);
}

TEST(PointCloudOverlap, EmptyAndNonFiniteSourcePoints)
{
	PointCloud empty;
	PointCloud target = grid(0, 3, 0, 3);
	PointCloud withNaN = grid(0, 1, 0, 1);
	withNaN.points()[0].x() = std::numeric_limits<double>::quiet_NaN();
	PointCloudOverlapAlgorithm alg({&empty, &target, &withNaN});
	alg.setMatchingDistanceThreshold(0.5);
	alg.setComputeRMS(true);
	alg.setComputeBidirectionalOverlap(true);
	alg.setComputeOverlapMap(true);
	alg.compute();
	ASSERT_EQ(alg.status(), Algorithm::Success);
	std::vector<bool> mask{true};
	// The mask starts non-empty to show that the query resizes it to the empty source.
	EXPECT_EQ(alg.overlap(0, 1, &mask), 0.0);
	EXPECT_TRUE(mask.empty());
	// The empty source has no match, so its RMS is NaN.
	EXPECT_TRUE(std::isnan(alg.rms(0, 1)));
	EXPECT_EQ(alg.overlap(1, 0, nullptr), 0.0);
	// the NaN point never matches, and the target's tree ignores it
	EXPECT_DOUBLE_EQ(alg.overlap(2, 1, &mask), 0.75);
	EXPECT_FALSE(mask[0]);
	// Only the 3 target points at the finite grid positions of withNaN match, out of 16.
	EXPECT_DOUBLE_EQ(alg.overlap(1, 2, nullptr), 3.0 / 16.0);
	// The NaN point does not match even its own copy.
	EXPECT_DOUBLE_EQ(alg.overlap(2, 2, nullptr), 0.75);
}

// Points at the ends of the range of doubles, whose distances overflow:
// the others keep their matches, and those points match only each other.
TEST(PointCloudOverlap, PointsAtTheEndsOfTheRangeOfDoubles)
{
	constexpr double kFar = std::numeric_limits<double>::max();
	PointCloud source = grid(0, 3, 0, 3);
	PointCloud target = grid(0, 3, 0, 3);
	for (PointCloud* cloud : {&source, &target})
	{
		cloud->points().emplace_back(kFar, -kFar, 0.0);
		cloud->points().emplace_back(-kFar, kFar, kFar);
		cloud->normals().resize(cloud->points().size(), Eigen::Vector3d::UnitZ());
	}
	PointCloudOverlapAlgorithm alg({&source, &target});
	alg.setMatchingDistanceThreshold(0.5);
	alg.setComputeOverlapMap(true);
	alg.compute();
	ASSERT_EQ(alg.status(), Algorithm::Success);
	std::vector<bool> mask;
	EXPECT_DOUBLE_EQ(alg.overlap(0, 1, &mask), 1.0);
	// 16 grid points plus the 2 extreme points, each matching its exact copy.
	EXPECT_EQ(countTrue(mask), 18u);
}

TEST(PointCloudOverlap, QueriesCheckIndicesAndThatAMapExists)
{
	PointCloud a = grid(0, 1, 0, 1);
	// The same cloud may appear twice in the input list.
	PointCloudOverlapAlgorithm alg({&a, &a});
	EXPECT_FALSE(alg.hasOverlapMap());
	// Before compute(), queries throw logic_error.
	EXPECT_THROW(alg.overlap(0, 1, nullptr), std::logic_error);
	EXPECT_THROW(alg.rms(0, 1), std::logic_error);
	alg.setComputeOverlapMap(true);
	alg.compute();
	EXPECT_TRUE(alg.hasOverlapMap());
	// With two clouds, -1 and 2 are out of range in either position.
	for (auto [i, j] : {std::pair{-1, 0}, {0, 2}, {2, 0}, {0, -1}})
	{
		EXPECT_THROW(alg.overlap(i, j, nullptr), std::out_of_range);
		EXPECT_THROW(alg.rms(i, j), std::out_of_range);
	}
}

TEST(PointCloudOverlap, InvalidSettingsOrPlacementsFailTheRunAndDropTheMap)
{
	PointCloud a = grid(0, 1, 0, 1);
	PointCloudOverlapAlgorithm alg({&a, &a});
	alg.setComputeOverlapMap(true);
	alg.compute();
	ASSERT_TRUE(alg.hasOverlapMap());
	for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
	{
		alg.setMatchingDistanceThreshold(bad);
		alg.compute();
		EXPECT_EQ(alg.status(), Algorithm::InvalidInput);
		EXPECT_FALSE(alg.hasOverlapMap());
		// A valid distance is restored, so that the next run fails only on the angle.
		alg.setMatchingDistanceThreshold(5.0);
		alg.setMatchingAngleThreshold(bad);
		alg.compute();
		EXPECT_EQ(alg.status(), Algorithm::InvalidInput);
		alg.setMatchingAngleThreshold(30.0);
	}
	// a world matrix the points cannot be placed with
	Eigen::Matrix4d projective = Eigen::Matrix4d::Identity();
	projective(3, 0) = 0.5;
	Eigen::Matrix4d notFinite = Eigen::Matrix4d::Identity();
	// A NaN translation is refused like a projective matrix.
	notFinite(0, 3) = std::numeric_limits<double>::quiet_NaN();
	for (const Eigen::Matrix4d& bad : {projective, notFinite})
	{
		PointCloud placed = grid(0, 1, 0, 1);
		placed.setMatrixToWorld(bad);
		PointCloudOverlapAlgorithm withBadMatrix({&a, &placed});
		withBadMatrix.setComputeOverlapMap(true);
		withBadMatrix.compute();
		EXPECT_EQ(withBadMatrix.status(), Algorithm::InvalidInput);
		EXPECT_FALSE(withBadMatrix.hasOverlapMap());
	}
	PointCloudOverlapAlgorithm withNull({&a, nullptr});
	withNull.setComputeOverlapMap(true);
	withNull.compute();
	EXPECT_EQ(withNull.status(), Algorithm::InvalidInput);
}

TEST(PointCloudOverlap, CreateCompatibleWantsPointCloudsOnly)
{
	PointCloud a = grid(0, 1, 0, 1);
	Mesh mesh;
	EXPECT_FALSE(PointCloudOverlapAlgorithm::createCompatible(DataList(), nullptr));
	EXPECT_FALSE(PointCloudOverlapAlgorithm::createCompatible(DataList{&a, nullptr}, nullptr));
	EXPECT_FALSE(PointCloudOverlapAlgorithm::createCompatible(DataList{&a, &mesh}, nullptr));
	// A single point cloud is accepted.
	EXPECT_TRUE(PointCloudOverlapAlgorithm::createCompatible(DataList{&a}, nullptr));
	Algorithm* created = nullptr;
	EXPECT_TRUE(PointCloudOverlapAlgorithm::createCompatible(DataList{&a, &a}, &created));
	// The test takes ownership of the created algorithm.
	std::unique_ptr<Algorithm> owned(created);
	auto* overlap = dynamic_cast<PointCloudOverlapAlgorithm*>(owned.get());
	ASSERT_NE(overlap, nullptr);
	EXPECT_EQ(overlap->numberOfClouds(), 2);
}

TEST(PointCloudOverlap, InitialSettingsAndParameters)
{
	PointCloud dummy({{1, 0, 0}, {-1, 0, 0}}, {{1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {-1, 0, 0}}, 0, 0, "");
	PointCloudOverlapAlgorithm alg({&dummy, &dummy});
	EXPECT_FALSE(alg.computeBidirectionalOverlap());
	EXPECT_FALSE(alg.computeRMS());
	// Default thresholds: distance 5 and angle 30 degrees.
	EXPECT_EQ(alg.matchingDistanceThreshold(), 5.0);
	EXPECT_EQ(alg.matchingAngleThreshold(), 30.0);
	EXPECT_EQ(alg.status(), Algorithm::NotComputed);

	// the settings travel through the configuration like any parameter
	Properties p;
	alg.setMatchingDistanceThreshold(2.5);
	alg.setComputeRMS(true);
	// configuration writes the settings into p, and configure reads them into another instance.
	alg.configuration(&p);
	PointCloudOverlapAlgorithm other({&dummy});
	other.configure(&p);
	EXPECT_EQ(other.matchingDistanceThreshold(), 2.5);
	EXPECT_TRUE(other.computeRMS());
}

namespace {

// n points spread over a 40 x 40 patch, a few of them not finite, with
// random normals; placed by `toWorld`.
PointCloud randomCloud(std::mt19937& rng, size_t n, double x0, const Eigen::Matrix4d& toWorld)
{
	std::uniform_real_distribution<double> u(0.0, 1.0);
	std::vector<Eigen::Vector3d> points, normals;
	for (size_t k = 0; k < n; ++k)
	{
		// Points span x0..x0 + 40 in x, 0..40 in y and 0..2 in z.
		points.emplace_back(x0 + 40.0 * u(rng), 40.0 * u(rng), 2.0 * u(rng));
		// The normals are not unit length and are tilted at random.
		normals.emplace_back(u(rng) - 0.5, u(rng) - 0.5, 1.0);
		// A few points get a NaN y: 7 of 6000, 6 of 5000.
		if (k % 997 == 3)
			points.back().y() = std::numeric_limits<double>::quiet_NaN();
	}
	PointCloud cloud(points, normals, {});
	moveIntoFrame(cloud, toWorld);
	return cloud;
}

struct Reference
{
	// sourceMask marks the matched source points; targetHits marks the target points that some
	// match chose as nearest.
	std::vector<bool> sourceMask, targetHits;
	double rms = 0.0;
};

// The overlap of `source` on `target` by trying every pair of points.
Reference bruteForce(const PointCloud& source, const PointCloud& target, double distance, double degrees)
{
	auto world = [](const PointCloud& c, size_t k) {
		return Eigen::Vector3d(c.matrixToWorld().topLeftCorner<3, 3>() * c.points()[k] + c.matrixToWorld().topRightCorner<3, 1>());
	};
	auto worldNormal = [](const PointCloud& c, size_t k) {
		// Normals are normalised after rotation, so the dot product below is a cosine.
		return Eigen::Vector3d((c.matrixToWorld().topLeftCorner<3, 3>() * c.normals()[k]).normalized());
	};
	Reference out;
	out.sourceMask.assign(source.points().size(), false);
	out.targetHits.assign(target.points().size(), false);
	double sum = 0.0;
	size_t matched = 0;
	for (size_t k = 0; k < source.points().size(); ++k)
	{
		const Eigen::Vector3d p = world(source, k);
		double best = std::numeric_limits<double>::infinity();
		size_t nearest = 0;
		for (size_t t = 0; t < target.points().size(); ++t)
		{
			// A NaN distance fails both comparisons, so such a target point is never chosen.
			const double d2 = (world(target, t) - p).squaredNorm();
			if (d2 < best)
				best = d2;
			// When distances tie, the later index becomes the nearest point.
			if (d2 == best)
				nearest = t;
		}
		// Written as a negation, so an infinite or NaN best distance also counts as no match.
		if (!(best <= distance * distance))
			continue;
		// The absolute value makes opposite normals count as parallel.
		if (std::abs(worldNormal(source, k).dot(worldNormal(target, nearest))) < std::cos(degrees * M_PI / 180.0))
			continue;
		out.sourceMask[k] = true;
		out.targetHits[nearest] = true;
		sum += best;
		++matched;
	}
	// With no match this is 0/0, which gives NaN.
	out.rms = std::sqrt(sum / static_cast<double>(matched));
	return out;
}

}    // namespace

// Clouds large enough to be searched on several threads, in frames of their
// own, against a search over every pair of points.
TEST(PointCloudOverlap, MatchesASearchOverEveryPair)
{
	// A fixed seed keeps the clouds reproducible.
	std::mt19937 rng(11);
	PointCloud a = randomCloud(rng, 6000, 0.0, pose(someRotation(), Eigen::Vector3d(10, -5, 3)));
	// a spans x 0..40 and b spans 20..60 before their frames, so they overlap over half their
	// width.
	PointCloud b = randomCloud(rng, 5000, 20.0, pose(someRotation().transpose(), Eigen::Vector3d(-7, 2, 30)));
	PointCloudOverlapAlgorithm alg({&a, &b});
	alg.setMatchingDistanceThreshold(0.4);
	alg.setMatchingAngleThreshold(25.0);
	alg.setComputeRMS(true);
	alg.setComputeOverlapMap(true);
	alg.compute();
	ASSERT_EQ(alg.status(), Algorithm::Success);

	const Reference forward = bruteForce(a, b, 0.4, 25.0);
	std::vector<bool> mask;
	alg.overlap(0, 1, &mask);
	EXPECT_EQ(mask, forward.sourceMask);
	// Guards against a reference that agrees only because almost nothing matched.
	EXPECT_GT(countTrue(mask), 300u);
	EXPECT_NEAR(alg.rms(0, 1), forward.rms, 1e-12);
	alg.overlap(1, 0, &mask);
	// One-way, the reverse mask marks the target points that were hit.
	EXPECT_EQ(mask, forward.targetHits);

	alg.setComputeBidirectionalOverlap(true);
	alg.compute();
	const Reference backward = bruteForce(b, a, 0.4, 25.0);
	alg.overlap(1, 0, &mask);
	EXPECT_EQ(mask, backward.sourceMask);
	EXPECT_NEAR(alg.rms(1, 0), backward.rms, 1e-12);
}

// A run keeps the search trees of its clouds for the next one. Each change
// below alters the answer: the next run must give what a new algorithm gives.
struct CloudChange
{
	const char* name;
	void (*apply)(PointCloud& target);
};

class KeptSearchTrees : public ::testing::TestWithParam<CloudChange>
{
};

TEST_P(KeptSearchTrees, FollowChangesOfTheirClouds)
{
	PointCloud source = grid(0, 9, 0, 9);
	// A 10 x 10 target at x 5..14, lifted by 0.5, covers half the source: 50 of 100 points.
	PointCloud target = grid(5, 14, 0, 9);
	for (auto& p : target.points())
		p.z() += 0.5;
	PointCloudOverlapAlgorithm kept({&source, &target});
	kept.setMatchingDistanceThreshold(1.0);
	kept.setComputeOverlapMap(true);
	kept.compute();
	ASSERT_DOUBLE_EQ(kept.overlap(0, 1, nullptr), 0.5);

	// The cloud is changed between runs of the same algorithm.
	GetParam().apply(target);
	kept.compute();
	PointCloudOverlapAlgorithm fresh({&source, &target});
	fresh.setMatchingDistanceThreshold(1.0);
	fresh.setComputeOverlapMap(true);
	fresh.compute();
	ASSERT_EQ(kept.status(), Algorithm::Success);
	std::vector<bool> keptMask, freshMask;
	for (auto [i, j] : {std::pair{0, 1}, {1, 0}})
	{
		EXPECT_EQ(kept.overlap(i, j, &keptMask), fresh.overlap(i, j, &freshMask)) << i << " -> " << j;
		EXPECT_EQ(keptMask, freshMask) << i << " -> " << j;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Changes, KeptSearchTrees,
	::testing::Values(
		CloudChange{"PointMovedAway", [](PointCloud& t) { t.points()[3].z() = 50.0; }},
		CloudChange{"PointNoLongerFinite", [](PointCloud& t) { t.points()[3].x() = std::numeric_limits<double>::infinity(); }},
		CloudChange{"PointsRemoved",
					[](PointCloud& t) {
						// Keeps only the target's first column, at x = 5.
						t.points().resize(10);
						t.normals().resize(10);
					}},
		CloudChange{"PointsAdded",
					[](PointCloud& t) {
						// The added point lies 0.5 above source point (2, 2).
						t.points().emplace_back(2.0, 2.0, 0.5);
						t.normals().emplace_back(0.0, 0.0, 1.0);
					}},
		CloudChange{"Moved", [](PointCloud& t) { t.setMatrixToWorld(pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-3, 0, 0))); }},
		CloudChange{"SamePlaceInANewFrame",
					[](PointCloud& t) { moveIntoFrame(t, pose(someRotation(), Eigen::Vector3d(1, 2, 3))); }},
		CloudChange{"NormalsTurned",
					[](PointCloud& t) {
						// Normals perpendicular to the source's fail the 30-degree default, so no
						// point matches.
						for (auto& n : t.normals())
							n = Eigen::Vector3d::UnitX();
					}}),
	[](const ::testing::TestParamInfo<CloudChange>& info) { return std::string(info.param.name); });
