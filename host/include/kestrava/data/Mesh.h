#pragma once
// Mesh: a triangle mesh with optional vertex normals and colours.

#include <kestrava/data/Data.h>

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Kestrava {

class Mesh : public Data
{
public:
	Mesh() = default;
	/// Throws std::invalid_argument when a triangle names a vertex that does
	/// not exist, or for more vertices or triangles than an int counts
	/// (PointBuffers::kMostVectors).
	Mesh(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> triangles, const std::string& name = {});

	Kind kind() const override { return Data::Mesh; }

	const std::vector<Eigen::Vector3d>& vertices() const { return m_vertices; }
	const std::vector<Eigen::Vector3i>& triangles() const { return m_triangles; }
	const std::vector<Eigen::Vector3d>& vertexNormals() const { return m_normals; }
	/// Colours with components in [0, 1].
	const std::vector<Eigen::Vector3d>& vertexColors() const { return m_colors; }
	std::vector<Eigen::Vector3d>& vertices() { return m_vertices; }
	std::vector<Eigen::Vector3i>& triangles() { return m_triangles; }
	std::vector<Eigen::Vector3d>& vertexNormals() { return m_normals; }
	std::vector<Eigen::Vector3d>& vertexColors() { return m_colors; }

	int numberOfVertices() const { return static_cast<int>(m_vertices.size()); }
	int numberOfTriangles() const { return static_cast<int>(m_triangles.size()); }

private:
	std::vector<Eigen::Vector3d> m_vertices;
	std::vector<Eigen::Vector3i> m_triangles;
	std::vector<Eigen::Vector3d> m_normals, m_colors;
};

}    // namespace Kestrava
