#include <kestrava/algorithms/MeshGroupCollisionDetection.h>

#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/math/bv/OBBRSS.h>
#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/distance.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace Kestrava {

namespace {

using Model = fcl::BVHModel<fcl::OBBRSSd>;

std::shared_ptr<Model> buildModel(const std::vector<fcl::Vector3d>& vertices, const std::vector<fcl::Triangle>& triangles)
{
	auto model = std::make_shared<Model>();
	if (model->beginModel(static_cast<int>(triangles.size()), static_cast<int>(vertices.size())) != fcl::BVH_OK ||
		model->addSubModel(vertices, triangles) != fcl::BVH_OK || model->endModel() != fcl::BVH_OK)
		throw std::runtime_error("The collision model of a mesh could not be built");
	model->computeLocalAABB();
	return model;
}

/// A matrix the detection can place a mesh with: finite and affine.
void checkWorldMatrix(const Eigen::Matrix4d& m, int meshId)
{
	if (!m.allFinite() || m.row(3) != Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0))
		throw std::invalid_argument("The world matrix of mesh " + std::to_string(meshId) +
									" is not a finite affine transformation");
}

/// A rotation and translation only: the hierarchy built in the mesh's own
/// coordinates can then be placed as it is.
bool isRigid(const Eigen::Matrix4d& m)
{
	const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
	return (r.transpose() * r - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() <= 1e-9 && r.determinant() > 0.0;
}

Eigen::AlignedBox3d toBox(const fcl::AABBd& box)
{
	return Eigen::AlignedBox3d(box.min_, box.max_);
}

Eigen::AlignedBox3d transformedBox(const Eigen::AlignedBox3d& box, const fcl::Transform3d& transform)
{
	Eigen::AlignedBox3d out;
	for (int corner = 0; corner < 8; ++corner)
		out.extend(transform * box.corner(static_cast<Eigen::AlignedBox3d::CornerType>(corner)));
	return out;
}

double boxDistance(const Eigen::AlignedBox3d& a, const Eigen::AlignedBox3d& b)
{
	const Eigen::Vector3d gap = (a.min() - b.max()).cwiseMax(b.min() - a.max()).cwiseMax(0.0);
	return gap.norm();
}

void checkSafetyDistance(float safetyDistance)
{
	if (!std::isfinite(safetyDistance) || safetyDistance < 0.0f)
		throw std::invalid_argument("The safety distance must be a finite, non-negative number");
}

}    // namespace

struct MeshGroupCollisionDetection::Entry
{
	const Mesh* mesh = nullptr;
	int id = 0;
	std::vector<fcl::Vector3d> vertices;
	std::vector<fcl::Triangle> triangles;
	/// The hierarchy in the mesh's own coordinates, placed by rigid matrices.
	std::shared_ptr<Model> localModel;
	/// A hierarchy in world coordinates for a matrix that scales or shears,
	/// rebuilt when that matrix changes.
	mutable std::shared_ptr<Model> worldModel;
	mutable Eigen::Matrix4d worldModelMatrix = Eigen::Matrix4d::Zero();
};

struct MeshGroupCollisionDetection::Placement
{
	const Model* model = nullptr;
	fcl::Transform3d transform = fcl::Transform3d::Identity();
	Eigen::AlignedBox3d worldBox;
};

MeshGroupCollisionDetection::MeshGroupCollisionDetection() = default;
MeshGroupCollisionDetection::~MeshGroupCollisionDetection() = default;

std::vector<const Mesh*> MeshGroupCollisionDetection::meshes() const
{
	std::vector<const Mesh*> out;
	for (const auto& entry : m_meshes)
		out.push_back(entry->mesh);
	return out;
}

int MeshGroupCollisionDetection::addMeshToGroup(const Mesh& mesh, int groupId)
{
	if (mesh.triangles().empty())
		throw std::invalid_argument("A mesh without triangles cannot be used for collision detection");
	const size_t vertexCount = mesh.vertices().size();
	auto entry = std::make_unique<Entry>();
	entry->vertices.reserve(vertexCount);
	for (const Eigen::Vector3d& v : mesh.vertices())
	{
		if (!v.allFinite())
			throw std::invalid_argument("A mesh with non-finite vertices cannot be used for collision detection");
		entry->vertices.push_back(v);
	}
	entry->triangles.reserve(mesh.triangles().size());
	for (const Eigen::Vector3i& t : mesh.triangles())
	{
		for (int k = 0; k < 3; ++k)
			if (t[k] < 0 || static_cast<size_t>(t[k]) >= vertexCount)
				throw std::invalid_argument("A mesh triangle refers to vertex " + std::to_string(t[k]) + ", but the mesh has " +
											std::to_string(vertexCount) + " vertices");
		entry->triangles.emplace_back(static_cast<size_t>(t[0]), static_cast<size_t>(t[1]), static_cast<size_t>(t[2]));
	}
	entry->localModel = buildModel(entry->vertices, entry->triangles);
	entry->mesh = &mesh;
	entry->id = static_cast<int>(m_meshes.size());

	m_meshes.push_back(std::move(entry));
	m_groups[groupId].push_back(m_meshes.back()->id);
	return m_meshes.back()->id;
}

