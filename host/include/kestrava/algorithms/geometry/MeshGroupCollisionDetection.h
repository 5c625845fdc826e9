#pragma once
// MeshGroupCollisionDetection: collision and distance queries between meshes
// collected in integer-numbered groups.
//
// Each mesh is converted once, when it is added, into a bounding-volume
// hierarchy in its own coordinates; every query places it with the mesh's
// current matrixToWorld, so moving an object means giving it a new matrix.
// The last hierarchies built are kept for the whole process: adding a mesh
// whose vertices and triangles are those of one of them (the same mesh added
// again, or to another detection) builds none.
// The detection keeps a reference to every added mesh: a mesh must outlive
// the detection object. Its vertices and triangles are read only when it is
// added (changing them later has no effect).
//
// Meshes are surfaces: two meshes collide when their triangles intersect or
// touch, or when they come closer than the safety distance. A mesh lying
// wholly inside another, closed mesh does not touch its surface and so does
// not collide with it.
//
// Unknown mesh or group ids throw std::out_of_range; a negative or non-finite
// safety distance throws std::invalid_argument.
//
// A query may rebuild the world-coordinate hierarchy it keeps for a mesh
// (const, but not free of state): callers that share one detection between
// threads hold its use lock (SerialUse) for each call.

#include <kestrava/core/SerialUse.h>
#include <kestrava/data/Mesh.h>

#include <map>
#include <memory>
#include <vector>

namespace Kestrava {

class MeshGroupCollisionDetection : public SerialUse
{
public:
	MeshGroupCollisionDetection();
	~MeshGroupCollisionDetection();
	MeshGroupCollisionDetection(const MeshGroupCollisionDetection&) = delete;
	MeshGroupCollisionDetection& operator=(const MeshGroupCollisionDetection&) = delete;

	/// Adds `mesh` to the group `groupId` (created when new) and returns the
	/// new mesh id: 0 for the first mesh added, then 1, 2, ...
	/// Throws std::invalid_argument for a mesh without triangles, with a
	/// non-finite vertex or with a triangle that names a missing vertex.
	int addMeshToGroup(const Mesh& mesh, int groupId);

	/// Whether any mesh of group `groupA` collides with any other mesh of
	/// group `groupB`.
	bool doMeshGroupsCollide(int groupA, int groupB, float safetyDistance) const;
	/// Whether the two meshes collide.
	bool doMeshesCollide(int meshA, int meshB, float safetyDistance) const;
	/// Smallest distance between mesh `meshId` and any other mesh of group
	/// `groupId` (0 when they touch or intersect, infinity when the group holds
	/// no other mesh).
	float meshMinDistance(int meshId, int groupId) const;

	/// Whether the boxes around the two meshes' vertices in world coordinates
	/// lie farther apart than the safety distance (then the meshes cannot
	/// collide), without building anything. Throws std::invalid_argument for
	/// a mesh addMeshToGroup refuses, a matrixToWorld that is not a finite
	/// affine transformation, or a negative or non-finite safety distance.
	static bool worldBoxesApart(const Mesh& first, const Mesh& second, float safetyDistance);

	/// Hierarchies built so far in this process (for tests and diagnostics).
	static size_t hierarchiesBuilt();

	/// Smallest distance between two meshes, in double precision.
	double meshDistance(int meshA, int meshB) const;

	int numberOfMeshes() const { return static_cast<int>(m_meshes.size()); }
	/// The meshes added, by mesh id: the queries read their world matrices.
	std::vector<const Mesh*> meshes() const;
	bool hasGroup(int groupId) const { return m_groups.count(groupId) > 0; }

private:
	struct Entry;
	struct Placement;

	const Entry& mesh(int meshId) const;
	const std::vector<int>& group(int groupId) const;
	Placement place(const Entry& entry) const;
	bool collide(const Placement& a, const Placement& b, double safetyDistance) const;
	double distance(const Placement& a, const Placement& b) const;

	std::vector<std::unique_ptr<Entry>> m_meshes;
	/// group id -> mesh ids in order of addition
	std::map<int, std::vector<int>> m_groups;
};

}    // namespace Kestrava
