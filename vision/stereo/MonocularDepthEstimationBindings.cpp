#include "module/Steps.h"

namespace Kestrava {
namespace VisionPython {

void bindMonocularDepthEstimationMethods(pybind11::module_& m)
{
	m.def_submodule("monocular_depth");
}

}    // namespace VisionPython
}    // namespace Kestrava
