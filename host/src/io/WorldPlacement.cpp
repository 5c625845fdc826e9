#include "WorldPlacement.h"

#include <Eigen/LU>

#include <cmath>

namespace Kestrava {
namespace DataIO {
namespace Detail {

namespace {

bool finiteAffine(const Eigen::Matrix4d& m)
{
	return m.allFinite() && m.row(3) == Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0);
}

/// Whether the linear part has an inverse worth the name: its determinant
/// not lost in the rounding of its entries.
bool invertible(const Eigen::Matrix3d& linear)
{
	const double scale = linear.cwiseAbs().maxCoeff();
	return scale > 0.0 && std::abs(linear.determinant()) > 1e-12 * scale * scale * scale && linear.inverse().allFinite();
}

}    // namespace

std::string WorldPlacement::refusal(const Eigen::Matrix4d& toWorld, bool withNormals)
{
	if (!finiteAffine(toWorld))
		return "its matrix to world is not a finite affine transformation";
	if (withNormals && !invertible(toWorld.topLeftCorner<3, 3>()))
		return "its matrix to world cannot be inverted, so its normals have no direction in world coordinates";
	return {};
}

WorldPlacement::WorldPlacement(const Eigen::Matrix4d& toWorld)
	: m_identity(toWorld == Eigen::Matrix4d::Identity())
	, m_mirrors(toWorld.topLeftCorner<3, 3>().determinant() < 0.0)
	, m_linear(toWorld.topLeftCorner<3, 3>())
	, m_translation(toWorld.topRightCorner<3, 1>())
	, m_normalMatrix(m_linear.inverse().transpose())
{
}

Eigen::Vector3d WorldPlacement::point(const Eigen::Vector3d& p) const
{
	// no arithmetic on the identity: it would turn -0 into 0 and inf into NaN
	if (m_identity)
		return p;
	return m_linear * p + m_translation;
}

Eigen::Vector3d WorldPlacement::normal(const Eigen::Vector3d& n) const
{
	if (m_identity)
		return n;
	const Eigen::Vector3d turned = m_normalMatrix * n;
	const double length = turned.norm();
	if (!std::isfinite(length) || length <= 0.0)
		return turned;
	return turned * (n.norm() / length);
}

}    // namespace Detail
}    // namespace DataIO
}    // namespace Kestrava
