#pragma once
// Surface reconstruction: the enumerations of the Poisson reconstruction.
// (The reconstruction algorithms themselves are not part of this host yet.)

namespace Kestrava {

class PoissonReconstruction
{
public:
	/// Which low-density vertices are removed from the reconstructed mesh.
	enum DensityThresholdMode : int    // a fixed type: every int Python may pass is a value
	{
		NONE = 0,
		QUANTILE_DENSITY = 1,
		MEDIAN_DENSITY = 2,
		ABSOLUTE_DENSITY = 3,
	};
};

class PoissonSurfaceReconstructionAlgorithm
{
public:
	/// Where the colours of the reconstructed mesh come from.
	enum ColorSource : int    // a fixed type: every int Python may pass is a value
	{
		COLOR = 0,
		NO_COLOR = 1,
		DENSITY = 2,
	};
};

}    // namespace Kestrava
