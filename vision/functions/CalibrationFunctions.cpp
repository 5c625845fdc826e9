#include "functions/FunctionSteps.h"

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

void bindCameraCalibrationFunctions(py::module_& m)
{
	defNotBuiltYet(m, "calibrate_camera");
}

}    // namespace VisionPython
}    // namespace Kestrava
