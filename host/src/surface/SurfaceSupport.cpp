#include "SurfaceSupport.h"

#include <kestrava/core/Log.h>

#include <new>

namespace Kestrava {
namespace SurfaceDetail {

PointCloud* singlePointCloud(const DataList& data)
{
	if (data.size() != 1)
		return nullptr;
	return dynamic_cast<PointCloud*>(data[0]);
}

int guardedStatus(const char* category, const std::string& what, const std::function<int()>& body)
{
	try
	{
		return body();
	}
	catch (const std::bad_alloc&)
	{
		KESTRAVA_LOG(Log::Error, category, what + " failed: out of memory");
	}
	catch (const std::exception& e)
	{
		KESTRAVA_LOG(Log::Error, category, what + " failed: " + e.what());
	}
	return Algorithm::Error;
}

}    // namespace SurfaceDetail
}    // namespace Kestrava
