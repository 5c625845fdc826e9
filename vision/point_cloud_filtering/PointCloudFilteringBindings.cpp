#include "module/Steps.h"

namespace Kestrava {
namespace VisionPython {

void bindPointCloudFiltering(pybind11::module_& m)
{
	m.def_submodule("point_cloud_filtering");
}

}    // namespace VisionPython
}    // namespace Kestrava
