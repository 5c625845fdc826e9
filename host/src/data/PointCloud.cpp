/*
 * Builds point clouds whose normals and colours are either absent or one per point, with an
 * optional dense width x height layout. Copies duplicate the three arrays through PointBuffers and
 * keep the layout, the invalid-point marker and the camera data.
 */
#include <kestrava/data/PointCloud.h>

#include <kestrava/data/PointBuffers.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace Kestrava {

PointCloud::PointCloud(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals,
					   std::vector<Eigen::Vector3d> colors, int width, int height, const std::string& name)
	: m_points(std::move(points))
	, m_normals(std::move(normals))
	, m_colors(std::move(colors))
{
	const size_t n = m_points.size();
	PointBuffers::checkCount(n, "points");
	// Empty normals or colours mean the cloud has none; any other count must equal the number of
	// points.
	if (!m_normals.empty() && m_normals.size() != n)
		throw std::invalid_argument("A point cloud needs one normal per point (" + std::to_string(n) + " points, " +
									std::to_string(m_normals.size()) + " normals)");
	if (!m_colors.empty() && m_colors.size() != n)
		throw std::invalid_argument("A point cloud needs one colour per point (" + std::to_string(n) + " points, " +
									std::to_string(m_colors.size()) + " colours)");
	setDenseLayout(width, height);
	setName(name);
}

PointCloud::PointCloud(const PointCloud& other)
	: Data(other)
	, m_points(PointBuffers::copy(other.m_points))
	, m_normals(PointBuffers::copy(other.m_normals))
	, m_colors(PointBuffers::copy(other.m_colors))
	, m_width(other.m_width)
	, m_height(other.m_height)
	, m_invalidPointMarker(other.m_invalidPointMarker)
	, m_cameraIntrinsics(other.m_cameraIntrinsics)
	, m_cameraTransform(other.m_cameraTransform)
{
}

PointCloud& PointCloud::operator=(const PointCloud& other)
{
	// the arrays are copied aside first: running out of memory leaves this cloud as it was
	if (this != &other)
		*this = PointCloud(other);
	return *this;
}

void PointCloud::setDenseLayout(int width, int height)
{
	const size_t n = m_points.size();
	if (width < 0 || height < 0)
		throw std::invalid_argument("The width and height of a point cloud must not be negative");
	// A 0 x 0 layout means unorganised and always passes. Otherwise width x height must equal the
	// point count, so 640 x 480 needs 307200 points, and 0 x 5 is refused unless the cloud is
	// empty.
	if ((width > 0 || height > 0) && static_cast<size_t>(width) * static_cast<size_t>(height) != n)
		throw std::invalid_argument("A dense point cloud of " + std::to_string(width) + " x " + std::to_string(height) +
									" needs " + std::to_string(static_cast<size_t>(width) * static_cast<size_t>(height)) +
									" points, not " + std::to_string(n));
	// The fields change only after both checks, so a refused layout leaves the old one in place.
	m_width = width;
	m_height = height;
}

Eigen::Vector3d PointCloud::invalidPoint() const
{
	// A marker with any NaN or infinite coordinate falls back to all NaN.
	if (m_invalidPointMarker.allFinite())
		return m_invalidPointMarker;
	return Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
}

bool PointCloud::isDense() const
{
	// Dense only while the layout is non-zero and still matches the current point count.
	return m_width > 0 && m_height > 0 && static_cast<size_t>(m_width) * static_cast<size_t>(m_height) == m_points.size();
}

}    // namespace Kestrava
