#pragma once
// The registration steps of the vision module, in the order bind() runs them.

#include <kestrava/algorithms/posegraph/PoseGraphOptimization.h>

#include <pybind11/pybind11.h>

namespace Kestrava {
namespace VisionPython {

void bindMarkerConfiguration(pybind11::module_& m);
void bindFeatureDetection(pybind11::module_& m);
void bindVisionEnums(pybind11::module_& m);
void bindVisionStructs(pybind11::module_& m, pybind11::class_<Kestrava::PoseGraphOptimization> poseGraph);
void bindVisionClasses(pybind11::module_& m, pybind11::class_<Kestrava::PoseGraphOptimization> poseGraph);
void bindStereoMethods(pybind11::module_& m);
void bindMonocularDepthEstimationMethods(pybind11::module_& m);
void bindPointCloudFiltering(pybind11::module_& m);
void bindVisionFreeFunctions(pybind11::module_& m);

}    // namespace VisionPython
}    // namespace Kestrava
