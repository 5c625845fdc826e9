#pragma once
// PointCloudTriangulationAlgorithm: a triangle mesh through the points of a
// cloud, triangulated greedily in the local tangent planes.
//
// Every point projects its neighbours (at most "MaximumNearestNeighbors"
// within "searchRadius") onto its tangent plane and triangulates them there
// (2-D Delaunay); the triangles around the point are its proposals.
// Triangles are then taken best first (proposed by all three corners, by two,
// then shorter longest edge) as long as each edge keeps at most two triangles
// and no directed edge is used twice, which keeps the mesh free of folds and
// consistently oriented along the normals; a triangle only one corner
// proposed is taken only where it fills a notch (two of its edges on the
// border of the mesh made so far).
//
// Parameters (configuration keys):
//  - "searchRadius" (double, > 0): the largest distance of a neighbour, so no
//    edge is longer.
//  - "MaximumNearestNeighbors" (int, 3 to 1000): neighbours considered per
//    point.
//  - "MaximumSurfaceAngle" (double, 0 to 180 degrees): a neighbour whose
//    normal deviates more from the point's normal is not connected to it.
//  - "NormalConsistency" (bool): whether the cloud's normals are taken as
//    consistently oriented. Then neighbours whose normals point the other way
//    are not connected, which keeps opposite sides of thin parts apart.
//    Otherwise the signs of the normals are not trusted: the normals are
//    turned to agree with their neighbours first and compared without sign.
//
// The cloud's normals are used where they are finite and non-zero; other
// points (all of them when the cloud has none) get the normal of a plane
// fitted to their neighbours, turned to agree with their neighbours. Points
// whose neighbours span no plane propose nothing. Non-finite points are
// skipped. The output is one Mesh whose vertices are the finite points (with
// the normals used, when every point has one, and the colours), in the
// cloud's coordinates.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Parameter.h>
#include <kestrava/data/PointCloud.h>

namespace Kestrava {

class PointCloudTriangulationAlgorithm : public Algorithm
{
public:
	/// The cloud is kept by pointer and must outlive the algorithm; a null
	/// cloud makes compute() fail.
	explicit PointCloudTriangulationAlgorithm(PointCloud* cloud);
	~PointCloudTriangulationAlgorithm() override;

	/// True when `data` holds exactly one entry and it is a point cloud.
	/// When `algorithm` is not null, a new algorithm on it is stored there.
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	/// The largest accepted "MaximumNearestNeighbors".
	static int maxNeighbors() { return 1000; }

	double searchRadius() const { return p_searchRadius; }
	void setSearchRadius(double radius) { p_searchRadius = radius; }
	int maximumNearestNeighbors() const { return p_maximumNearestNeighbors; }
	void setMaximumNearestNeighbors(int count) { p_maximumNearestNeighbors = count; }
	double maximumSurfaceAngle() const { return p_maximumSurfaceAngle; }
	void setMaximumSurfaceAngle(double degrees) { p_maximumSurfaceAngle = degrees; }
	bool normalConsistency() const { return p_normalConsistency; }
	void setNormalConsistency(bool enabled) { p_normalConsistency = enabled; }

	void compute() override;
	std::string name() const override { return "Point Cloud Triangulation"; }
	const char* logCategory() const override { return LogCategory::SurfaceReconstruction; }

private:
	int run();
	/// Throws std::invalid_argument naming the first setting the run cannot use.
	void checkSettings() const;

	const PointCloud* m_cloud;
	Parameter<double> p_searchRadius{"searchRadius", 10.0, this};
	Parameter<int> p_maximumNearestNeighbors{"MaximumNearestNeighbors", 20, this};
	Parameter<double> p_maximumSurfaceAngle{"MaximumSurfaceAngle", 45.0, this};
	Parameter<bool> p_normalConsistency{"NormalConsistency", false, this};
};

}    // namespace Kestrava
