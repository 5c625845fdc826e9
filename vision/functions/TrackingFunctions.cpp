#include "functions/FunctionSteps.h"

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

void bindTrackingComparison(py::module_& m, Placeholders&)
{
	defNotBuiltYet(m, "compare_tracking_sequences");
}

void bindHandEyeCalibration(py::module_& m, Placeholders&)
{
	defNotBuiltYet(m, "hand_eye_calibration");
}

void bindPointCloudCalibration(py::module_& m, Placeholders&)
{
	defNotBuiltYet(m, "point_cloud_calibration");
}

}    // namespace VisionPython
}    // namespace Kestrava
