#include "functions/FunctionSteps.h"

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

void bindMarkerDetectionFunctions(py::module_& m)
{
	defNotBuiltYet(m, "detect_markers");
}

void bindMarkerGenerationFunctions(py::module_& m)
{
	defNotBuiltYet(m, "generate_markers");
}

}    // namespace VisionPython
}    // namespace Kestrava
