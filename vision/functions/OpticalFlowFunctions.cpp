#include "functions/FunctionSteps.h"

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

void bindOpticalFlowFunctions(py::module_& m)
{
	defNotBuiltYet(m, "estimate_optical_flow");
}

}    // namespace VisionPython
}    // namespace Kestrava
