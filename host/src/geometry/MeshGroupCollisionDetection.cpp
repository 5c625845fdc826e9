#include <kestrava/algorithms/geometry/MeshGroupCollisionDetection.h>
#include <kestrava/core/AfterFork.h>

#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/math/bv/OBBRSS.h>
#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/distance.h>

#include <Eigen/Geometry>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Kestrava {

namespace {

using Model = fcl::BVHModel<fcl::OBBRSSd>;

/// Hierarchies built in this process (see hierarchiesBuilt).
std::atomic<size_t> g_hierarchiesBuilt{0};

std::shared_ptr<Model> buildModel(const std::vector<fcl::Vector3d>& vertices, const std::vector<fcl::Triangle>& triangles)
{
	++g_hierarchiesBuilt;
	auto model = std::make_shared<Model>();
	if (model->beginModel(static_cast<int>(triangles.size()), static_cast<int>(vertices.size())) != fcl::BVH_OK ||
		model->addSubModel(vertices, triangles) != fcl::BVH_OK || model->endModel() != fcl::BVH_OK)
		throw std::runtime_error("The collision model of a mesh could not be built");
	model->computeLocalAABB();
	return model;
}

/// A mesh's hierarchy in its own coordinates, with the geometry it was built on.
struct Hierarchy
{
	std::vector<fcl::Vector3d> vertices;
	std::vector<fcl::Triangle> triangles;
	std::shared_ptr<Model> model;

