// Surface reconstruction: ball_pivoting_surface_reconstruction,
// triangulate_point_cloud and poisson_reconstruction turn one point cloud
// into one new mesh.

#include "functions/FunctionSteps.h"
#include "module/ArgumentChecks.h"
#include "module/Docstrings.h"
#include "module/RunTemplates.h"

#include <kestrava/algorithms/surface/BallPivotingSurfaceReconstructionAlgorithm.h>
#include <kestrava/algorithms/surface/PointCloudTriangulationAlgorithm.h>
#include <kestrava/algorithms/surface/PoissonSurfaceReconstructionAlgorithm.h>
#include <kestrava/core/Properties.h>
#include <kestrava/data/Mesh.h>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

// Docstring of ball_pivoting_surface_reconstruction, which takes no keyword settings.
const char* const kBallPivotingDoc = R"doc(
	Algorithm for computing a mesh from point cloud with normals, based on the Open3D `Ball-Pivoting-Implementation`_.

	The ball radii follow the sampling of the cloud: 1, 2, 4 and 8 times the mean distance between neighbouring points.

	Parameters:
		point_cloud: input point cloud with normals.

	Returns:
		result mesh.

	.. _Ball-Pivoting-Implementation: http://www.open3d.org/docs/release/tutorial/geometry/surface_reconstruction.html#Ball-pivoting
	)doc";

// Docstring of triangulate_point_cloud; its defaults come from a configured algorithm, not from
// this text.
const char* const kTriangulationDoc = R"doc(
	Computes a mesh from a given point cloud by greedily triangulating in the local tangent plane.

	Points without a normal get the normal of a plane fitted to their neighbours. With ``normal_consistency`` the normals are taken as consistently oriented, and neighbours whose normals point the other way are not connected (this keeps opposite sides of thin parts apart); without it, the normals are first turned to agree with their neighbours.

	Parameters:
		point_cloud: input point cloud.
		search_radius: The 3D radius to search for possible neighbors of a point.
		max_nn: A number of neighbors after which the search can be aborted.
		max_surface_angle: The maximum allowed angle between two triangles.
		normal_consistency: Controls whether to enforce consistent normal orientation.

	Returns:
		A single mesh that interpolates the given point cloud.
	)doc";

// Docstring of poisson_reconstruction; the parameter names in it are the Python keywords
// registered below.
const char* const kPoissonDoc = R"doc(
	Surface reconstruction from point clouds using the (Screened) Poisson Surface Reconstruction method.

	The point cloud must have normals pointing out of the surface. Its colours are optional; when it has them, they are carried into the resulting mesh. The reconstructed surface is closed and free of holes until it is trimmed: parts of it too far from the input are removed with ``surface_dist_r1``, ``surface_dist_r2`` and ``max_angle_degrees``: triangles at a distance in [0, r1] from the point cloud remain, those in [r1, r2] remain if their normals are similar to the normal of the closest input point, and those beyond r2 are removed. Trimming opens the surface where the input has gaps. The distances are absolute, in the units of the point cloud: the defaults suit points about one unit apart and remove nearly all of a surface sampled much more sparsely; ``math.inf`` for both keeps the whole closed surface. When trimming removes most of the surface, a warning in the log gives the number of triangles before and after, the distances and the mean point spacing of the cloud.

	Parameters:
		point_cloud: input point cloud with normals.
		level: maximum depth of the octree (2 to 12).
		spacing: minimum side length of an octree leaf node (0: no minimum).
		surface_dist_r1: distance up to which triangles are always kept.
		surface_dist_r2: distance beyond which triangles are always removed.
		max_angle_degrees: largest angle between a triangle's normal and the normal of the closest input point for triangles between ``surface_dist_r1`` and ``surface_dist_r2``.
		density_threshold_mode: excludes vertices by their density.
		density_threshold: the threshold for skipping a vertex: a quantile in [0, 1] for QUANTILE_DENSITY, a fraction of the median density for MEDIAN_DENSITY, a density for ABSOLUTE_DENSITY.
		samples_per_node: minimum number of sample points per octree node. The reconstruction always uses 1.5; another value is reported in the log and has no effect.
		color_source: source of the colour of the resulting mesh.

	Returns:
		Output a single Mesh approximating the surface that was sampled by the point cloud.
	)doc";

