// The pieces of cropping and collision that Python does not reach directly:
// which data the algorithms accept, what counts as a closed mesh, the winding
// number, and the triangulation of the caps.

#include <kestrava/algorithms/cropping/MeshCollisionDetectionAlgorithm.h>
#include <kestrava/algorithms/cropping/MeshPointCloudCroppingAlgorithm.h>
#include <kestrava/data/Mesh.h>
#include <kestrava/data/PointCloud.h>

#include "cropping/ClosedMesh.h"
#include "cropping/PolygonTriangulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace Kestrava;
using namespace Kestrava::CroppingDetail;

namespace {

/// A tetrahedron facing outwards.
Mesh tetrahedron()
{
	// The faces are wound so their normals point outwards; for example, {0, 2, 1} has the normal
	// (0, 0, -1) on the face z = 0. Each edge appears twice, in opposite directions.
	return Mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
}

TEST(CroppingAlgorithm, AcceptsNonEmptyListsOfCloudsAndMeshes)
{
	PointCloud cloud({{0, 0, 0}}, {}, {});
	Mesh mesh = tetrahedron();
	Mesh* none = nullptr;
	// createCompatible accepts a list mixing a cloud and a mesh, and refuses an empty list or one
	// that holds a null.
	EXPECT_TRUE(MeshPointCloudCroppingAlgorithm::createCompatible(DataList{&cloud, &mesh}, nullptr));
	EXPECT_FALSE(MeshPointCloudCroppingAlgorithm::createCompatible(DataList{}, nullptr));
	EXPECT_FALSE(MeshPointCloudCroppingAlgorithm::createCompatible(DataList{&cloud, none}, nullptr));
}

TEST(CroppingAlgorithm, FreshBoxHoldsItsDataAndKeepsIt)
{
	PointCloud cloud({{1, 2, 3}, {5, 2, 3}}, {}, {});
	// A shift of 10 in x moves the middle of the x range 1..5 from 3 to 13 in world coordinates,
	// which is where the fitted box centre lands.
	cloud.setMatrixToWorld((Eigen::Matrix4d() << 1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1).finished());
	MeshPointCloudCroppingAlgorithm algorithm({&cloud});
	Eigen::Vector3d centre, extent;
	Eigen::Matrix4d transform;
	bool discardInside = true, closeHoles = true;
	// The out-parameters start as true so the test can show that cropParam overwrites them with
	// the defaults of the fitted box.
	algorithm.cropParam(centre, extent, discardInside, transform, closeHoles);
	EXPECT_TRUE(centre.isApprox(Eigen::Vector3d(13, 2, 3)));
	EXPECT_NEAR(extent.x(), 4.0, 1e-6);
	EXPECT_GT(extent.minCoeff(), 0.0);    // a flat or single-point cloud still has a volume
	EXPECT_FALSE(discardInside);
	EXPECT_FALSE(closeHoles);
	EXPECT_EQ(transform, Eigen::Matrix4d::Identity());
	// With discardInside false and a box around every point, compute keeps both points.
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(cloud.size(), 2);
}

TEST(CollisionAlgorithm, AcceptsTwoMeshesAndKeepsItsAnswer)
{
	Mesh a = tetrahedron(), b = tetrahedron();
	PointCloud cloud({{0, 0, 0}}, {}, {});
	Mesh* none = nullptr;
	EXPECT_TRUE(MeshCollisionDetectionAlgorithm::createCompatible(DataList{&a, &b}, nullptr));
	EXPECT_FALSE(MeshCollisionDetectionAlgorithm::createCompatible(DataList{&a}, nullptr));
	EXPECT_FALSE(MeshCollisionDetectionAlgorithm::createCompatible(DataList{&a, none}, nullptr));
	EXPECT_FALSE(MeshCollisionDetectionAlgorithm::createCompatible(DataList{&a, &cloud}, nullptr));

	MeshCollisionDetectionAlgorithm algorithm(a, b);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	// Two identical tetrahedra overlap, so the answer is true.
	EXPECT_EQ(algorithm.result(), std::optional<bool>(true));
	// A NaN safety distance makes compute fail with InvalidInput and drops the earlier answer.
	algorithm.setSafetyDistance(std::nanf(""));
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	EXPECT_FALSE(algorithm.result().has_value());
}

TEST(ClosedMesh, NeedsEveryEdgeTwiceInOppositeDirections)
{
	Mesh closed = tetrahedron();
	EXPECT_TRUE(isClosedAndOriented(closed.triangles()));
	// Dropping the last face leaves each of its three edges used only once.
	std::vector<Eigen::Vector3i> open(closed.triangles().begin(), closed.triangles().end() - 1);
	EXPECT_FALSE(isClosedAndOriented(open));
	std::vector<Eigen::Vector3i> flipped = closed.triangles();
	// Swapping two corners reverses one face, so its edges now run the same way as those of its
	// neighbours.
	std::swap(flipped[0][1], flipped[0][2]);
	EXPECT_FALSE(isClosedAndOriented(flipped));
	// An empty triangle list does not count as closed.
	EXPECT_FALSE(isClosedAndOriented({}));
}

TEST(ClosedMesh, WindingNumberTellsInsideFromOutside)
{
	const Mesh t = tetrahedron();
	// The winding number is 1 inside the surface and 0 outside; the point (1, 1, 1) lies beyond
	// the face x + y + z = 1.
	EXPECT_NEAR(windingNumber({0.1, 0.1, 0.1}, t.vertices(), t.triangles()), 1.0, 1e-12);
	EXPECT_NEAR(windingNumber({1.0, 1.0, 1.0}, t.vertices(), t.triangles()), 0.0, 1e-12);
	// This is six times the signed volume, so the unit tetrahedron's volume of 1/6 gives 1,
	// positive for outward winding.
	EXPECT_NEAR(signedVolume6(t.vertices(), t.triangles()), 1.0, 1e-12);
}

// Sums the signed areas of the triangles and fails the test for any triangle that is wound
// clockwise.
double area(const std::vector<std::array<int, 3>>& triangles, const std::vector<Eigen::Vector2d>& p)
{
	double sum = 0.0;
	for (const auto& t : triangles)
	{
		const Eigen::Vector2d a = p[static_cast<size_t>(t[1])] - p[static_cast<size_t>(t[0])];
		const Eigen::Vector2d b = p[static_cast<size_t>(t[2])] - p[static_cast<size_t>(t[0])];
		// The z part of the cross product of two edges is twice the signed area; for example,
		// edges (1, 0) and (0, 1) give 1.
		const double twice = a.x() * b.y() - a.y() * b.x();
		EXPECT_GE(twice, 0.0);    // counter-clockwise
		sum += twice / 2.0;
	}
	return sum;
}

TEST(PolygonTriangulation, CoversOutersMinusTheirHoles)
{
	// an L shape (area 3) with a square hole (area 0.25), and a separate
	// square (area 1) far away
	std::vector<Eigen::Vector2d> p{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2},                  // L
								   {0.25, 0.25}, {0.25, 0.75}, {0.75, 0.75}, {0.75, 0.25},       // hole, clockwise
								   {10, 10}, {11, 10}, {11, 11}, {10, 11}};
	// Outer rings come first and holes second, all as indexes into p.
	const auto triangles = triangulatePolygons({{0, 1, 2, 3, 4, 5}, {10, 11, 12, 13}}, {{6, 7, 8, 9}}, p);
	EXPECT_NEAR(area(triangles, p), 3.0 - 0.25 + 1.0, 1e-12);
	// the bridged ring has 6 + 4 + 2 corners, so 10 triangles; the square 2
	EXPECT_EQ(triangles.size(), 10u + 2u);
}

}    // namespace
