#pragma once
// Registration helpers of the vision classes, called by bindVisionClasses in
// its fixed order.

#include <pybind11/pybind11.h>

namespace Kestrava {
namespace VisionPython {

void bindPointCloudsOverlap(pybind11::module_& m);
void bindMeshGroupCollisionDetection(pybind11::module_& m);

}    // namespace VisionPython
}    // namespace Kestrava