/// Raises the ValueError of refused inputs unless `A` accepts the cloud.
template <typename A>
void requireCompatible(PointCloud* cloud)
{
	DataList data;
	data.add(cloud);
	// The list is built even when the cloud is null, but the short-circuit refuses null before
	// createCompatible sees it. createCompatible is called with a null second argument, and only
	// its truth value is used.
	if (!cloud || !A::createCompatible(data, nullptr))
		throw py::value_error("Algorithm does not support input data");
}

/// Configures `algorithm` with `write` applied to its configuration, runs it
/// and hands its first mesh to the caller.
template <typename A, typename W>
Mesh* reconstruct(A& algorithm, W&& write)
{
	// The algorithm's current parameters are dumped first, so any key that write leaves alone
	// keeps its value when configure applies the whole set.
	Properties properties;
	algorithm.configuration(&properties);
	// write gets the dumped tree by reference and may change any key in it.
	write(properties);
	// configure reads the edited tree back; without it the algorithm would keep the dumped values.
	algorithm.configure(&properties);
	// Extraction is the last step, after configure. The mesh leaves the unique pointer through
	// release() and is returned raw.
	return extractReleaseFirstFromAlg<A, Mesh>(algorithm).release();
}

}    // namespace

// Unlike the other two functions, this one takes no settings and does not go through reconstruct.
void bindBallPivoting(py::module_& m)
{
	m.def(
		"ball_pivoting_surface_reconstruction",
		[](PointCloud* cloud) {
			// a missing cloud is refused before it could be asked for normals
			if (!cloud)
				throw py::value_error("Algorithm does not support input data");
			// The lock is taken after the null check and before hasNormals reads the cloud.
			const DataUseLock inUse(cloud, DataAccess::Read);
			// A cloud without normals fails with its own message before the generic compatibility
			// error could be raised.
			if (!cloud->hasNormals())
				throw py::value_error("Input point cloud must have normals.");
			// Its null test cannot fire here; what remains is the algorithm's own compatibility
			// check.
			requireCompatible<BallPivotingSurfaceReconstructionAlgorithm>(cloud);
			// Built with its default settings, since there is nothing to configure.
			BallPivotingSurfaceReconstructionAlgorithm algorithm(cloud);
			return extractReleaseFirstFromAlg<BallPivotingSurfaceReconstructionAlgorithm, Mesh>(algorithm).release();
		},
		py::arg("point_cloud"), doc(kBallPivotingDoc).c_str());
}

void bindTriangulation(py::module_& m, Placeholders& placeholders)
{
	// A throwaway algorithm on the placeholder cloud, used only to read its default parameters at
	// registration.
	PointCloudTriangulationAlgorithm temporary(&placeholders.cloud);
	Properties defaults;
	temporary.configuration(&defaults);

	// Each keyword default is the placeholder algorithm's value, or the literal given to paramOr
	// when that key is missing.
	m.def(
		"triangulate_point_cloud",
		[](PointCloud* cloud, double searchRadius, int maxNeighbors, double maxSurfaceAngle, bool normalConsistency) {
			const DataUseLock inUse(cloud, DataAccess::Read);
			// Compatibility, including the null test, is checked first, so a missing cloud fails
			// before the NaN checks.
			requireCompatible<PointCloudTriangulationAlgorithm>(cloud);
			// NaN is refused per keyword, after the compatibility check and before anything is
			// configured.
			refuseNaN("search_radius", searchRadius);
			refuseNaN("max_surface_angle", maxSurfaceAngle);
			PointCloudTriangulationAlgorithm algorithm(cloud);
			// The lambda writes the Python values over the dumped defaults inside reconstruct.
			return reconstruct(algorithm, [&](Properties& p) {
				p.setParam<double>("searchRadius", searchRadius);
				p.setParam<int>("MaximumNearestNeighbors", maxNeighbors);
				p.setParam<double>("MaximumSurfaceAngle", maxSurfaceAngle);
				// The keys use the algorithm's spellings, which differ from the Python keyword
				// names, for example searchRadius against search_radius.
				p.setParam<bool>("NormalConsistency", normalConsistency);
			});
		},
		py::arg("point_cloud"), py::kw_only(), py::arg("search_radius") = defaults.paramOr<double>("searchRadius", 10.0),
		py::arg("max_nn") = defaults.paramOr<int>("MaximumNearestNeighbors", 20),
		py::arg("max_surface_angle") = defaults.paramOr<double>("MaximumSurfaceAngle", 45.0),
		py::arg("normal_consistency") = defaults.paramOr<bool>("NormalConsistency", false), doc(kTriangulationDoc).c_str());
}

