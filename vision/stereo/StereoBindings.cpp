#include "module/Steps.h"

namespace Kestrava {
namespace VisionPython {

void bindStereoMethods(pybind11::module_& m)
{
	m.def_submodule("stereo");
}

}    // namespace VisionPython
}    // namespace Kestrava