const MeshGroupCollisionDetection::Entry& MeshGroupCollisionDetection::mesh(int meshId) const
{
	if (meshId < 0 || meshId >= numberOfMeshes())
		throw std::out_of_range("Unknown mesh id " + std::to_string(meshId) + " (" + std::to_string(numberOfMeshes()) +
								" meshes added)");
	return *m_meshes[static_cast<size_t>(meshId)];
}

const std::vector<int>& MeshGroupCollisionDetection::group(int groupId) const
{
	auto it = m_groups.find(groupId);
	if (it == m_groups.end())
		throw std::out_of_range("Unknown group id " + std::to_string(groupId));
	return it->second;
}

MeshGroupCollisionDetection::Placement MeshGroupCollisionDetection::place(const Entry& entry) const
{
	const Eigen::Matrix4d& toWorld = entry.mesh->matrixToWorld();
	checkWorldMatrix(toWorld, entry.id);
	Placement placement;
	if (isRigid(toWorld))
	{
		placement.model = entry.localModel.get();
		placement.transform.linear() = toWorld.topLeftCorner<3, 3>();
		placement.transform.translation() = toWorld.topRightCorner<3, 1>();
		placement.worldBox = transformedBox(toBox(entry.localModel->aabb_local), placement.transform);
		return placement;
	}

	if (!entry.worldModel || entry.worldModelMatrix != toWorld)
	{
		const Eigen::Matrix3d linear = toWorld.topLeftCorner<3, 3>();
		const Eigen::Vector3d translation = toWorld.topRightCorner<3, 1>();
		std::vector<fcl::Vector3d> worldVertices;
		worldVertices.reserve(entry.vertices.size());
		for (const fcl::Vector3d& v : entry.vertices)
			worldVertices.push_back(linear * v + translation);
		entry.worldModel = buildModel(worldVertices, entry.triangles);
		entry.worldModelMatrix = toWorld;
	}
	placement.model = entry.worldModel.get();
	placement.worldBox = toBox(entry.worldModel->aabb_local);
	return placement;
}

double MeshGroupCollisionDetection::distance(const Placement& a, const Placement& b) const
{
	fcl::DistanceRequestd request;
	fcl::DistanceResultd result;
	fcl::distance(a.model, a.transform, b.model, b.transform, request, result);
	return std::max(0.0, result.min_distance);
}

bool MeshGroupCollisionDetection::collide(const Placement& a, const Placement& b, double safetyDistance) const
{
	// the boxes hold the surfaces, so boxes farther apart than the safety
	// distance settle the question; the slack covers the rounding of the
	// transformed box corners
	const double scale = std::max({a.worldBox.min().cwiseAbs().maxCoeff(), a.worldBox.max().cwiseAbs().maxCoeff(),
								   b.worldBox.min().cwiseAbs().maxCoeff(), b.worldBox.max().cwiseAbs().maxCoeff()});
	if (boxDistance(a.worldBox, b.worldBox) > safetyDistance + 1e-12 * (1.0 + scale))
		return false;

	fcl::CollisionRequestd request;
	fcl::CollisionResultd result;
	fcl::collide(a.model, a.transform, b.model, b.transform, request, result);
	if (result.isCollision())
		return true;
	// touching surfaces count as a collision, as do surfaces closer than the
	// safety distance
	const double d = distance(a, b);
	return d <= 0.0 || d < safetyDistance;
}

bool MeshGroupCollisionDetection::doMeshesCollide(int meshA, int meshB, float safetyDistance) const
{
	const Entry& a = mesh(meshA);
	const Entry& b = mesh(meshB);
	checkSafetyDistance(safetyDistance);
	return collide(place(a), place(b), safetyDistance);
}

bool MeshGroupCollisionDetection::doMeshGroupsCollide(int groupA, int groupB, float safetyDistance) const
{
	const std::vector<int>& membersA = group(groupA);
	const std::vector<int>& membersB = group(groupB);
	checkSafetyDistance(safetyDistance);

	std::vector<Placement> placedB;
	placedB.reserve(membersB.size());
	for (int b : membersB)
		placedB.push_back(place(mesh(b)));

	for (int a : membersA)
	{
		const Placement placedA = place(mesh(a));
		for (size_t k = 0; k < membersB.size(); ++k)
		{
			// a mesh never collides with itself; within one group each pair
			// is tested once
			const int b = membersB[k];
			if (b == a || (groupA == groupB && b < a))
				continue;
			if (collide(placedA, placedB[k], safetyDistance))
				return true;
		}
	}
	return false;
}

double MeshGroupCollisionDetection::meshDistance(int meshA, int meshB) const
{
	const Entry& a = mesh(meshA);
	const Entry& b = mesh(meshB);
	return distance(place(a), place(b));
}

float MeshGroupCollisionDetection::meshMinDistance(int meshId, int groupId) const
{
	const Entry& entry = mesh(meshId);
	const std::vector<int>& members = group(groupId);
	const Placement placed = place(entry);
	double best = std::numeric_limits<double>::infinity();
	for (int other : members)
	{
		if (other == meshId)
			continue;
		const Placement placedOther = place(mesh(other));
		// the surfaces lie inside their boxes: a box no closer than the best
		// distance so far cannot improve it
		if (boxDistance(placed.worldBox, placedOther.worldBox) >= best)
			continue;
		best = std::min(best, distance(placed, placedOther));
	}
	return static_cast<float>(best);
}

}    // namespace Kestrava