// Follows the same pattern as triangulation: defaults come from a temporary, then come the NaN
// checks, then reconstruct writes every setting.
void bindPoissonReconstruction(py::module_& m, Placeholders& placeholders)
{
	using Poisson = PoissonSurfaceReconstructionAlgorithm;
	using DensityMode = PoissonReconstruction::DensityThresholdMode;
	// Built on the placeholder cloud only to read defaults; its accessors also supply the two enum
	// defaults.
	Poisson temporary(&placeholders.cloud);
	Properties defaults;
	temporary.configuration(&defaults);

	m.def(
		"poisson_reconstruction",
		[](PointCloud* cloud, int level, double spacing, double r1, double r2, double maxAngle, DensityMode densityMode,
		   float densityThreshold, float samplesPerNode, Poisson::ColorSource colorSource) {
			const DataUseLock inUse(cloud, DataAccess::Read);
			requireCompatible<Poisson>(cloud);
			// Each NaN check names the Python keyword, so the message points at the argument the
			// caller passed.
			refuseNaN("spacing", spacing);
			refuseNaN("surface_dist_r1", r1);
			refuseNaN("surface_dist_r2", r2);
			refuseNaN("max_angle_degrees", maxAngle);
			// The float settings go through the same NaN test as the doubles.
			refuseNaN("density_threshold", densityThreshold);
			refuseNaN("samples_per_node", samplesPerNode);
			Poisson algorithm(cloud);
			return reconstruct(algorithm, [&](Properties& p) {
				// Level is passed as given; no range check on it happens here.
				p.setParam<int>("Level", level);
				p.setParam<double>("Spacing", spacing);
				p.setParam<double>("SurfaceDistR1", r1);
				p.setParam<double>("SurfaceDistR2", r2);
				p.setParam<double>("MaxAngleDegrees", maxAngle);
				p.setParam<float>("DensityThreshold", densityThreshold);
				p.setParam<float>("SamplesPerNode", samplesPerNode);
				// Each enum is stored as its integer value, and its type is set to EnumAsInt after
				// the value is written.
				p.setParam<int>("ColorSource", static_cast<int>(colorSource));
				p.setParamType("ColorSource", PropertiesDetail::EnumAsInt);
				p.setParam<int>("DensityThresholdMode", static_cast<int>(densityMode));
				p.setParamType("DensityThresholdMode", PropertiesDetail::EnumAsInt);
			});
		},
		py::arg("point_cloud"), py::kw_only(), py::arg("level") = defaults.paramOr<int>("Level", 7),
		py::arg("spacing") = defaults.paramOr<double>("Spacing", 0.0),
		py::arg("surface_dist_r1") = defaults.paramOr<double>("SurfaceDistR1", 2.0),
		py::arg("surface_dist_r2") = defaults.paramOr<double>("SurfaceDistR2", 4.0),
		py::arg("max_angle_degrees") = defaults.paramOr<double>("MaxAngleDegrees", 10.0),
		py::arg("density_threshold_mode") = temporary.densityThresholdMode(),
		py::arg("density_threshold") = defaults.paramOr<double>("DensityThreshold", 0.0),
		// the host names the parameter "SamplesPerNode", so this lookup keeps
		// the fallback (the host's own default is the same 1.5)
		py::arg("samples_per_node") = defaults.paramOr<double>("samplesPerNode", 1.5),
		py::arg("color_source") = temporary.colorSource(), doc(kPoissonDoc).c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
