#include "module/Steps.h"

namespace Kestrava {
namespace VisionPython {

void bindVisionFreeFunctions(pybind11::module_&) {}

}    // namespace VisionPython
}    // namespace Kestrava
