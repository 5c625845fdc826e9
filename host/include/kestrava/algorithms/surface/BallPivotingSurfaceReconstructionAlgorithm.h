#pragma once
// BallPivotingSurfaceReconstructionAlgorithm: a triangle mesh through the
// points of an oriented point cloud, made by rolling balls over it (ball
// pivoting).
//
// The ball radii follow the sampling: 1, 2, 4 and 8 times the mean distance from
// a point to its nearest neighbour, so gaps up to about sixteen point spacings
// are bridged while finer detail is kept. The cloud must have normals; they
// decide which side of the surface the balls roll on and the orientation of
// the triangles. Non-finite points and points without a usable normal are
// skipped. The output is one Mesh whose vertices are the remaining points
// (with their normals and colours), in the cloud's coordinates.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/data/PointCloud.h>

#include <vector>

namespace Kestrava {

class BallPivotingSurfaceReconstructionAlgorithm : public Algorithm
{
public:
	/// The cloud is kept by pointer and must outlive the algorithm; a null
	/// cloud makes compute() fail.
	explicit BallPivotingSurfaceReconstructionAlgorithm(PointCloud* cloud);
	~BallPivotingSurfaceReconstructionAlgorithm() override;

	/// True when `data` holds exactly one entry and it is a point cloud.
	/// When `algorithm` is not null, a new algorithm on it is stored there.
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	/// The ball radii as multiples of the mean nearest-neighbour distance.
	static std::vector<double> radiusFactors() { return {1.0, 2.0, 4.0, 8.0}; }

	void compute() override;
	std::string name() const override { return "Ball Pivoting Surface Reconstruction"; }
	const char* logCategory() const override { return LogCategory::SurfaceReconstruction; }

private:
	int run();

	const PointCloud* m_cloud;
};

}    // namespace Kestrava
