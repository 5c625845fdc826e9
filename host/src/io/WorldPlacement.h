#pragma once
// Where a point cloud or mesh file puts the data: in world coordinates, the
// object's points and normals placed by its matrix to world as they are
// written. A reader that knows no such matrix then finds the data where it
// is, and a file holds no matrix of its own (it loads with the identity).

#include <Eigen/Core>

#include <string>

namespace Kestrava {
namespace DataIO {
namespace Detail {

class WorldPlacement
{
public:
	/// Why `toWorld` cannot place the data ("" when it can): it must be
	/// finite and affine, and, to carry normals, have an inverse.
	static std::string refusal(const Eigen::Matrix4d& toWorld, bool withNormals);

	/// `toWorld` must be one that refusal() accepts.
	explicit WorldPlacement(const Eigen::Matrix4d& toWorld);

	/// The point in world coordinates; the identity gives it back bit for bit.
	Eigen::Vector3d point(const Eigen::Vector3d& p) const;
	/// The normal in world coordinates: turned by the inverse transpose of
	/// the linear part, so that it stays perpendicular to the surface under
	/// scaling and shear, with the length it had. Zero and non-finite
	/// normals stay unusable.
	Eigen::Vector3d normal(const Eigen::Vector3d& n) const;
	/// The triangle's vertices in world coordinates' order: a mirroring
	/// matrix turns the side a triangle faces inside out, so its winding is
	/// reversed to keep the same side out.
	Eigen::Vector3i triangle(const Eigen::Vector3i& t) const { return m_mirrors ? Eigen::Vector3i(t[0], t[2], t[1]) : t; }
	/// The largest sum of absolute values in a row of the linear part: by
	/// how much a change of the point's coordinates at most changes one of
	/// its coordinates in world.
	double largestRowSum() const { return m_linear.cwiseAbs().rowwise().sum().maxCoeff(); }

private:
	bool m_identity;
	bool m_mirrors;
	Eigen::Matrix3d m_linear;
	Eigen::Vector3d m_translation;
	Eigen::Matrix3d m_normalMatrix;
};

}    // namespace Detail
}    // namespace DataIO
}    // namespace Kestrava
