/*
 * Returns a data list's only entry as a point cloud, or null when the list does not hold exactly
 * one point cloud.
 */
#include "SurfaceSupport.h"

namespace Kestrava {
namespace SurfaceDetail {

PointCloud* singlePointCloud(const DataList& data)
{
	if (data.size() != 1)
		return nullptr;
	return dynamic_cast<PointCloud*>(data[0]);
}

}    // namespace SurfaceDetail
}    // namespace Kestrava