	bool builtOn(const Mesh& mesh) const
	{
		static_assert(sizeof(fcl::Vector3d) == sizeof(Eigen::Vector3d), "vertices are compared as bytes");
		const std::vector<Eigen::Vector3d>& v = mesh.vertices();
		const std::vector<Eigen::Vector3i>& t = mesh.triangles();
		if (v.size() != vertices.size() || t.size() != triangles.size())
			return false;
		// bytes: a vertex that changed sign of zero only builds anew
		if (!v.empty() && std::memcmp(v.data(), vertices.data(), v.size() * sizeof(Eigen::Vector3d)) != 0)
			return false;
		for (size_t k = 0; k < t.size(); ++k)
			for (int c = 0; c < 3; ++c)
				if (static_cast<size_t>(t[k][c]) != triangles[k][c])
					return false;
		return true;
	}
};

/// The mesh's vertices and triangles as the hierarchy takes them. Throws
/// std::invalid_argument for a mesh without triangles, with a non-finite
/// vertex or with a triangle that names a missing vertex.
void checkedGeometry(const Mesh& mesh, std::vector<fcl::Vector3d>* vertices, std::vector<fcl::Triangle>* triangles)
{
	if (mesh.triangles().empty())
		throw std::invalid_argument("A mesh without triangles cannot be used for collision detection");
	const size_t vertexCount = mesh.vertices().size();
	if (vertices)
		vertices->reserve(vertexCount);
	for (const Eigen::Vector3d& v : mesh.vertices())
	{
		if (!v.allFinite())
			throw std::invalid_argument("A mesh with non-finite vertices cannot be used for collision detection");
		if (vertices)
			vertices->push_back(v);
	}
	if (triangles)
		triangles->reserve(mesh.triangles().size());
	for (const Eigen::Vector3i& t : mesh.triangles())
	{
		for (int k = 0; k < 3; ++k)
			if (t[k] < 0 || static_cast<size_t>(t[k]) >= vertexCount)
				throw std::invalid_argument("A mesh triangle refers to vertex " + std::to_string(t[k]) + ", but the mesh has " +
											std::to_string(vertexCount) + " vertices");
		if (triangles)
			triangles->emplace_back(static_cast<size_t>(t[0]), static_cast<size_t>(t[1]), static_cast<size_t>(t[2]));
	}
}

/// The box around `vertices`, and whether all are finite (a non-finite
/// coordinate makes the sum of v * 0 not a number). Two vertices (three
/// pairs of coordinates) at a time where the processor has pairs of doubles:
/// the box test of two meshes is about as fast as reading them.
std::pair<Eigen::AlignedBox3d, bool> boundsOf(const std::vector<Eigen::Vector3d>& vertices)
{
	Eigen::Vector3d low = vertices.front(), high = vertices.front(), poison = Eigen::Vector3d::Zero();
	size_t k = 0;
#if defined(__SSE2__)
	const double* d = vertices.front().data();
	__m128d low0 = _mm_loadu_pd(d), low1 = _mm_loadu_pd(d + 2), low2 = _mm_loadu_pd(d + 4);
	__m128d high0 = low0, high1 = low1, high2 = low2;
	__m128d poison0 = _mm_setzero_pd(), poison1 = poison0, poison2 = poison0;
	const __m128d zero = _mm_setzero_pd();
	for (; k + 2 <= vertices.size(); k += 2)
	{
		const double* q = d + 3 * k;
		const __m128d a = _mm_loadu_pd(q), b = _mm_loadu_pd(q + 2), c = _mm_loadu_pd(q + 4);
		low0 = _mm_min_pd(low0, a), low1 = _mm_min_pd(low1, b), low2 = _mm_min_pd(low2, c);
		high0 = _mm_max_pd(high0, a), high1 = _mm_max_pd(high1, b), high2 = _mm_max_pd(high2, c);
		poison0 = _mm_add_pd(poison0, _mm_mul_pd(a, zero));
		poison1 = _mm_add_pd(poison1, _mm_mul_pd(b, zero));
		poison2 = _mm_add_pd(poison2, _mm_mul_pd(c, zero));
	}
	// lanes: (x y) (z x) (y z) of two vertices
	alignas(16) double l[6], h[6], p[6];
	_mm_store_pd(l, low0), _mm_store_pd(l + 2, low1), _mm_store_pd(l + 4, low2);
	_mm_store_pd(h, high0), _mm_store_pd(h + 2, high1), _mm_store_pd(h + 4, high2);
	_mm_store_pd(p, poison0), _mm_store_pd(p + 2, poison1), _mm_store_pd(p + 4, poison2);
	low = Eigen::Vector3d(std::min(l[0], l[3]), std::min(l[1], l[4]), std::min(l[2], l[5]));
	high = Eigen::Vector3d(std::max(h[0], h[3]), std::max(h[1], h[4]), std::max(h[2], h[5]));
	poison = Eigen::Vector3d(p[0] + p[3], p[1] + p[4], p[2] + p[5]);
#endif
	for (; k < vertices.size(); ++k)
	{
		low = low.cwiseMin(vertices[k]);
		high = high.cwiseMax(vertices[k]);
		poison += vertices[k] * 0.0;
	}
	return {Eigen::AlignedBox3d(low, high), poison.allFinite()};
}

/// The box around the mesh's vertices in its own coordinates, after the
/// checks of checkedGeometry (which it throws the same errors as).
Eigen::AlignedBox3d checkedBounds(const Mesh& mesh)
{
	const std::vector<Eigen::Vector3d>& vertices = mesh.vertices();
	const std::vector<Eigen::Vector3i>& triangles = mesh.triangles();
	if (triangles.empty() || vertices.empty())
		checkedGeometry(mesh, nullptr, nullptr);
	const auto [box, finite] = boundsOf(vertices);
	// index i is missing when i < 0 or i > last: then i or last - i, as
	// unsigned, has the top bit set (a branch-free pass)
	static_assert(sizeof(Eigen::Vector3i) == 3 * sizeof(uint32_t), "indices are read as one array");
	const auto* index = reinterpret_cast<const uint32_t*>(triangles.front().data());
	const size_t indexCount = 3 * triangles.size();
	const bool hugeMesh = vertices.size() > (uint64_t(1) << 31);
	const auto last = static_cast<uint32_t>(vertices.size() - 1);
	uint32_t bits = 0;
	for (size_t k = 0; k < indexCount; ++k)
		bits |= index[k] | (last - index[k]);
	if (!finite || hugeMesh || (bits >> 31) != 0)
		checkedGeometry(mesh, nullptr, nullptr);
	return box;
}

/// The hierarchies built last, shared by every detection in the process: a
/// mesh whose geometry did not change since a hierarchy was built on it (a
/// second query of the same meshes, a mesh added anew) gets that hierarchy
/// again instead of a new one. The hierarchies are only read once built.
class HierarchyCache
{
public:
	std::shared_ptr<const Hierarchy> of(const Mesh& mesh)
	{
		{
			const std::lock_guard<std::mutex> lock(m_mutex);
			for (auto it = m_recent.begin(); it != m_recent.end(); ++it)
				if ((*it)->builtOn(mesh))
				{
					m_recent.splice(m_recent.begin(), m_recent, it);
					return m_recent.front();
				}
		}
		// built outside the lock: other meshes are looked up meanwhile
		auto built = std::make_shared<Hierarchy>();
		checkedGeometry(mesh, &built->vertices, &built->triangles);
		built->model = buildModel(built->vertices, built->triangles);

		const std::lock_guard<std::mutex> lock(m_mutex);
		m_recent.push_front(built);
		size_t triangles = 0;
		for (auto it = m_recent.begin(); it != m_recent.end(); ++it)
		{
			triangles += (*it)->triangles.size();
			// the newest always stays
			if (it != m_recent.begin() && (std::distance(m_recent.begin(), it) >= kEntries || triangles > kTriangles))
			{
				m_recent.erase(it, m_recent.end());
				break;
			}
		}
		return built;
	}

private:
	/// Bounds of what is kept for later calls.
	static constexpr std::ptrdiff_t kEntries = 8;
	static constexpr size_t kTriangles = 4'000'000;

