// kestrava.vision.MeshGroupCollisionDetection: collision and distance queries
// between groups of meshes.

#include "classes/VisionClasses.h"
#include "module/Docstrings.h"

#include <kestrava/algorithms/geometry/MeshGroupCollisionDetection.h>
#include <kestrava/bindings/Dedent.h>
#include <kestrava/bindings/InterpreterLock.h>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

const char* const kClassDoc = R"doc(
	Check for collision between two groups of meshes.

	This class defines groups of Mesh objects and checks whether any mesh of one group collides with any mesh of another group. A minimum safety distance between the two models can be required.

	The meshes are converted to an optimised format when they are passed to the algorithm. This conversion is expensive, and the later calls reuse the converted meshes. For the best performance, give a moved object a new position (its matrix to world) rather than resetting its mesh.

	A single mesh can also be tested against a whole group or against another mesh; each case is optimised. To avoid false positives, the mesh should not belong to the other group, or to the group of the other mesh.

	Calls on one object from several threads run one after another; separate objects run in parallel.
	)doc";

const char* const kAddMeshDoc = R"doc(
	Adds a Mesh to a group.

	Parameters:
	    mesh: The mesh to be added (its lifetime must be longer than the class)
	    id: An integer ID that identifies the group
	)doc";

}    // namespace

namespace {
/// Runs a query under the detection's use lock and its meshes' (read: the
/// queries place the meshes by their world matrices).
template <typename F>
auto withMeshesInUse(const MeshGroupCollisionDetection& detection, F&& query)
{
	// Both locks are taken before the interpreter lock is released and are held until the query
	// returns, so the query never runs without them.
	const UseLock inUse(detection);
	// Read access is requested for every mesh the detection holds, not only the meshes or groups
	// the query names.
	const DataUseLock meshesInUse(DataRequests().read(detection.meshes()));
	// Other Python threads can run while the query computes, so the query must not touch Python
	// objects.
	return withoutInterpreterLock(std::forward<F>(query));
}
}    // namespace

// Meshes are added after default construction and then queried by integer group and mesh ids; the
// class has no Python base class.
void bindMeshGroupCollisionDetection(py::module_& m)
{
	py::class_<MeshGroupCollisionDetection> detection(m, "MeshGroupCollisionDetection");
	detection.attr("__doc__") = py::str(doc(kClassDoc));

	detection.def(py::init<>())
		// The host keeps a reference to the mesh: keep_alive ties the mesh's
		// lifetime to the detection object.
		.def(
			"add_mesh_to_group",
			[](MeshGroupCollisionDetection& self, const Mesh& mesh, int id) {
				// The locking order matches withMeshesInUse, but only the incoming mesh is
				// requested for reading.
				const UseLock inUse(self);
				const DataUseLock meshInUse(&mesh, DataAccess::Read);
				// The host's result passes back unchanged once the interpreter lock is reacquired.
				return withoutInterpreterLock([&] { return self.addMeshToGroup(mesh, id); });
			},
			py::arg("mesh"), py::arg("id"), py::keep_alive<1, 2>(), doc(kAddMeshDoc).c_str())
		.def(
			"do_groups_collide",
			[](const MeshGroupCollisionDetection& self, int groupId1, int groupId2, float safetyDistance) {
				// safety_distance defaults to 0, which asks for actual contact; per the class
				// documentation, a positive value also requires that minimum distance between the
				// groups.
				return withMeshesInUse(self, [&] { return self.doMeshGroupsCollide(groupId1, groupId2, safetyDistance); });
			},
			py::arg("group_id1"), py::arg("group_id2"), py::arg("safety_distance") = 0,
			doc("Check for compenetration between the two mesh groups.").c_str())
		.def(
			"do_meshes_collide",
			[](const MeshGroupCollisionDetection& self, int meshId1, int meshId2, float safetyDistance) {
				// Unlike do_groups_collide, both ids here name single meshes, with the same
				// locking and the same zero default for the safety distance.
				return withMeshesInUse(self, [&] { return self.doMeshesCollide(meshId1, meshId2, safetyDistance); });
			},
			py::arg("mesh_id1"), py::arg("mesh_id2"), py::arg("safety_distance") = 0,
			doc("Check for compenetration between two single meshes.").c_str())
		.def(
			"mesh_min_distance",
			[](const MeshGroupCollisionDetection& self, int meshId, int groupId) {
				// One mesh is measured against a whole group, and the host's distance is returned
				// as is.
				return withMeshesInUse(self, [&] { return self.meshMinDistance(meshId, groupId); });
			},
			py::arg("mesh_id"), py::arg("group_id"), doc("Returns the minimum distance between two groups.").c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
