/*
 * Builds a mesh after checking it: the vertex and triangle counts must be within the point-buffer
 * limit, and every triangle index must name an existing vertex.
 */
#include <kestrava/data/Mesh.h>

#include <kestrava/data/PointBuffers.h>

#include <stdexcept>
#include <string>

namespace Kestrava {

Mesh::Mesh(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> triangles, const std::string& name)
	: m_vertices(std::move(vertices))
	, m_triangles(std::move(triangles))
{
	PointBuffers::checkCount(m_vertices.size(), "vertices");
	PointBuffers::checkCount(m_triangles.size(), "triangles");
	const long long n = static_cast<long long>(m_vertices.size());
	for (size_t t = 0; t < m_triangles.size(); ++t)
		for (int k = 0; k < 3; ++k)
		{
			const int v = m_triangles[t][k];
			// Example: with 3 vertices, an index of 3 or -1 throws, naming the triangle and the
			// vertex.
			if (v < 0 || v >= n)
				throw std::invalid_argument("Triangle " + std::to_string(t) + " refers to vertex " + std::to_string(v) +
											", but the mesh has " + std::to_string(n) + " vertices");
		}
	// The name is set only once every check has passed.
	setName(name);
}

}    // namespace Kestrava
