#include "Registration.h"

namespace Kestrava {
namespace Registration {

Eigen::Vector3d Cloud::centre() const
{
	// summed in order, then divided: the same centre as Open3D's clouds give
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	for (const Eigen::Vector3d& p : points)
		sum += p;
	return points.empty() ? sum : Eigen::Vector3d(sum / static_cast<double>(points.size()));
}

Eigen::Vector3d Cloud::minBound() const
{
	Eigen::Vector3d low = points.empty() ? Eigen::Vector3d::Zero() : points[0];
	for (const Eigen::Vector3d& p : points)
		low = low.cwiseMin(p);
	return low;
}

Eigen::Vector3d Cloud::maxBound() const
{
	Eigen::Vector3d high = points.empty() ? Eigen::Vector3d::Zero() : points[0];
	for (const Eigen::Vector3d& p : points)
		high = high.cwiseMax(p);
	return high;
}

}    // namespace Registration
}    // namespace Kestrava
