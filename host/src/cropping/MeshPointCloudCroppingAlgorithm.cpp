#include <kestrava/algorithms/cropping/MeshPointCloudCroppingAlgorithm.h>

#include "backends/Open3DBackend.h"
#include "surface/SurfaceSupport.h"
#include "MeshClipping.h"

#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/data/Mesh.h>
#include <kestrava/data/PointBuffers.h>
#include <kestrava/data/PointCloud.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Kestrava {

namespace {

/// Points tested per chunk of a parallel loop: testing one costs a few
/// nanoseconds, waking a thread tens of microseconds.
constexpr size_t kLightLoopChunk = size_t(1) << 15;

bool finiteAffine(const Eigen::Matrix4d& m)
{
	return m.allFinite() && m.row(3) == Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0);
}

/// Whether `m` can be undone: finite, affine, with a finite inverse.
bool invertibleAffine(const Eigen::Matrix4d& m)
{
	if (!finiteAffine(m))
		return false;
	const Eigen::Matrix3d linear = m.topLeftCorner<3, 3>();
	const double scale = linear.cwiseAbs().maxCoeff();
	return scale > 0.0 && std::abs(linear.determinant()) > 1e-12 * scale * scale * scale && linear.inverse().allFinite();
}

const std::vector<Eigen::Vector3d>* pointsOf(const Data* data)
{
	if (const auto* cloud = dynamic_cast<const PointCloud*>(data))
		return &cloud->points();
	if (const auto* mesh = dynamic_cast<const Mesh*>(data))
		return &mesh->vertices();
	return nullptr;
}

std::vector<Eigen::Vector3d> transformed(const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix4d& m)
{
	const Eigen::Matrix3d linear = m.topLeftCorner<3, 3>();
	const Eigen::Vector3d translation = m.topRightCorner<3, 1>();
	std::vector<Eigen::Vector3d> out = PointBuffers::uninitialized(points.size());
	for (size_t k = 0; k < points.size(); ++k)
		out[k] = linear * points[k] + translation;
	return out;
}

/// Which points lie in the box (box coordinates; the surface belongs to it).
std::vector<bool> insideMask(const std::vector<Eigen::Vector3d>& boxPoints, const CroppingDetail::AlignedBox& box)
{
	std::vector<bool> inside(boxPoints.size(), false);
	for (size_t index : open3DBackend().pointsInBox(boxPoints, box.low, box.high))
		inside[index] = true;
	return inside;
}

/// Which of `points` (in their object's frame) to keep: those that `toBox`
/// takes into the box (the surface belongs to it; a point with a NaN lies
/// outside), or with `discardInside` the others. The test insideMask
/// makes, without a copy of the points.
std::vector<uint8_t> keptFlags(const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix4d& toBox,
							   const CroppingDetail::AlignedBox& box, bool discardInside)
{
	const Eigen::Matrix3d linear = toBox.topLeftCorner<3, 3>();
	const Eigen::Vector3d translation = toBox.topRightCorner<3, 1>();
	std::vector<uint8_t> keep(points.size());
	const auto test = [&](auto toBoxFrame) {
		Parallel::forChunks(points.size(), kLightLoopChunk, [&](size_t b, size_t e) {
			for (size_t k = b; k < e; ++k)
			{
				const Eigen::Vector3d p = toBoxFrame(points[k]);
				const bool inside = (p.array() >= box.low.array()).all() && (p.array() <= box.high.array()).all();
				keep[k] = inside != discardInside;
			}
		});
	};
	// A box not turned against the object (the usual case) only shifts its
	// points: the product with the identity gives each coordinate unchanged
	// (a non-finite one makes the point lie outside either way), so the sum
	// alone gives the same answer at a third of the cost.
	if (linear == Eigen::Matrix3d::Identity())
		test([&](const Eigen::Vector3d& point) -> Eigen::Vector3d { return point + translation; });
	else
		test([&](const Eigen::Vector3d& point) -> Eigen::Vector3d { return linear * point + translation; });
	return keep;
}

/// The `count` values whose flag is set, in order (none when the values are
/// not one per flag: a cloud without normals or colours).
std::vector<Eigen::Vector3d> selected(const std::vector<Eigen::Vector3d>& values, const std::vector<uint8_t>& keep, size_t count)
{
	if (values.size() != keep.size())
		return {};
	return PointBuffers::selected(values, keep, count);
}

