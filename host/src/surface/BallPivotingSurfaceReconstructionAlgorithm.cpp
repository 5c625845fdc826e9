#include <kestrava/algorithms/surface/BallPivotingSurfaceReconstructionAlgorithm.h>

#include "Open3DGeometry.h"
#include "ParallelRanges.h"

#include <kestrava/core/Log.h>

#include <open3d/geometry/KDTreeFlann.h>

#include <cmath>
#include <numeric>

namespace Kestrava {

namespace {

const char* const kLogCategory = "Vision.SurfaceReconstruction";

/// Mean distance from a point to its nearest other point.
double meanSpacing(const open3d::geometry::PointCloud& points)
{
	const open3d::geometry::KDTreeFlann tree(points);
	const std::vector<double> sums =
		SurfaceDetail::mapRanges<double>(points.points_.size(), [&](size_t begin, size_t end) {
			std::vector<int> indices;
			std::vector<double> squaredDistances;
			double sum = 0.0;
			for (size_t k = begin; k < end; ++k)
				if (tree.SearchKNN(points.points_[k], 2, indices, squaredDistances) == 2)
					sum += std::sqrt(squaredDistances[1]);
			return sum;
		});
	return std::accumulate(sums.begin(), sums.end(), 0.0) / static_cast<double>(points.points_.size());
}

}    // namespace

BallPivotingSurfaceReconstructionAlgorithm::BallPivotingSurfaceReconstructionAlgorithm(PointCloud* cloud)
	: m_cloud(cloud)
{
}

BallPivotingSurfaceReconstructionAlgorithm::~BallPivotingSurfaceReconstructionAlgorithm() = default;

bool BallPivotingSurfaceReconstructionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	return Open3DGeometry::createOnSingleCloud<BallPivotingSurfaceReconstructionAlgorithm>(data, algorithm);
}

void BallPivotingSurfaceReconstructionAlgorithm::compute()
{
	m_output = OwningDataList();
	setStatus(Open3DGeometry::guardedStatus(kLogCategory, "ball pivoting", [this] { return run(); }));
}

int BallPivotingSurfaceReconstructionAlgorithm::run()
{
	if (!m_cloud || !m_cloud->hasNormals())
	{
		KESTRAVA_LOG(Log::Error, kLogCategory, "Ball pivoting needs a point cloud with normals");
		return InvalidInput;
	}
	open3d::geometry::PointCloud points = Open3DGeometry::usablePoints(*m_cloud, true);
	// duplicates would give zero-length edges and a zero mean spacing
	points.RemoveDuplicatedPoints();
	if (points.points_.size() < 3)
	{
		KESTRAVA_LOG(Log::Error, kLogCategory, "Ball pivoting needs at least 3 distinct points with normals");
		return InvalidInput;
	}

	const double spacing = meanSpacing(points);
	if (!(spacing > 0.0) || !std::isfinite(spacing))
	{
		KESTRAVA_LOG(Log::Error, kLogCategory, "Ball pivoting: the points have no usable spacing");
		return InvalidInput;
	}
	std::vector<double> radii = radiusFactors();
	for (double& r : radii)
		r *= spacing;

	auto mesh = open3d::geometry::TriangleMesh::CreateFromPointCloudBallPivoting(points, radii);
	std::unique_ptr<Mesh> out = Open3DGeometry::toMesh(std::move(*mesh));
	out->setMatrixToWorld(m_cloud->matrixToWorld());
	addOutput(std::move(out));
	return Success;
}

}    // namespace Kestrava
