#include <kestrava/algorithms/surface/BallPivotingSurfaceReconstructionAlgorithm.h>

#include "backends/Open3DBackend.h"
#include "SurfaceSupport.h"

#include <kestrava/core/Log.h>
#include <kestrava/data/Mesh.h>

namespace Kestrava {

namespace {

const char* const kLogCategory = "Vision.SurfaceReconstruction";

}    // namespace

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
	setStatus(SurfaceDetail::guardedStatus(kLogCategory, "ball pivoting", [this] { return run(); }));
}

int BallPivotingSurfaceReconstructionAlgorithm::run()
{
	if (!m_cloud || !m_cloud->hasNormals())
	{
		KESTRAVA_LOG(Log::Error, kLogCategory, "Ball pivoting needs a point cloud with normals");
		return InvalidInput;
	}
	std::unique_ptr<Mesh> out;
	const int status = open3DBackend().ballPivoting(*m_cloud, radiusFactors(), out);
	if (status != Success)
		return status;
	out->setMatrixToWorld(m_cloud->matrixToWorld());
	addOutput(std::move(out));
	return Success;
}

}    // namespace Kestrava
