#pragma once
// PointCloud: points with optional normals and colours. A dense cloud keeps
// the layout of the image it came from (width x height points).

#include <kestrava/data/Data.h>

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Kestrava {

class PointCloud : public Data
{
public:
	PointCloud() = default;
	/// Normals and colours may be empty; otherwise they must have one entry
	/// per point (std::invalid_argument). A positive width and height whose
	/// product is the number of points make the cloud dense.
	PointCloud(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals,
			   std::vector<Eigen::Vector3d> colors, int width = 0, int height = 0, const std::string& name = {});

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

private:
	std::vector<Eigen::Vector3d> m_points, m_normals, m_colors;
	int m_width = 0, m_height = 0;
};

}    // namespace Kestrava
