/*
 * Checks the mesh collision detection against pairs of cubes whose surface distances are known
 * exactly. `cube` builds subdivided cubes, and `pose` and `rotation` compose world matrices. A
 * parametrised suite moves each placed pair through several common frames and compares distances
 * and collision answers with the exact gap, using margins just below and above it. Further tests
 * cover groups, scaled and mirrored matrices, refused input, the box test that answers without
 * hierarchies, and `hierarchiesBuilt`. That counter is static and shared by every test, so each
 * test only compares it before and after its own calls.
 */
#include <kestrava/algorithms/geometry/MeshGroupCollisionDetection.h>
#include <kestrava/algorithms/cropping/MeshCollisionDetectionAlgorithm.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Kestrava;

namespace {

const double kHalf = 1.0;    // half edge of every test cube
// A cube turned 45 degrees about an axis reaches kHalf * kSqrt2 from its centre along a
// perpendicular axis; the edge placements below rely on this.
const double kSqrt2 = std::sqrt(2.0);

// A cube of half edge kHalf centred at the origin; each face is split into
// `cells` x `cells` squares of two triangles, so the hierarchy has depth.
Mesh cube(int cells = 1)
{
	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> triangles;
	for (int axis = 0; axis < 3; ++axis)
		for (double side : {-1.0, 1.0})
		{
			// u and v are the two other axes in cyclic order, so each face spans them; for axis 2
			// they are 0 and 1.
			const int u = (axis + 1) % 3, v = (axis + 2) % 3;
			// Each face gets its own vertices, so neighbouring faces share none and its triangles
			// are offset by this index.
			const int first = static_cast<int>(vertices.size());
			for (int i = 0; i <= cells; ++i)
				for (int j = 0; j <= cells; ++j)
				{
					Eigen::Vector3d p;
					p[axis] = side * kHalf;
					// i = 0..cells maps evenly onto -kHalf..kHalf; with cells = 8, i = 4 gives 0.
					p[u] = -kHalf + 2.0 * kHalf * i / cells;
					p[v] = -kHalf + 2.0 * kHalf * j / cells;
					vertices.push_back(p);
				}
			for (int i = 0; i < cells; ++i)
				for (int j = 0; j < cells; ++j)
				{
					// The face grid is stored row by row with cells + 1 vertices per row: a and b
					// are neighbours along v, and c and d lie one row further along u. With cells
					// = 1, they are first, first + 1, first + 2 and first + 3.
					const int a = first + i * (cells + 1) + j, b = a + 1, c = a + cells + 1, d = c + 1;
					// Two triangles per square, sharing the diagonal b-c.
					triangles.emplace_back(a, c, b);
					triangles.emplace_back(b, c, d);
				}
		}
	// The result has 6 (cells + 1)^2 vertices and 12 cells^2 triangles; cells = 8 gives 486 and
	// 768.
	return Mesh(vertices, triangles);
}

// A rigid placement: rotation in the top-left 3x3 block and translation in the last column, with
// the bottom row left at 0 0 0 1.
Eigen::Matrix4d pose(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = rotation;
	m.topRightCorner<3, 1>() = translation;
	return m;
}

Eigen::Matrix3d rotation(double angle, const Eigen::Vector3d& axis)
{
	// The axis is normalised here, so callers may pass axes such as {1, -2, 0.5}.
	return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

}    // namespace

// Relative placements of cube B with respect to cube A (both of half edge 1)
// and the exact distance between their surfaces.
struct Placement
{
	const char* name;
	Eigen::Matrix4d relativeA;    // A's own pose before the common frame
	Eigen::Matrix4d relativeB;
	// Exact distance between the surfaces; zero for touching or interpenetrating cubes.
	double distance;
	// Whether a zero margin must already report a collision; this separates touching and
	// overlapping placements from separated ones.
	bool collidesWithoutMargin;
};

// Each placement is paired with a cell count, so it is checked on a coarse cube and on a
// subdivided one.
class CubePair : public ::testing::TestWithParam<std::tuple<Placement, int>>
{
};

std::vector<Placement> placements()
{
	const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
	const Eigen::Matrix3d z45 = rotation(M_PI / 4, Eigen::Vector3d::UnitZ());
	const Eigen::Matrix3d y45 = rotation(M_PI / 4, Eigen::Vector3d::UnitY());
	const Eigen::Matrix4d origin = Eigen::Matrix4d::Identity();
	// Worked gaps: "apart" puts B's near face at 1.5 against A's at 1, giving 0.5. "apart
	// diagonally" leaves 0.3 in x and 0.4 in y, so sqrt(0.09 + 0.16) = 0.5. In "edge to face", B's
	// edge lies at 1 + sqrt2 + 0.25 - sqrt2 = 1.25. In "edge into face" it lies at 0.75, inside A.
	// In "edge to edge", A's edge reaches x = sqrt2 and B's edge starts at sqrt2 + 0.125.
	return {
		{"apart", origin, pose(I, {2 * kHalf + 0.5, 0, 0}), 0.5, false},
		{"apart diagonally", origin, pose(I, {2 * kHalf + 0.3, 2 * kHalf + 0.4, 0}), 0.5, false},
		{"face to face", origin, pose(I, {2 * kHalf, 0.25, -0.5}), 0.0, true},
		{"interpenetrating", origin, pose(I, {kHalf, 0.5, 0.25}), 0.0, true},
		// B turned so that a vertical edge faces A's face
		{"edge to face", origin, pose(z45, {kHalf + kHalf * kSqrt2 + 0.25, 0, 0}), 0.25, false},
		// crossing edges: A's vertical edge against B's horizontal edge
		{"edge to edge", pose(z45, Eigen::Vector3d::Zero()), pose(y45, {2 * kHalf * kSqrt2 + 0.125, 0.3, 0.2}), 0.125,
		 false},
		{"edge into face", origin, pose(z45, {kHalf + kHalf * kSqrt2 - 0.25, 0, 0}), 0.0, true},
	};
}

TEST_P(CubePair, CollisionAndDistanceInAnyCommonFrame)
{
	const auto& [placement, cells] = GetParam();
	Mesh a = cube(cells), b = cube(cells);
	// the pair is moved as a whole: distances must not change
	for (const Eigen::Matrix4d& frame :
		 std::vector<Eigen::Matrix4d>{Eigen::Matrix4d::Identity(), pose(rotation(1.1, {1, -2, 0.5}), {30, -7, 12.5}),
		  pose(rotation(-2.5, {0.3, 1, 1}), {-0.001, 1e3, 4})})
	{
		// The common frame multiplies from the left, so the relative placement, and with it the
		// distance, stays the same in every frame.
		a.setMatrixToWorld(frame * placement.relativeA);
		b.setMatrixToWorld(frame * placement.relativeB);
		// A fresh detection per frame, so the mesh ids again start at 0.
		MeshGroupCollisionDetection detection;
		// The two meshes go into groups 1 and 2, so meshMinDistance(idA, 2) measures A against B's
		// group.
		const int idA = detection.addMeshToGroup(a, 1);
		const int idB = detection.addMeshToGroup(b, 2);
		ASSERT_EQ(idA, 0);
		ASSERT_EQ(idB, 1);

		EXPECT_NEAR(detection.meshDistance(idA, idB), placement.distance, 1e-9) << placement.name;
		EXPECT_NEAR(detection.meshMinDistance(idA, 2), placement.distance, 1e-9) << placement.name;
		if (placement.distance > 0)
		{
			// Margins 1% either side of the gap, e.g. 0.495 and 0.505 for a gap of 0.5; a
			// collision means the gap is smaller than the margin.
			const float below = static_cast<float>(placement.distance) * 0.99f;
			const float above = static_cast<float>(placement.distance) * 1.01f;
			EXPECT_FALSE(detection.doMeshesCollide(idA, idB, 0.0f)) << placement.name;
			EXPECT_FALSE(detection.doMeshesCollide(idA, idB, below)) << placement.name;
			EXPECT_TRUE(detection.doMeshesCollide(idA, idB, above)) << placement.name;
			EXPECT_FALSE(detection.doMeshGroupsCollide(1, 2, below)) << placement.name;
			// The group order is swapped against the line above; the answer must not depend on it.
			EXPECT_TRUE(detection.doMeshGroupsCollide(2, 1, above)) << placement.name;
		}
		else if (placement.collidesWithoutMargin && frame.isIdentity())
		{
			// exact contact is decidable only without rounding in the frame
			EXPECT_TRUE(detection.doMeshesCollide(idA, idB, 0.0f)) << placement.name;
			EXPECT_TRUE(detection.doMeshGroupsCollide(1, 2, 0.0f)) << placement.name;
		}
		else
		{
			// In rotated frames, contact is checked with a margin of 1e-6 that absorbs rounding.
			EXPECT_TRUE(detection.doMeshesCollide(idA, idB, 1e-6f)) << placement.name;
		}
	}
}

// The two-mesh algorithm answers as the detection does, and builds no
// hierarchy for meshes whose boxes lie apart by more than the safety distance.
TEST_P(CubePair, AlgorithmAnswersAsTheDetectionAndBuildsOnlyWhereTheBoxesMeet)
{
	const auto& [placement, cells] = GetParam();
	Mesh a = cube(cells), b = cube(cells);
	a.setMatrixToWorld(placement.relativeA);
	b.setMatrixToWorld(placement.relativeB);
	MeshCollisionDetectionAlgorithm algorithm(a, b);
	for (const float safety : {0.0f, 0.2f, 0.4f, 0.6f})
	{
		algorithm.setSafetyDistance(safety);
		// A positive gap collides only when it is smaller than the safety distance; for "apart"
		// (0.5) this happens only at 0.6. For zero distance, any positive safety distance
		// collides, and at zero safety the answer follows collidesWithoutMargin.
		const bool expected = placement.distance > 0 ? placement.distance < safety : placement.collidesWithoutMargin || safety > 0.0f;
		// The static counter is read before the call, so only hierarchies built by this query
		// count.
		const size_t before = MeshGroupCollisionDetection::hierarchiesBuilt();
		EXPECT_EQ(algorithm.doMeshesCollide(), std::optional<bool>(expected)) << placement.name << ", safety " << safety;
		// When the boxes lie apart by more than the safety distance, the answer must come from the
		// boxes alone, without building a hierarchy.
		if (MeshGroupCollisionDetection::worldBoxesApart(a, b, safety))
		{
			EXPECT_EQ(MeshGroupCollisionDetection::hierarchiesBuilt(), before) << placement.name << ", safety " << safety;
		}
	}
}

// Seven placements times cell counts 1 and 8 give 14 cases.
INSTANTIATE_TEST_SUITE_P(Cubes, CubePair, ::testing::Combine(::testing::ValuesIn(placements()), ::testing::Values(1, 8)),
						 [](const auto& info) {
							 // Spaces become underscores, so "edge to face" with 8 cells is named
							 // edge_to_face_8; gtest names may not contain spaces.
							 std::string name = std::get<0>(info.param).name;
							 for (char& c : name)
								 if (c == ' ')
									 c = '_';
							 return name + "_" + std::to_string(std::get<1>(info.param));
						 });

TEST(MeshGroupCollision, InterpenetratingCubesCollideInAnyFrame)
{
	Mesh a = cube(), b = cube();
	const Eigen::Matrix4d frame = pose(rotation(0.9, {1, 1, 0}), {5, 6, 7});
	a.setMatrixToWorld(frame);
	b.setMatrixToWorld(frame * pose(rotation(0.3, {0, 0, 1}), {kHalf, 0.2, 0.1}));
	MeshGroupCollisionDetection detection;
	// Both meshes are in group 0, so the group query tests them against each other.
	detection.addMeshToGroup(a, 0);
	detection.addMeshToGroup(b, 0);
	EXPECT_TRUE(detection.doMeshesCollide(0, 1, 0.0f));
	EXPECT_TRUE(detection.doMeshGroupsCollide(0, 0, 0.0f));
	// Mesh 0 against its own group excludes itself, so the 0 comes from mesh 1.
	EXPECT_EQ(detection.meshMinDistance(0, 0), 0.0f);
}

TEST(MeshGroupCollision, MovingAMeshChangesTheAnswer)
{
	Mesh a = cube(4), b = cube(4);
	b.setMatrixToWorld(pose(Eigen::Matrix3d::Identity(), {10, 0, 0}));
	MeshGroupCollisionDetection detection;
	detection.addMeshToGroup(a, 7);
	detection.addMeshToGroup(b, 9);
	EXPECT_FALSE(detection.doMeshGroupsCollide(7, 9, 0.0f));
	// B sits at x = 10 with half edge 1, so its faces are 10 - 1 - 1 = 8 apart from A's.
	EXPECT_NEAR(detection.meshMinDistance(1, 7), 8.0, 1e-9);

	// The matrix changes after the mesh was added; the detection must answer with the new
	// placement, where the cubes overlap by 0.5.
	b.setMatrixToWorld(pose(Eigen::Matrix3d::Identity(), {1.5, 0, 0}));
	EXPECT_TRUE(detection.doMeshGroupsCollide(7, 9, 0.0f));
	EXPECT_EQ(detection.meshMinDistance(1, 7), 0.0f);
}

TEST(MeshGroupCollision, ScalingWorldMatricesAreHonoured)
{
	Mesh a = cube(), b = cube(2);
	Eigen::Matrix4d scaled = Eigen::Matrix4d::Identity();
	// Rotated 90 degrees about z and scaled by 2: half edge 2, centre at x = 3.5, near face at
	// 1.5, gap 0.5.
	scaled.topLeftCorner<3, 3>() = rotation(M_PI / 2, {0, 0, 1}) * (2.0 * Eigen::Matrix3d::Identity());
	scaled.topRightCorner<3, 1>() = Eigen::Vector3d(kHalf + 2 * kHalf + 0.5, 0, 0);
	b.setMatrixToWorld(scaled);
	MeshGroupCollisionDetection detection;
	detection.addMeshToGroup(a, 0);
	detection.addMeshToGroup(b, 1);
	EXPECT_NEAR(detection.meshDistance(0, 1), 0.5, 1e-9);
	// a new scale is picked up too
	scaled.topLeftCorner<3, 3>() *= 1.25;    // half edge 2.5: reaches x = 1.0
	b.setMatrixToWorld(scaled);
	EXPECT_NEAR(detection.meshDistance(0, 1), 0.0, 1e-9);
	EXPECT_TRUE(detection.doMeshesCollide(0, 1, 1e-6f));
	// a mirror image is placed correctly as well
	Eigen::Matrix4d mirrored = pose(Eigen::Vector3d(-1, 1, 1).asDiagonal(), {kHalf + kHalf + 0.75, 0, 0});
	b.setMatrixToWorld(mirrored);
	EXPECT_NEAR(detection.meshDistance(0, 1), 0.75, 1e-9);
}

TEST(MeshGroupCollision, GroupsTestEveryPairOfDifferentMeshes)
{
	Mesh a = cube(), near = cube(), far = cube(), partner = cube();
	// Layout: a at the origin (group 1); near at x = 2.5 and far at y = 50 (group 2); partner at y
	// = 53 (group 3).
	near.setMatrixToWorld(pose(Eigen::Matrix3d::Identity(), {2 * kHalf + 0.5, 0, 0}));
	far.setMatrixToWorld(pose(Eigen::Matrix3d::Identity(), {0, 50, 0}));
	partner.setMatrixToWorld(pose(Eigen::Matrix3d::Identity(), {0, 50 + 2 * kHalf + 2.0, 0}));
	MeshGroupCollisionDetection detection;
	EXPECT_EQ(detection.addMeshToGroup(a, 1), 0);
	EXPECT_EQ(detection.addMeshToGroup(far, 2), 1);
	EXPECT_EQ(detection.addMeshToGroup(near, 2), 2);
	EXPECT_EQ(detection.addMeshToGroup(partner, 3), 3);

	EXPECT_FALSE(detection.doMeshGroupsCollide(1, 2, 0.0f));
	EXPECT_TRUE(detection.doMeshGroupsCollide(1, 2, 0.6f));
	// a and partner are 51 apart, far beyond the margin of 10.
	EXPECT_FALSE(detection.doMeshGroupsCollide(1, 3, 10.0f));
	// far and partner are 2.0 apart, which is below 2.5.
	EXPECT_TRUE(detection.doMeshGroupsCollide(2, 3, 2.5f));
	EXPECT_FLOAT_EQ(detection.meshMinDistance(0, 2), 0.5f);
	EXPECT_FLOAT_EQ(detection.meshMinDistance(3, 2), 2.0f);
	// members of one group are tested against each other, never against themselves
	EXPECT_FALSE(detection.doMeshGroupsCollide(1, 1, 100.0f));
	// In group 2, near and far are 0.5 apart in x and 48 in y, about 48.003 in all, which lies
	// between 40 and 60.
	EXPECT_FALSE(detection.doMeshGroupsCollide(2, 2, 40.0f));
	EXPECT_TRUE(detection.doMeshGroupsCollide(2, 2, 60.0f));
	// With no other mesh in group 1, the minimum distance is infinity.
	EXPECT_EQ(detection.meshMinDistance(0, 1), std::numeric_limits<float>::infinity());
}

TEST(MeshGroupCollision, RefusesUnknownIdsAndBadInput)
{
	Mesh a = cube();
	MeshGroupCollisionDetection detection;
	// On an empty detection, even id 0 is unknown.
	EXPECT_THROW(detection.doMeshesCollide(0, 0, 0.0f), std::out_of_range);
	detection.addMeshToGroup(a, 4);
	EXPECT_THROW(detection.doMeshesCollide(0, 1, 0.0f), std::out_of_range);
	EXPECT_THROW(detection.doMeshesCollide(-1, 0, 0.0f), std::out_of_range);
	// Group 5 has no member.
	EXPECT_THROW(detection.doMeshGroupsCollide(4, 5, 0.0f), std::out_of_range);
	EXPECT_THROW(detection.meshMinDistance(0, 3), std::out_of_range);
	EXPECT_THROW(detection.meshMinDistance(2, 4), std::out_of_range);
	// Negative, NaN and infinite margins are refused with invalid_argument, while the ids
	// themselves are valid.
	for (float bad : {-1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
	{
		EXPECT_THROW(detection.doMeshesCollide(0, 0, bad), std::invalid_argument);
		EXPECT_THROW(detection.doMeshGroupsCollide(4, 4, bad), std::invalid_argument);
	}

	// Refused meshes: empty, with a non-finite vertex, or with a triangle index beyond the 24
	// vertices; the count afterwards shows that none of them was added.
	EXPECT_THROW(detection.addMeshToGroup(Mesh(), 4), std::invalid_argument);
	Mesh broken = cube();
	broken.vertices()[0].x() = std::numeric_limits<double>::infinity();
	EXPECT_THROW(detection.addMeshToGroup(broken, 4), std::invalid_argument);
	Mesh dangling = cube();
	dangling.triangles()[0][1] = 100;
	EXPECT_THROW(detection.addMeshToGroup(dangling, 4), std::invalid_argument);
	EXPECT_EQ(detection.numberOfMeshes(), 1);
	EXPECT_FALSE(detection.hasGroup(5));

	Eigen::Matrix4d projective = Eigen::Matrix4d::Identity();
	// A non-zero bottom row makes the matrix projective. It is set after adding, so the refusal
	// comes at query time.
	projective(3, 0) = 0.5;
	a.setMatrixToWorld(projective);
	EXPECT_THROW(detection.meshDistance(0, 0), std::invalid_argument);
}

TEST(MeshGroupCollision, BoxesApartAreToldWithoutHierarchiesAndCheckTheMeshes)
{
	Mesh a = cube(3), b = cube(3);
	// b's box extends sqrt2 from its centre, so it starts at about 1.914, about 0.914 beyond a's
	// box.
	b.setMatrixToWorld(pose(rotation(M_PI / 4, Eigen::Vector3d::UnitZ()), {2 * kHalf * kSqrt2 + 0.5, 0, 0}));
	// the boxes: a's reaches x = 1, b's (turned by 45 degrees) starts at 2 sqrt2 + 0.5 - sqrt2
	const double gap = kSqrt2 + 0.5 - kHalf;
	EXPECT_TRUE(MeshGroupCollisionDetection::worldBoxesApart(a, b, static_cast<float>(gap) * 0.99f));
	EXPECT_FALSE(MeshGroupCollisionDetection::worldBoxesApart(a, b, static_cast<float>(gap) * 1.01f));
	EXPECT_THROW(MeshGroupCollisionDetection::worldBoxesApart(a, b, -1.0f), std::invalid_argument);

	// an unusable mesh is refused also where the boxes settle the question
	Mesh broken = cube(3);
	// Index 999 lies beyond cube(3)'s 96 vertices.
	broken.triangles()[4][1] = 999;
	broken.setMatrixToWorld(b.matrixToWorld());
	EXPECT_THROW(MeshGroupCollisionDetection::worldBoxesApart(a, broken, 0.0f), std::invalid_argument);
	// The algorithm reports unusable input as an empty optional rather than throwing.
	EXPECT_FALSE(MeshCollisionDetectionAlgorithm(a, broken).doMeshesCollide().has_value());
	Mesh notFinite = cube(3);
	notFinite.vertices()[2].x() = std::numeric_limits<double>::infinity();
	EXPECT_FALSE(MeshCollisionDetectionAlgorithm(notFinite, b).doMeshesCollide().has_value());
	Mesh projective = cube(3);
	Eigen::Matrix4d m = b.matrixToWorld();
	m(3, 0) = 0.1;
	projective.setMatrixToWorld(m);
	EXPECT_FALSE(MeshCollisionDetectionAlgorithm(a, projective).doMeshesCollide().has_value());
}

TEST(MeshGroupCollision, AHierarchyIsBuiltOncePerGeometry)
{
	// a size no other test uses, so that no earlier test built it
	Mesh a = cube(11), b = cube(11);
	b.setMatrixToWorld(pose(Eigen::Matrix3d::Identity(), {1.5, 0.2, 0.1}));
	// Baseline for the shared static counter.
	const size_t start = MeshGroupCollisionDetection::hierarchiesBuilt();
	MeshCollisionDetectionAlgorithm algorithm(a, b);
	EXPECT_EQ(algorithm.doMeshesCollide(), std::optional<bool>(true));
	// both meshes have the same vertices and triangles: one hierarchy serves both
	EXPECT_EQ(MeshGroupCollisionDetection::hierarchiesBuilt(), start + 1);

	// moved, queried again, added to detections: the geometry is the same
	b.setMatrixToWorld(pose(Eigen::Matrix3d::Identity(), {2.5, 0.2, 0.1}));
	// At x = 2.5 the gap is 0.5, so no collision; the same geometry needs no new hierarchy.
	EXPECT_EQ(algorithm.doMeshesCollide(), std::optional<bool>(false));
	MeshGroupCollisionDetection first, second;
	first.addMeshToGroup(a, 1);
	second.addMeshToGroup(b, 1);
	// New detections holding the same geometry still add no hierarchy.
	EXPECT_EQ(MeshGroupCollisionDetection::hierarchiesBuilt(), start + 1);

	// a vertex that moves needs a new hierarchy, and then gets the right answer
	b.vertices()[0] = Eigen::Vector3d(-1.6, -kHalf, -kHalf);
	b.setMatrixToWorld(pose(Eigen::Matrix3d::Identity(), {2.5, 0.0, 0.0}));
	EXPECT_EQ(algorithm.doMeshesCollide(), std::optional<bool>(true));
	EXPECT_EQ(MeshGroupCollisionDetection::hierarchiesBuilt(), start + 2);
	// A repeated query reuses the new hierarchy.
	EXPECT_EQ(algorithm.doMeshesCollide(), std::optional<bool>(true));
	EXPECT_EQ(MeshGroupCollisionDetection::hierarchiesBuilt(), start + 2);
}
