#pragma once
// PointCloud: points with optional normals and colours. A dense cloud keeps
// the layout of the image it came from (width x height points).
//
// Dense clouds (from stereo reconstruction, depth estimation or a depth
// camera) carry three more things, which producers fill in and dense filters
// read:
//  - an invalid-point marker: pixels without a measurement keep their place in
//    the layout and hold a point that isValidPoint() refuses (any point with a
//    coordinate that is not finite, and any point equal to the marker);
//  - the camera intrinsics (fx, 0, cx; 0, fy, cy; 0, 0, 1), zero when unknown;
//  - the camera transform, from the camera's coordinates to the cloud's
//    coordinates (identity: the points are in the camera's frame).
// A sparse cloud ignores them; copies keep them.

#include <kestrava/data/Data.h>

#include <Eigen/Core>

#include <limits>
#include <string>
#include <vector>

namespace Kestrava {

class PointCloud : public Data
{
public:
	PointCloud() = default;
	/// Normals and colours may be empty; otherwise they must have one entry
	/// per point (std::invalid_argument). A positive width and height whose
	/// product is the number of points make the cloud dense. More points than
	/// an int counts (PointBuffers::kMostVectors) are refused
	/// (std::invalid_argument).
	PointCloud(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals,
			   std::vector<Eigen::Vector3d> colors, int width = 0, int height = 0, const std::string& name = {});
	/// Copies everything, the arrays into buffers of their own.
	PointCloud(const PointCloud& other);
	PointCloud& operator=(const PointCloud& other);
	PointCloud(PointCloud&& other) = default;
	PointCloud& operator=(PointCloud&& other) = default;

	Kind kind() const override { return Data::PointCloud; }

	int size() const { return static_cast<int>(m_points.size()); }
	bool empty() const { return m_points.empty(); }
	const std::vector<Eigen::Vector3d>& points() const { return m_points; }
	const std::vector<Eigen::Vector3d>& normals() const { return m_normals; }
	/// Colours with components in [0, 1].
	const std::vector<Eigen::Vector3d>& colors() const { return m_colors; }
	bool hasNormals() const { return !m_points.empty() && m_normals.size() == m_points.size(); }
	bool hasColors() const { return !m_points.empty() && m_colors.size() == m_points.size(); }

	std::vector<Eigen::Vector3d>& points() { return m_points; }
	std::vector<Eigen::Vector3d>& normals() { return m_normals; }
	std::vector<Eigen::Vector3d>& colors() { return m_colors; }

	int width() const { return m_width; }
	int height() const { return m_height; }
	bool isDense() const;
	/// Forgets the image layout (after points were added or removed).
	void setUnorganized()
	{
		m_width = 0;
		m_height = 0;
	}
	/// Lays the points out as an image of width x height (row by row); throws
	/// std::invalid_argument unless width * height is the number of points.
	void setDenseLayout(int width, int height);

	/// The value held by the pixels of a dense cloud that have no point. The
	/// default (all NaN) means that only points with a coordinate that is not
	/// finite are invalid.
	const Eigen::Vector3d& invalidPointMarker() const { return m_invalidPointMarker; }
	void setInvalidPointMarker(const Eigen::Vector3d& marker) { m_invalidPointMarker = marker; }
	/// False for a point with a coordinate that is not finite or equal to the
	/// invalid-point marker (for sparse clouds too).
	bool isValidPoint(int index) const { return isValidPoint(m_points[static_cast<size_t>(index)]); }
	bool isValidPoint(const Eigen::Vector3d& point) const
	{
		return point.allFinite() && !(point.array() == m_invalidPointMarker.array()).all();
	}
	/// The point that marks a pixel without a measurement: the marker, or NaN
	/// when the marker is not a finite point.
	Eigen::Vector3d invalidPoint() const;

	/// Camera intrinsics of a dense cloud (zero when unknown).
	const Eigen::Matrix3d& cameraIntrinsics() const { return m_cameraIntrinsics; }
	void setCameraIntrinsics(const Eigen::Matrix3d& intrinsics) { m_cameraIntrinsics = intrinsics; }
	bool hasCameraIntrinsics() const { return !m_cameraIntrinsics.isZero(0.0); }
	/// Transform from the camera's coordinates to the cloud's coordinates.
	const Eigen::Matrix4d& cameraTransform() const { return m_cameraTransform; }
	void setCameraTransform(const Eigen::Matrix4d& transform) { m_cameraTransform = transform; }

private:
	std::vector<Eigen::Vector3d> m_points, m_normals, m_colors;
	int m_width = 0, m_height = 0;
	Eigen::Vector3d m_invalidPointMarker = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
	Eigen::Matrix3d m_cameraIntrinsics = Eigen::Matrix3d::Zero();
	Eigen::Matrix4d m_cameraTransform = Eigen::Matrix4d::Identity();
};

}    // namespace Kestrava
