#pragma once
// Host-internal: what the algorithms built on one point cloud share: making
// them from a data list.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/data/DataList.h>
#include <kestrava/data/PointCloud.h>

#include <string>

namespace Kestrava {
namespace SurfaceDetail {

/// The only entry of `data` when it holds exactly one point cloud, else null.
PointCloud* singlePointCloud(const DataList& data);

/// createCompatible of an algorithm A built on one point cloud: true when
/// `data` holds exactly one point cloud; then, when `algorithm` is not null,
/// a new A on it is stored there.
template <typename A>
bool createOnSingleCloud(const DataList& data, Algorithm** algorithm)
{
	PointCloud* cloud = singlePointCloud(data);
	if (!cloud)
		return false;
	if (algorithm)
		*algorithm = new A(cloud);
	return true;
}


}    // namespace SurfaceDetail
}    // namespace Kestrava
