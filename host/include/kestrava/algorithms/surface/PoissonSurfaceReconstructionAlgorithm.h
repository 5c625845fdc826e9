#pragma once
// PoissonSurfaceReconstructionAlgorithm: a closed triangle mesh fitted to an
// oriented point cloud by screened Poisson reconstruction, optionally trimmed
// where the input gives it little support.
//
// Parameters (configuration keys):
//  - "Level" (int, minLevel() to maxLevel()): the octree depth; the grid of the finest
//    level has 2^Level cells along the largest side of the cloud's bounding
//    cube (1.1 times the largest side of its bounding box).
//  - "Spacing" (double, >= 0): the smallest side of a finest-level cell; a
//    positive spacing lowers the depth until the cells are at least that
//    large. 0 leaves the depth to "Level".
//  - "SurfaceDistR1", "SurfaceDistR2" (double, 0 <= r1 <= r2, infinity
//    allowed) and "MaxAngleDegrees" (double, 0 to 180): triangles whose
//    centroid lies within r1 of the nearest input point stay; those between
//    r1 and r2 stay when the angle between their normal and that point's
//    normal is at most MaxAngleDegrees; those beyond r2 are removed.
//  - "DensityThresholdMode" (enumeration as int) and "DensityThreshold"
//    (float): vertices of low support are removed: below the given quantile
//    of the vertex densities (threshold in [0, 1]), below the given fraction of
//    the median density (threshold >= 0), or below the absolute density.
//  - "SamplesPerNode" (float, > 0): the number of input points per octree
//    node. The reconstruction backend always uses 1.5; another value is kept
//    but cannot take effect, and a run with it logs a warning.
//  - "ColorSource" (enumeration as int): vertex colours interpolated from the
//    cloud's colours (COLOR, none when the cloud has none), no colours
//    (NO_COLOR), or the vertex densities as a blue-to-red colour map (DENSITY).
//
// The cloud must have normals pointing out of the surface, and the triangles
// face the way the normals point. Non-finite points and points without a
// usable normal are skipped. The output is one Mesh with vertex normals, in
// the cloud's coordinates (same matrixToWorld).

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Parameter.h>
#include <kestrava/data/PointCloud.h>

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

class PoissonSurfaceReconstructionAlgorithm : public Algorithm
{
public:
	/// Where the colours of the reconstructed mesh come from.
	enum ColorSource : int    // a fixed type: every int Python may pass is a value
	{
		COLOR = 0,
		NO_COLOR = 1,
		DENSITY = 2,
	};

	/// The cloud is kept by pointer and must outlive the algorithm; a null
	/// cloud makes compute() fail.
	explicit PoissonSurfaceReconstructionAlgorithm(const PointCloud* cloud);
	~PoissonSurfaceReconstructionAlgorithm() override;

	/// True when `data` holds exactly one entry and it is a point cloud.
	/// When `algorithm` is not null, a new algorithm on it is stored there.
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	/// The shallowest octree level a run accepts: the solver needs at least
	/// two levels, and a spacing that leaves fewer is refused too.
	static int minLevel() { return 2; }
	/// The deepest octree level a run accepts.
	static int maxLevel() { return 12; }

	int level() const { return p_level; }
	void setLevel(int level) { p_level = level; }
	double spacing() const { return p_spacing; }
	void setSpacing(double spacing) { p_spacing = spacing; }
	double surfaceDistR1() const { return p_surfaceDistR1; }
	double surfaceDistR2() const { return p_surfaceDistR2; }
	void setSurfaceDistances(double r1, double r2)
	{
		p_surfaceDistR1 = r1;
		p_surfaceDistR2 = r2;
	}
	double maxAngleDegrees() const { return p_maxAngleDegrees; }
	void setMaxAngleDegrees(double degrees) { p_maxAngleDegrees = degrees; }
	PoissonReconstruction::DensityThresholdMode densityThresholdMode() const { return p_densityThresholdMode; }
	void setDensityThresholdMode(PoissonReconstruction::DensityThresholdMode mode) { p_densityThresholdMode = mode; }
	float densityThreshold() const { return p_densityThreshold; }
	void setDensityThreshold(float threshold) { p_densityThreshold = threshold; }
	float samplesPerNode() const { return p_samplesPerNode; }
	void setSamplesPerNode(float samples) { p_samplesPerNode = samples; }
	ColorSource colorSource() const { return p_colorSource; }
	void setColorSource(ColorSource source) { p_colorSource = source; }

	void compute() override;
	std::string name() const override { return "Poisson Surface Reconstruction"; }
	const char* logCategory() const override { return LogCategory::SurfaceReconstruction; }

private:
	int run();
	/// Throws std::invalid_argument naming the first setting the run cannot use.
	void checkSettings() const;

	const PointCloud* m_cloud;
	Parameter<int> p_level{"Level", 7, this};
	Parameter<double> p_spacing{"Spacing", 0.0, this};
	Parameter<double> p_surfaceDistR1{"SurfaceDistR1", 2.0, this};
	Parameter<double> p_surfaceDistR2{"SurfaceDistR2", 4.0, this};
	Parameter<double> p_maxAngleDegrees{"MaxAngleDegrees", 10.0, this};
	Parameter<float> p_densityThreshold{"DensityThreshold", 0.0f, this};
	Parameter<float> p_samplesPerNode{"SamplesPerNode", 1.5f, this};
	Parameter<ColorSource> p_colorSource{"ColorSource", COLOR, this};
	Parameter<PoissonReconstruction::DensityThresholdMode> p_densityThresholdMode{"DensityThresholdMode",
																				  PoissonReconstruction::NONE, this};
};

}    // namespace Kestrava
