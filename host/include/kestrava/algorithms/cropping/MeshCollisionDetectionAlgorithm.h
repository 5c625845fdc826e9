#pragma once
// MeshCollisionDetectionAlgorithm: whether two meshes collide, placed in the
// world by their matrixToWorld.
//
// Two meshes collide when their surfaces intersect or touch, when they come
// closer than the safety distance, or when one lies wholly inside the other
// (the outer one must be closed and consistently oriented to enclose
// anything). Meshes whose boxes in world coordinates lie farther apart than
// the safety distance are told apart from the boxes alone; otherwise the
// surface tests run on bounding-volume hierarchies
// (MeshGroupCollisionDetection), which are kept for later calls on meshes
// whose vertices and triangles do not change.
//
// doMeshesCollide() has no answer for a mesh without triangles, with a
// non-finite vertex or a triangle naming a missing vertex, for a
// matrixToWorld that is not a finite affine transformation, or for a negative
// or non-finite safety distance. compute() asks the same question and keeps
// the answer (status InvalidInput when there is none).

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/data/Mesh.h>

#include <optional>

namespace Kestrava {

class MeshCollisionDetectionAlgorithm : public Algorithm
{
public:
	/// Both meshes are kept by reference and must outlive the algorithm.
	MeshCollisionDetectionAlgorithm(const Mesh& first, const Mesh& second);
	~MeshCollisionDetectionAlgorithm() override;

	/// True when `data` holds exactly two entries and both are meshes. When
	/// `algorithm` is not null, a new algorithm on them is stored there.
	static bool createCompatible(const DataList& data, Algorithm** algorithm);

	/// The distance the surfaces must keep (0: only touching collides).
	float safetyDistance() const { return m_safetyDistance; }
	void setSafetyDistance(float distance) { m_safetyDistance = distance; }

	/// True when the meshes collide, false when not, nothing when the
	/// question cannot be answered (see above).
	std::optional<bool> doMeshesCollide() const;

	void compute() override;
	std::string name() const override { return "Mesh Collision Detection"; }
	const char* logCategory() const override { return LogCategory::MeshCollision; }
	/// The answer of the last run.
	std::optional<bool> result() const { return m_result; }

private:
	const Mesh& m_first;
	const Mesh& m_second;
	float m_safetyDistance = 0.0f;
	std::optional<bool> m_result;
};

}    // namespace Kestrava
