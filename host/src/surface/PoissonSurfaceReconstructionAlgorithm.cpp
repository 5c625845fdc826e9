/*
 * Checks the settings of a Poisson reconstruction on one point cloud with normals, hands the cloud
 * and the algorithm itself to the Open3D backend, and adds the mesh it returns placed like the
 * cloud. compute clears any earlier output and then passes run to runGuarded under the name
 * "Poisson reconstruction". run tests for normals before it checks the settings, so a cloud
 * without normals is reported first, whatever the settings are.
 */
#include <kestrava/algorithms/surface/PoissonSurfaceReconstructionAlgorithm.h>

#include "backends/Open3DBackend.h"
#include "SurfaceSupport.h"

#include <kestrava/data/Mesh.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace Kestrava {

PoissonSurfaceReconstructionAlgorithm::PoissonSurfaceReconstructionAlgorithm(const PointCloud* cloud)
	: m_cloud(cloud)
{
	// Both properties hold enum values as integers, which is why checkSettings can compare them
	// with enumerators and print them with std::to_string.
	p_colorSource.setType(PropertiesDetail::EnumAsInt);
	p_densityThresholdMode.setType(PropertiesDetail::EnumAsInt);
}

PoissonSurfaceReconstructionAlgorithm::~PoissonSurfaceReconstructionAlgorithm() = default;

bool PoissonSurfaceReconstructionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	return SurfaceDetail::createOnSingleCloud<PoissonSurfaceReconstructionAlgorithm>(data, algorithm);
}

void PoissonSurfaceReconstructionAlgorithm::checkSettings() const
{
	// Both level bounds are inclusive.
	if (level() < minLevel() || level() > maxLevel())
		throw std::invalid_argument("the level must be between " + std::to_string(minLevel()) + " and " +
									std::to_string(maxLevel()) + ", not " + std::to_string(level()));
	// Zero spacing passes; negative, infinite or NaN spacing does not.
	if (!std::isfinite(spacing()) || spacing() < 0.0)
		throw std::invalid_argument("the spacing must be a finite, non-negative number");
	const double r1 = surfaceDistR1(), r2 = surfaceDistR2();
	// NaN needs its own test because r1 < 0.0 and r2 < r1 are both false for NaN. Infinite values
	// pass: r1 = 0.5 with r2 = infinity is accepted, while r1 = 2, r2 = 1 is rejected.
	if (std::isnan(r1) || std::isnan(r2) || r1 < 0.0 || r2 < r1)
		throw std::invalid_argument("the surface distances must satisfy 0 <= r1 <= r2");
	// Written as a negated range so that NaN, which fails both comparisons, is rejected too.
	if (!(maxAngleDegrees() >= 0.0 && maxAngleDegrees() <= 180.0))
		throw std::invalid_argument("the maximum angle must be between 0 and 180 degrees");
	if (!(samplesPerNode() > 0.0f) || !std::isfinite(samplesPerNode()))
		throw std::invalid_argument("the samples per node must be a positive number");
	// The threshold's meaning depends on the mode. For example, 0.1 passes as a quantile but 1.5
	// does not, while 1.5 passes as a fraction of the median.
	const float threshold = densityThreshold();
	switch (densityThresholdMode())
	{
	case PoissonReconstruction::NONE:
		break;
	case PoissonReconstruction::QUANTILE_DENSITY:
		if (!(threshold >= 0.0f && threshold <= 1.0f))
			throw std::invalid_argument("a density quantile must be between 0 and 1");
		break;
	case PoissonReconstruction::MEDIAN_DENSITY:
		if (!(threshold >= 0.0f) || !std::isfinite(threshold))
			throw std::invalid_argument("a fraction of the median density must be a finite, non-negative number");
		break;
	case PoissonReconstruction::ABSOLUTE_DENSITY:
		if (!std::isfinite(threshold))
			throw std::invalid_argument("the density threshold must be a finite number");
		break;
	// Reached by any stored integer that is not one of the four modes.
	default:
		throw std::invalid_argument("unknown density threshold mode " + std::to_string(densityThresholdMode()));
	}
	if (colorSource() != COLOR && colorSource() != NO_COLOR && colorSource() != DENSITY)
		throw std::invalid_argument("unknown colour source " + std::to_string(colorSource()));
}

void PoissonSurfaceReconstructionAlgorithm::compute()
{
	m_output = OwningDataList();
	runGuarded("Poisson reconstruction", [this] { return run(); });
}

int PoissonSurfaceReconstructionAlgorithm::run()
{
	// A missing cloud gets the same message as a cloud without normals.
	if (!m_cloud || !m_cloud->hasNormals())
		throw std::invalid_argument("the point cloud has no normals");
	checkSettings();
	std::unique_ptr<Mesh> out;
	// The backend reads the settings from this algorithm and fills out. Any status other than
	// Success is returned as it is, and nothing is added.
	const int status = open3DBackend().poissonReconstruction(*this, *m_cloud, out);
	if (status != Success)
		return status;
	// The mesh takes the cloud's matrix to world, so it lies where the cloud lies.
	out->setMatrixToWorld(m_cloud->matrixToWorld());
	addOutput(std::move(out));
	return Success;
}

}    // namespace Kestrava
