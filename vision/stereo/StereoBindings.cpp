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
	// StereoReconstructionResult and its properties go here (stereo reconstruction).
	// StereoReconstructionParameters, BlockMatchingParameters,
	// SemiGlobalBlockMatchingParameters, StereoCGIParameters and
	// StereoRAFTParameters go here, each with its __repr__ (stereo reconstruction
	// parameters), before any function that shows their defaults.
	bindStereoFiles(stereo);
	bindStereoConversion(stereo);
	// register_camera for the eight marker description forms, then
	// compute_camera_registration_transform, go here (camera registration).
	bindStereoRectification(stereo);
	// stereo_reconstruction for left, right and mask image sets, then for a
	// stereo image set, goes here (stereo reconstruction).
}

}    // namespace VisionPython
}    // namespace Kestrava