/// Leaves the values whose flag is set in place, moved down in order; needs
/// no memory, so it cannot fail once a run has begun changing objects.
void keepInPlace(std::vector<Eigen::Vector3d>& values, const std::vector<uint8_t>& keep, size_t count)
{
	if (values.size() != keep.size())
	{
		values.clear();
		return;
	}
	// kept <= i: a value is moved down over one already moved or dropped,
	// and stays only when flagged (no branch, as in PointBuffers::selected)
	size_t kept = 0;
	for (size_t i = 0; i < values.size(); ++i)
	{
		values[kept] = values[i];
		kept += keep[i] ? 1 : 0;
	}
	values.resize(count);
}

/// The new content of one object, made before any object is changed.
/// Most of a cloud kept is moved down in place when the objects change,
/// which needs no new memory; a small part kept is copied out beforehand, so
/// that the cloud does not go on holding the memory of the points it lost.
struct CroppedCloud
{
	PointCloud* target;
	std::vector<uint8_t> keep;
	size_t count;
	bool copied;
	std::vector<Eigen::Vector3d> points, normals, colors;
};

struct CroppedMesh
{
	Mesh* target;
	CroppingDetail::MeshArrays arrays;
};

bool validTriangles(const Mesh& mesh)
{
	const int n = mesh.numberOfVertices();
	for (const Eigen::Vector3i& t : mesh.triangles())
		if ((t.array() < 0).any() || (t.array() >= n).any())
			return false;
	return true;
}

}    // namespace

MeshPointCloudCroppingAlgorithm::MeshPointCloudCroppingAlgorithm(const std::vector<Data*>& data)
	: m_data(data)
{
}

void MeshPointCloudCroppingAlgorithm::boxAroundData(Eigen::Vector3d& centre, Eigen::Vector3d& extent) const
{
	// the box around every finite point, in world coordinates
	Eigen::AlignedBox3d bounds;
	for (const Data* d : m_data)
	{
		const std::vector<Eigen::Vector3d>* points = pointsOf(d);
		if (!points || !finiteAffine(d->matrixToWorld()))
			continue;
		const Eigen::Matrix4d& toWorld = d->matrixToWorld();
		const Eigen::Matrix3d linear = toWorld.topLeftCorner<3, 3>();
		const Eigen::Vector3d translation = toWorld.topRightCorner<3, 1>();
		for (const Eigen::Vector3d& point : *points)
		{
			const Eigen::Vector3d p = linear * point + translation;
			if (p.allFinite())
				bounds.extend(p);
		}
	}
	if (bounds.isEmpty())
	{
		centre = Eigen::Vector3d::Zero();
		extent = Eigen::Vector3d::Ones();
		return;
	}
	// grown by far more than the rounding of the centre and of the comparison,
	// so every point stays inside and the box has a volume
	const double margin = 1e-9 * (1.0 + std::max(bounds.min().cwiseAbs().maxCoeff(), bounds.max().cwiseAbs().maxCoeff()));
	centre = bounds.center();
	extent = bounds.sizes().array() + 2.0 * margin;
}

MeshPointCloudCroppingAlgorithm::~MeshPointCloudCroppingAlgorithm() = default;

bool MeshPointCloudCroppingAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.empty())
		return false;
	for (Data* d : data.items())
		if (!dynamic_cast<PointCloud*>(d) && !dynamic_cast<Mesh*>(d))
			return false;
	if (algorithm)
		*algorithm = new MeshPointCloudCroppingAlgorithm(data.items());
	return true;
}

void MeshPointCloudCroppingAlgorithm::cropParam(Eigen::Vector3d& centre, Eigen::Vector3d& extent, bool& discardInside,
												Eigen::Matrix4d& transform, bool& closeHoles) const
{
	if (m_boxGiven)
	{
		centre = m_centre;
		extent = m_extent;
	}
	else
		boxAroundData(centre, extent);
	discardInside = m_discardInside;
	transform = m_transform;
	closeHoles = m_closeHoles;
}

void MeshPointCloudCroppingAlgorithm::setCropParam(const Eigen::Vector3d& centre, const Eigen::Vector3d& extent,
												   bool discardInside, const Eigen::Matrix4d& transform, bool closeHoles)
{
	m_centre = centre;
	m_extent = extent;
	m_boxGiven = true;
	m_discardInside = discardInside;
	m_transform = transform;
	m_closeHoles = closeHoles;
}

