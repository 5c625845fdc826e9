#include "functions/FunctionSteps.h"

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

void bindAlignment(py::module_& m, Placeholders&)
{
	defNotBuiltYet(m, "align");
}

void bindPoseOptimization(py::module_& m)
{
	defNotBuiltYet(m, "optimize_poses");
}

}    // namespace VisionPython
}    // namespace Kestrava
