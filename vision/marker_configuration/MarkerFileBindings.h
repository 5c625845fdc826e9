#pragma once
// save_marker and load_marker of the marker_configuration submodule; they
// are registered after every class and enumeration of the submodule.

#include <pybind11/pybind11.h>

namespace Kestrava {
namespace VisionPython {

void bindMarkerFiles(pybind11::module_& markerConfiguration);

}    // namespace VisionPython
}    // namespace Kestrava
