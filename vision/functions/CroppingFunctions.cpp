#include "functions/FunctionSteps.h"

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

void bindCropping(py::module_& m, Placeholders&)
{
	defNotBuiltYet(m, "crop_point_clouds");
	defNotBuiltYet(m, "crop_meshes");
}

void bindMeshCollision(py::module_& m)
{
	defNotBuiltYet(m, "detect_mesh_collision");
}

}    // namespace VisionPython
}    // namespace Kestrava
