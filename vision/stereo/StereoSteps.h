#pragma once
// The registration steps of the stereo submodule, one file per topic, in the
// order bindStereoMethods runs them.

#include <pybind11/pybind11.h>

namespace Kestrava {
namespace VisionPython {

/// The calibration component (and its place on the component lists), the
/// stereo pair and the stereo image set: class objects first, then members.
void bindStereoDataTypes(pybind11::module_& stereo);
/// StereoReconstructionResult, then the settings classes of the stereo
/// matching methods, each with its __repr__
void bindStereoReconstructionTypes(pybind11::module_& stereo);
/// save
void bindStereoFiles(pybind11::module_& stereo);
/// convert_interlaced_to_stereo (twice), convert_side_by_side_to_stereo
void bindStereoConversion(pybind11::module_& stereo);
/// register_camera for the eight target forms (two image sets, then a
/// stereo image set, each), then compute_camera_registration_transform
void bindCameraRegistration(pybind11::module_& stereo);
/// rectify, for two image sets and for a stereo image set
void bindStereoRectification(pybind11::module_& stereo);
/// stereo_reconstruction, for left, right and mask image sets and for a
/// stereo image set
void bindStereoReconstruction(pybind11::module_& stereo);

}    // namespace VisionPython
}    // namespace Kestrava