void MeshPointCloudCroppingAlgorithm::checkBox() const
{
	if (!m_centre.allFinite() || !m_extent.allFinite())
		throw std::invalid_argument("the box centre and extent must be finite");
	if (!(m_extent.array() > 0.0).all())
		throw std::invalid_argument("the box has no volume (every side of its extent must be positive)");
	if (!invertibleAffine(m_transform))
		throw std::invalid_argument("the box transform must be a finite, invertible affine matrix");
}

void MeshPointCloudCroppingAlgorithm::compute()
{
	runGuarded("Cropping", [this] { return run(); });
}

int MeshPointCloudCroppingAlgorithm::run()
{
	for (size_t k = 0; k < m_data.size(); ++k)
	{
		const Data* d = m_data[k];
		const auto* mesh = dynamic_cast<const Mesh*>(d);
		if (!pointsOf(d) || !finiteAffine(d->matrixToWorld()) || (mesh && !validTriangles(*mesh)))
			throw std::invalid_argument("object " + std::to_string(k) +
										" is missing, is not a point cloud or mesh, or has no finite affine matrix to world");
	}
	if (!m_boxGiven)
	{
		boxAroundData(m_centre, m_extent);
		m_boxGiven = true;
	}
	checkBox();

	const CroppingDetail::AlignedBox box{m_centre - m_extent / 2.0, m_centre + m_extent / 2.0};
	const Eigen::Matrix4d worldToBox = m_transform.inverse();
	std::vector<CroppedCloud> clouds;
	std::vector<CroppedMesh> meshes;
	for (Data* d : m_data)
	{
		const Eigen::Matrix4d toBox = worldToBox * d->matrixToWorld();
		if (auto* cloud = dynamic_cast<PointCloud*>(d))
		{
			// the box is tested in the cloud's own frame, and only what is
			// kept is copied
			std::vector<uint8_t> keep = keptFlags(cloud->points(), toBox, box, m_discardInside);
			const size_t count = static_cast<size_t>(std::count(keep.begin(), keep.end(), uint8_t(1)));
			// a cloud that keeps every point is left alone
			if (count == keep.size())
				continue;
			if (2 * count < keep.size())
				clouds.push_back({cloud, {}, count, true, selected(cloud->points(), keep, count),
								  selected(cloud->normals(), keep, count), selected(cloud->colors(), keep, count)});
			else
				clouds.push_back({cloud, std::move(keep), count, false, {}, {}, {}});
			continue;
		}
		auto* mesh = static_cast<Mesh*>(d);
		CroppingDetail::MeshArrays arrays;
		arrays.vertices = mesh->vertices();
		arrays.triangles = mesh->triangles();
		const size_t n = arrays.vertices.size();
		if (n > 0 && mesh->vertexNormals().size() == n)
			arrays.normals = mesh->vertexNormals();
		if (n > 0 && mesh->vertexColors().size() == n)
			arrays.colors = mesh->vertexColors();
		if (m_closeHoles)
			arrays = CroppingDetail::clipMesh(arrays, toBox, box, !m_discardInside, true, nullptr);
		else
		{
			std::vector<bool> remove = insideMask(transformed(arrays.vertices, toBox), box);
			if (!m_discardInside)
				remove.flip();
			open3DBackend().removeVertices(arrays.vertices, arrays.triangles, arrays.normals, arrays.colors, remove);
		}
		meshes.push_back({mesh, std::move(arrays)});
	}

	// every object was cut without error: now they change
	for (CroppedCloud& c : clouds)
	{
		if (c.copied)
		{
			c.target->points() = std::move(c.points);
			c.target->normals() = std::move(c.normals);
			c.target->colors() = std::move(c.colors);
		}
		else
		{
			keepInPlace(c.target->points(), c.keep, c.count);
			keepInPlace(c.target->normals(), c.keep, c.count);
			keepInPlace(c.target->colors(), c.keep, c.count);
		}
		c.target->setUnorganized();
	}
	for (CroppedMesh& m : meshes)
	{
		m.target->vertices() = std::move(m.arrays.vertices);
		m.target->triangles() = std::move(m.arrays.triangles);
		m.target->vertexNormals() = std::move(m.arrays.normals);
		m.target->vertexColors() = std::move(m.arrays.colors);
	}
	return Success;
}

}    // namespace Kestrava
