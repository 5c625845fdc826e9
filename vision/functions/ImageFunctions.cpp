#include "functions/FunctionSteps.h"

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

void bindImageSharpness(py::module_& m, Placeholders&)
{
	defNotBuiltYet(m, "estimate_image_sharpness");
}

void bindFiducialExtraction(py::module_& m, Placeholders&)
{
	defNotBuiltYet(m, "extract_thresholding_fiducials");
}

void bindUndistortion(py::module_& m, Placeholders&)
{
	defNotBuiltYet(m, "undistort_images");
}

}    // namespace VisionPython
}    // namespace Kestrava
