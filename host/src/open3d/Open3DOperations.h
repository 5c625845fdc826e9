#pragma once
// Backend-internal: the operations of the backend library that are more than
// one call into Open3D.

#include "backends/Open3DBackend.h"

#include <kestrava/data/Mesh.h>
#include <kestrava/data/PointCloud.h>

#include <memory>
#include <vector>

namespace Kestrava {
namespace Open3DGeometry {

Registration::Outcome globalRegistration(const Registration::Cloud& source, const Registration::Cloud& target,
										 Registration::GlobalMethod method, double voxelSize, bool mutualFilter);

int ballPivoting(const PointCloud& cloud, const std::vector<double>& radiusFactors, std::unique_ptr<Mesh>& out);

int poissonReconstruction(const PoissonSurfaceReconstructionAlgorithm& settings, const PointCloud& cloud,
						  std::unique_ptr<Mesh>& out);

}    // namespace Open3DGeometry
}    // namespace Kestrava
