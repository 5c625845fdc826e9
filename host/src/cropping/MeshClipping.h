#pragma once
// Host-internal: a triangle mesh cut exactly along the faces of a box, and
// the openings of the cut closed on those faces.

#include <Eigen/Core>

#include <vector>

namespace Kestrava {
namespace CroppingDetail {

/// A closed axis-aligned box (its surface belongs to it).
struct AlignedBox
{
	Eigen::Vector3d low, high;
};

/// A mesh as plain arrays; normals and colours are empty or one per vertex.
struct MeshArrays
{
	std::vector<Eigen::Vector3d> vertices, normals, colors;
	std::vector<Eigen::Vector3i> triangles;
};

/// `mesh` cut along the faces of `box`: triangles that cross a face are split
/// there, and the pieces on the kept side (inside the box, or outside it when
/// `keepInside` is false) are kept; new vertices get interpolated normals and
/// colours. `toBox` maps the mesh's coordinates to box coordinates (a finite,
/// invertible affine matrix); the result is in the mesh's coordinates.
///
/// With `closeHoles`, when the mesh is closed and consistently oriented, the
/// openings the cut leaves on the box's faces are closed with triangles that
/// keep the mesh's orientation; `closed` (when not null) tells whether that
/// was done.
MeshArrays clipMesh(const MeshArrays& mesh, const Eigen::Matrix4d& toBox, const AlignedBox& box, bool keepInside,
					bool closeHoles, bool* closed);

}    // namespace CroppingDetail
}    // namespace Kestrava