	std::mutex m_mutex;
	std::list<std::shared_ptr<const Hierarchy>> m_recent;
};

HierarchyCache* newHierarchyCache()
{
	return new HierarchyCache;
}

// a forked child builds its own: its parent's threads may have held the
// lock, or been adding to the list, at the fork
const AfterFork::PerProcess<HierarchyCache, &newHierarchyCache> g_hierarchies;

HierarchyCache& hierarchies()
{
	return *g_hierarchies;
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

/// The boxes hold the surfaces, so boxes farther apart than the safety
/// distance settle the question; the slack covers the rounding of the
/// transformed box corners.
bool boxesApart(const Eigen::AlignedBox3d& a, const Eigen::AlignedBox3d& b, double safetyDistance)
{
	const double scale = std::max({a.min().cwiseAbs().maxCoeff(), a.max().cwiseAbs().maxCoeff(),
								   b.min().cwiseAbs().maxCoeff(), b.max().cwiseAbs().maxCoeff()});
	return boxDistance(a, b) > safetyDistance + 1e-12 * (1.0 + scale);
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
	/// The hierarchy in the mesh's own coordinates, placed by rigid matrices.
	std::shared_ptr<const Hierarchy> local;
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
	auto entry = std::make_unique<Entry>();
	entry->local = hierarchies().of(mesh);
	entry->mesh = &mesh;
	entry->id = static_cast<int>(m_meshes.size());

	m_meshes.push_back(std::move(entry));
	m_groups[groupId].push_back(m_meshes.back()->id);
	return m_meshes.back()->id;
}

size_t MeshGroupCollisionDetection::hierarchiesBuilt()
{
	return g_hierarchiesBuilt.load();
}

bool MeshGroupCollisionDetection::worldBoxesApart(const Mesh& first, const Mesh& second, float safetyDistance)
{
	checkSafetyDistance(safetyDistance);
	const Mesh* meshes[2] = {&first, &second};
	Eigen::AlignedBox3d local[2];
	for (int k = 0; k < 2; ++k)
	{
		local[k] = checkedBounds(*meshes[k]);
		checkWorldMatrix(meshes[k]->matrixToWorld(), k);
	}
	// the local boxes' corners placed in the world give boxes that hold the
	// meshes: enough to tell most meshes apart at the cost of two passes over
	// their vertices
	Eigen::AlignedBox3d world[2];
	for (int k = 0; k < 2; ++k)
		world[k] = transformedBox(local[k], fcl::Transform3d(meshes[k]->matrixToWorld()));
	if (boxesApart(world[0], world[1], safetyDistance))
		return true;
	// a turned mesh's placed box is larger than the box of its placed
	// vertices: that box decides
	bool tighter = false;
	for (int k = 0; k < 2; ++k)
	{
		const Eigen::Matrix4d& toWorld = meshes[k]->matrixToWorld();
		const Eigen::Matrix3d linear = toWorld.topLeftCorner<3, 3>();
		if ((linear.array() != 0.0).count() <= 3)
			continue;
		const Eigen::Vector3d translation = toWorld.topRightCorner<3, 1>();
		world[k].setEmpty();
		for (const Eigen::Vector3d& v : meshes[k]->vertices())
			world[k].extend(linear * v + translation);
		tighter = true;
	}
	return tighter && boxesApart(world[0], world[1], safetyDistance);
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
		placement.model = entry.local->model.get();
		placement.transform.linear() = toWorld.topLeftCorner<3, 3>();
		placement.transform.translation() = toWorld.topRightCorner<3, 1>();
		placement.worldBox = transformedBox(toBox(entry.local->model->aabb_local), placement.transform);
		return placement;
	}

	if (!entry.worldModel || entry.worldModelMatrix != toWorld)
	{
		const Eigen::Matrix3d linear = toWorld.topLeftCorner<3, 3>();
		const Eigen::Vector3d translation = toWorld.topRightCorner<3, 1>();
		std::vector<fcl::Vector3d> worldVertices;
		worldVertices.reserve(entry.local->vertices.size());
		for (const fcl::Vector3d& v : entry.local->vertices)
			worldVertices.push_back(linear * v + translation);
		entry.worldModel = buildModel(worldVertices, entry.local->triangles);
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
	if (boxesApart(a.worldBox, b.worldBox, safetyDistance))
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
