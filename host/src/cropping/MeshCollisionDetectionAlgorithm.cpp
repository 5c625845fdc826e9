/*
 * Decides whether two meshes, each placed in the world by its own matrix, come within a safety
 * distance of each other or one encloses the other. doMeshesCollide first rejects a bad distance,
 * then uses a cheap world-box test, then a hierarchy query over both surfaces, and only when the
 * surfaces are apart does it test containment both ways. compute stores the optional answer and
 * derives the status from it, so an undecided case is reported as invalid input.
 */
#include <kestrava/algorithms/cropping/MeshCollisionDetectionAlgorithm.h>

#include "ClosedMesh.h"

#include <kestrava/algorithms/geometry/MeshGroupCollisionDetection.h>
#include <kestrava/core/Log.h>

#include <Eigen/Geometry>

#include <cmath>
#include <string>

namespace Kestrava {

namespace {

const char* const kLogCategory = LogCategory::MeshCollision;

/// The vertices of `mesh` in world coordinates.
std::vector<Eigen::Vector3d> worldVertices(const Mesh& mesh)
{
	const Eigen::Matrix4d& toWorld = mesh.matrixToWorld();
	const Eigen::Matrix3d linear = toWorld.topLeftCorner<3, 3>();
	const Eigen::Vector3d translation = toWorld.topRightCorner<3, 1>();
	std::vector<Eigen::Vector3d> out;
	out.reserve(mesh.vertices().size());
	for (const Eigen::Vector3d& v : mesh.vertices())
		out.push_back(linear * v + translation);
	return out;
}

/// Whether `inner` lies inside the closed mesh `outer`, given that their
/// surfaces neither touch nor cross: then one vertex of `inner` settles it.
bool liesInside(const Mesh& inner, const Mesh& outer)
{
	// An open or inconsistently oriented outer mesh has no defined inside, so containment is
	// answered with no.
	if (!CroppingDetail::isClosedAndOriented(outer.triangles()))
		return false;
	// Because the surfaces are apart, every vertex of `inner` lies on the same side of `outer`, so
	// any vertex used by a triangle will do; this takes the first corner of the first triangle.
	const Eigen::Vector3d& v = inner.vertices()[static_cast<size_t>(inner.triangles().front()[0])];
	const Eigen::Vector3d point = (inner.matrixToWorld() * v.homogeneous()).head<3>();
	return CroppingDetail::encloses(point, worldVertices(outer), outer.triangles());
}

}    // namespace

MeshCollisionDetectionAlgorithm::MeshCollisionDetectionAlgorithm(const Mesh& first, const Mesh& second)
	: m_first(first)
	, m_second(second)
{
}

MeshCollisionDetectionAlgorithm::~MeshCollisionDetectionAlgorithm() = default;

bool MeshCollisionDetectionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 2)
		return false;
	const auto* first = dynamic_cast<const Mesh*>(data[0]);
	const auto* second = dynamic_cast<const Mesh*>(data[1]);
	if (!first || !second)
		return false;
	if (algorithm)
		*algorithm = new MeshCollisionDetectionAlgorithm(*first, *second);
	return true;
}

std::optional<bool> MeshCollisionDetectionAlgorithm::doMeshesCollide() const
{
	// NaN fails isfinite, and a negative distance is rejected; either gives an undecided result.
	if (!std::isfinite(m_safetyDistance) || m_safetyDistance < 0.0f)
	{
		KESTRAVA_LOG(Log::Error, kLogCategory, "The safety distance must be a finite, non-negative number");
		return std::nullopt;
	}
	try
	{
		// meshes whose boxes are apart need no hierarchy (the boxes check the
		// meshes and their placements)
		if (MeshGroupCollisionDetection::worldBoxesApart(m_first, m_second, m_safetyDistance))
			return false;
		// the hierarchies answer for the surfaces
		MeshGroupCollisionDetection detection;
		const int first = detection.addMeshToGroup(m_first, 0);
		const int second = detection.addMeshToGroup(m_second, 1);
		if (detection.doMeshesCollide(first, second, m_safetyDistance))
			return true;
		// This is reached only when the surfaces are farther apart than the safety distance, yet
		// either mesh may still wholly contain the other, so both directions are tested.
		return liesInside(m_first, m_second) || liesInside(m_second, m_first);
	}
	catch (const std::exception& e)
	{
		KESTRAVA_LOG(Log::Error, kLogCategory, std::string("Mesh collision cannot be decided: ") + e.what());
		return std::nullopt;
	}
}

void MeshCollisionDetectionAlgorithm::compute()
{
	m_result = doMeshesCollide();
	// An empty optional converts to false and gives InvalidInput; any decided answer, true or
	// false, gives Success.
	setStatus(m_result ? Success : InvalidInput);
}

}    // namespace Kestrava
