#include "functions/FunctionSteps.h"

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

void bindBallPivoting(py::module_& m)
{
	defNotBuiltYet(m, "ball_pivoting_surface_reconstruction");
}

void bindTriangulation(py::module_& m, Placeholders&)
{
	defNotBuiltYet(m, "triangulate_point_cloud");
}

void bindPoissonReconstruction(py::module_& m, Placeholders&)
{
	defNotBuiltYet(m, "poisson_reconstruction");
}

}    // namespace VisionPython
}    // namespace Kestrava
