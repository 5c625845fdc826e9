/*
 * Builds a triangle mesh from a point cloud that has normals by ball pivoting through the Open3D
 * backend, then places the mesh in the cloud's world frame.
 */
#include <kestrava/algorithms/surface/BallPivotingSurfaceReconstructionAlgorithm.h>

#include "backends/Open3DBackend.h"
#include "SurfaceSupport.h"

#include <kestrava/data/Mesh.h>

#include <stdexcept>

namespace Kestrava {

BallPivotingSurfaceReconstructionAlgorithm::BallPivotingSurfaceReconstructionAlgorithm(PointCloud* cloud)
	: m_cloud(cloud)
{
}

BallPivotingSurfaceReconstructionAlgorithm::~BallPivotingSurfaceReconstructionAlgorithm() = default;

bool BallPivotingSurfaceReconstructionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	return SurfaceDetail::createOnSingleCloud<BallPivotingSurfaceReconstructionAlgorithm>(data, algorithm);
}

void BallPivotingSurfaceReconstructionAlgorithm::compute()
{
	m_output = OwningDataList();
	runGuarded("Ball pivoting", [this] { return run(); });
}

int BallPivotingSurfaceReconstructionAlgorithm::run()
{
	// A null cloud gets the same message as a cloud without normals.
	if (!m_cloud || !m_cloud->hasNormals())
		throw std::invalid_argument("the point cloud has no normals");
	std::unique_ptr<Mesh> out;
	const int status = open3DBackend().ballPivoting(*m_cloud, radiusFactors(), out);
	// On failure the status is returned and nothing is added.
	if (status != Success)
		return status;
	// The mesh takes the cloud's transform so that it lines up with the cloud in world space.
	out->setMatrixToWorld(m_cloud->matrixToWorld());
	addOutput(std::move(out));
	return Success;
}

}    // namespace Kestrava
