#include <kestrava/algorithms/surface/PoissonSurfaceReconstructionAlgorithm.h>

#include "backends/Open3DBackend.h"
#include "SurfaceSupport.h"

#include <kestrava/core/Log.h>
#include <kestrava/data/Mesh.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace Kestrava {

namespace {

const char* const kLogCategory = "Vision.SurfaceReconstruction";
void logError(const std::string& text)
{
	KESTRAVA_LOG(Log::Error, kLogCategory, text);
}

}    // namespace

PoissonSurfaceReconstructionAlgorithm::PoissonSurfaceReconstructionAlgorithm(const PointCloud* cloud)
	: m_cloud(cloud)
{
	p_colorSource.setType(PropertiesDetail::EnumAsInt);
	p_densityThresholdMode.setType(PropertiesDetail::EnumAsInt);
}

PoissonSurfaceReconstructionAlgorithm::~PoissonSurfaceReconstructionAlgorithm() = default;

bool PoissonSurfaceReconstructionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	return SurfaceDetail::createOnSingleCloud<PoissonSurfaceReconstructionAlgorithm>(data, algorithm);
}

bool PoissonSurfaceReconstructionAlgorithm::settingsValid() const
{
	if (level() < 1 || level() > maxLevel())
	{
		logError("Poisson reconstruction: the level must be between 1 and " + std::to_string(maxLevel()) + ", not " +
				 std::to_string(level()));
		return false;
	}
	if (!std::isfinite(spacing()) || spacing() < 0.0)
	{
		logError("Poisson reconstruction: the spacing must be a finite, non-negative number");
		return false;
	}
	const double r1 = surfaceDistR1(), r2 = surfaceDistR2();
	if (std::isnan(r1) || std::isnan(r2) || r1 < 0.0 || r2 < r1)
	{
		logError("Poisson reconstruction: the surface distances must satisfy 0 <= r1 <= r2");
		return false;
	}
	if (!(maxAngleDegrees() >= 0.0 && maxAngleDegrees() <= 180.0))
	{
		logError("Poisson reconstruction: the maximum angle must be between 0 and 180 degrees");
		return false;
	}
	if (!(samplesPerNode() > 0.0f) || !std::isfinite(samplesPerNode()))
	{
		logError("Poisson reconstruction: the samples per node must be a positive number");
		return false;
	}
	const float threshold = densityThreshold();
	switch (densityThresholdMode())
	{
	case PoissonReconstruction::NONE:
		break;
	case PoissonReconstruction::QUANTILE_DENSITY:
		if (!(threshold >= 0.0f && threshold <= 1.0f))
		{
			logError("Poisson reconstruction: a density quantile must be between 0 and 1");
			return false;
		}
		break;
	case PoissonReconstruction::MEDIAN_DENSITY:
		if (!(threshold >= 0.0f) || !std::isfinite(threshold))
		{
			logError("Poisson reconstruction: a fraction of the median density must be a finite, non-negative number");
			return false;
		}
		break;
	case PoissonReconstruction::ABSOLUTE_DENSITY:
		if (!std::isfinite(threshold))
		{
			logError("Poisson reconstruction: the density threshold must be a finite number");
			return false;
		}
		break;
	default:
		logError("Poisson reconstruction: unknown density threshold mode " + std::to_string(densityThresholdMode()));
		return false;
	}
	if (colorSource() != COLOR && colorSource() != NO_COLOR && colorSource() != DENSITY)
	{
		logError("Poisson reconstruction: unknown colour source " + std::to_string(colorSource()));
		return false;
	}
	return true;
}

void PoissonSurfaceReconstructionAlgorithm::compute()
{
	m_output = OwningDataList();
	setStatus(SurfaceDetail::guardedStatus(kLogCategory, "Poisson reconstruction", [this] { return run(); }));
}

int PoissonSurfaceReconstructionAlgorithm::run()
{
	if (!m_cloud || !m_cloud->hasNormals())
	{
		logError("Poisson reconstruction needs a point cloud with normals");
		return InvalidInput;
	}
	if (!settingsValid())
		return InvalidInput;
	std::unique_ptr<Mesh> out;
	const int status = open3DBackend().poissonReconstruction(*this, *m_cloud, out);
	if (status != Success)
		return status;
	out->setMatrixToWorld(m_cloud->matrixToWorld());
	addOutput(std::move(out));
	return Success;
}

}    // namespace Kestrava
