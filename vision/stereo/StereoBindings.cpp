/*
 * Creates the `stereo` submodule of the given module and sets its docstring. It then fills the
 * submodule by calling the stereo binding steps in turn: the data and reconstruction types first,
 * then the file, conversion, registration, rectification and reconstruction functions.
 */
#include "module/Docstrings.h"
#include "module/Steps.h"
#include "stereo/StereoSteps.h"

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

void bindStereoMethods(py::module_& m)
{
	py::module_ stereo = m.def_submodule("stereo");
	stereo.attr("__doc__") = doc("Provides foundational tools for processing and analyzing stereo images, including "
								 "stereo rectification, camera registration, stereo reconstruction, and more.");

	bindStereoDataTypes(stereo);
	// before any function that shows their defaults
	bindStereoReconstructionTypes(stereo);
	bindStereoFiles(stereo);
	bindStereoConversion(stereo);
	bindCameraRegistration(stereo);
	bindStereoRectification(stereo);
	bindStereoReconstruction(stereo);
}

}    // namespace VisionPython
}    // namespace Kestrava
