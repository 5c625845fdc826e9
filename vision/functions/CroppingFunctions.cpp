// Cropping and collision: crop_point_clouds and crop_meshes cut the given
// objects in place with a box; detect_mesh_collision tells whether two meshes
// collide.

#include "functions/FunctionSteps.h"
#include "module/ArgumentChecks.h"
#include "module/Docstrings.h"
#include "module/RunTemplates.h"

#include <kestrava/algorithms/cropping/MeshCollisionDetectionAlgorithm.h>
#include <kestrava/algorithms/cropping/MeshPointCloudCroppingAlgorithm.h>
#include <kestrava/bindings/InterpreterLock.h>
#include <kestrava/data/Mesh.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <cmath>
#include <optional>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

const char* const kCropPointCloudsDoc = R"doc(
	Removes vertices in a box-shaped region of a point_cloud. Operates in-place.

	Parameters:
		point_clouds:  list of point_cloud objects.
		discard_inside: if True, discard the points inside of the Cropping box instead.
		box_center: center of the cropping box.
		box_extent: extent of the cropping box.
		box_transform: transformation of the cropping box.)doc";

const char* const kCropMeshesDoc = R"doc(
	Removes vertices and polygons in a box-shaped region of a mesh. Operates in-place.

	Parameters:
		meshes:  list of mesh objects.
		discard_inside: if True, discard the points inside of the Cropping box instead.
		close_resulting_holes: if True, closes the mesh on the cutting planes, only affects meshes.
		box_center: center of the cropping box.
		box_extent: extent of the cropping box.
		box_transform: transformation of the cropping box.)doc";

const char* const kCollisionDoc = R"doc(
	Checks for collision between two meshes.

	Parameters:
		mesh1: input first mesh.
		mesh2: input second mesh.
		safety_distance: minimum distance between each point of the two Mesh objects to avoid a collision state.

	Returns:
		returns True if collision occurred.)doc";

using OptionalVector = std::optional<Eigen::Vector3d>;
using OptionalMatrix = std::optional<Eigen::Matrix4d>;

/// Crops `items` in place; a box value that is not given keeps the
/// algorithm's own.
template <typename T>
void crop(const std::vector<T*>& items, bool discardInside, bool closeHoles, const OptionalVector& centre,
		  const OptionalVector& extent, const OptionalMatrix& transform)
{
	// An empty list raises ValueError before any lock is taken.
	if (items.empty())
		throw py::value_error("Empty list is not supported");
	const DataUseLock inUse(DataRequests().write(items));
	if (!MeshPointCloudCroppingAlgorithm::createCompatible(DataList(items), nullptr))
		throw py::value_error("Algorithm does not support input data");
	// Only box values the caller gave are checked for NaN; the ones left out come from the
	// algorithm.
	if (centre)
		refuseNaN("box_center", *centre);
	if (extent)
		refuseNaN("box_extent", *extent);
	if (transform)
		refuseNaN("box_transform", *transform);

	// The typed pointers are copied into a Data* vector for the constructor.
	MeshPointCloudCroppingAlgorithm algorithm(std::vector<Data*>(items.begin(), items.end()));
	Eigen::Vector3d ownCentre, ownExtent;
	// The transform fallback starts as boxTransform(), so it holds a value even when cropParam
	// below is skipped.
	Eigen::Matrix4d ownTransform = algorithm.boxTransform();
	// Whatever cropParam writes into these flags is discarded, because setCropParam always takes
	// discardInside and closeHoles from the call.
	bool ownDiscardInside = false, ownCloseHoles = false;
	// the algorithm's own box is the one around the data, a pass over every
	// point: read only when the call leaves part of the box to it
	if (!centre || !extent)
		algorithm.cropParam(ownCentre, ownExtent, ownDiscardInside, ownTransform, ownCloseHoles);
	// Example: centre given and extent None. cropParam fills ownExtent from the data, and the box
	// gets the caller's centre with that extent. With both centre and extent given, cropParam is
	// never called.
	algorithm.setCropParam(centre.value_or(ownCentre), extent.value_or(ownExtent), discardInside,
						   transform.value_or(ownTransform), closeHoles);
	runAlgorithm(algorithm);
}

}    // namespace

