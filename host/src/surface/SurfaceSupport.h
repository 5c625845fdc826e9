#pragma once
// Host-internal: what the algorithms built on one point cloud share: making
// them from a data list, and the guard that turns what a computation throws
// into a status.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/data/DataList.h>
#include <kestrava/data/PointCloud.h>

#include <functional>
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

/// Runs `body` and returns its status. Whatever it throws (Open3D reports
/// errors by throwing, OpenCV too, and a backend that cannot be loaded) is
/// logged under `category` with `what` and becomes Algorithm::Error; a failed
/// allocation as well.
int guardedStatus(const char* category, const std::string& what, const std::function<int()>& body);

}    // namespace SurfaceDetail
}    // namespace Kestrava