// Defaults are read once from a cropping algorithm built on the placeholder cloud. Only the two
// flags become Python defaults, and the box values read here are not used.
void bindCropping(py::module_& m, Placeholders& placeholders)
{
	MeshPointCloudCroppingAlgorithm temporary(std::vector<Data*>{&placeholders.cloud});
	Eigen::Vector3d centre, extent;
	Eigen::Matrix4d transform;
	bool discardInside = false, closeHoles = false;
	temporary.cropParam(centre, extent, discardInside, transform, closeHoles);

	m.def(
		"crop_point_clouds",
		[](const std::vector<PointCloud*>& pointClouds, bool discardInside, const OptionalVector& boxCenter,
		   const OptionalVector& boxExtent, const OptionalMatrix& boxTransform) {
			// Point clouds are always cropped with closeHoles set to false.
			crop(pointClouds, discardInside, false, boxCenter, boxExtent, boxTransform);
		},
		py::arg("point_clouds"), py::arg("discard_inside") = discardInside, py::arg("box_center") = py::none(),
		py::arg("box_extent") = py::none(), py::arg("box_transform") = py::none(), doc(kCropPointCloudsDoc).c_str());

	// crop_meshes has concrete box defaults (zero centre and extent, identity transform) rather
	// than None, so every box value reaches crop as given.
	m.def(
		"crop_meshes",
		[](const std::vector<Mesh*>& meshes, bool discardInside, bool closeResultingHoles, const OptionalVector& boxCenter,
		   const OptionalVector& boxExtent, const OptionalMatrix& boxTransform) {
			crop(meshes, discardInside, closeResultingHoles, boxCenter, boxExtent, boxTransform);
		},
		py::arg("meshes"), py::arg("discard_inside") = discardInside, py::arg("close_resulting_holes") = closeHoles,
		py::arg("box_center") = Eigen::Vector3d(Eigen::Vector3d::Zero()),
		py::arg("box_extent") = Eigen::Vector3d(Eigen::Vector3d::Zero()),
		py::arg("box_transform") = Eigen::Matrix4d(Eigen::Matrix4d::Identity()), doc(kCropMeshesDoc).c_str());
}

void bindMeshCollision(py::module_& m)
{
	m.def(
		"detect_mesh_collision",
		[](Mesh* mesh1, Mesh* mesh2, float safetyDistance) {
			// Both meshes are locked for reading only.
			const DataUseLock inUse{{mesh1, DataAccess::Read}, {mesh2, DataAccess::Read}};
			if (!MeshCollisionDetectionAlgorithm::createCompatible(DataList{mesh1, mesh2}, nullptr))
				throw py::value_error("Algorithm does not support input data");
			// NaN, infinities and negative values raise ValueError; zero, the default, is
			// accepted.
			if (!std::isfinite(safetyDistance) || safetyDistance < 0.0f)
				throw py::value_error("safety_distance must be a finite, non-negative number");
			MeshCollisionDetectionAlgorithm algorithm(*mesh1, *mesh2);
			algorithm.setSafetyDistance(safetyDistance);
			// The check runs inside withoutInterpreterLock. An empty optional means the algorithm
			// failed and is turned into AlgorithmExecutionError.
			const std::optional<bool> collide = withoutInterpreterLock([&algorithm] { return algorithm.doMeshesCollide(); });
			if (!collide)
				throw PySDKDevTools::AlgorithmExecutionError("mesh collision algorithm failed");
			return *collide;
		},
		py::arg("mesh1"), py::arg("mesh2"), py::arg("safety_distance") = 0, doc(kCollisionDoc).c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
