#pragma once
// The module-level functions of kestrava.vision, registered in a fixed order
// by bindVisionFreeFunctions (VisionFreeFunctionsBindings.cpp). Each topic
// file defines its functions in the steps below; the order of the calls is the
// order in which Python tries overloads, so it is part of the interface.

#include <kestrava/data/PointCloud.h>
#include <kestrava/data/SharedImageSet.h>
#include <kestrava/data/TrackingSequence.h>

#include <pybind11/pybind11.h>

#include <string>

namespace Kestrava {
namespace VisionPython {

/// Data on which the temporary host algorithms that give argument defaults
/// are built. Lives for the whole registration.
struct Placeholders
{
	Placeholders();
	// destroyed in the order tracking sequence, image set, point cloud
	PointCloud cloud;
	SharedImageSet images;
	TrackingSequence sequence;
};

// SurfaceFunctions.cpp
void bindBallPivoting(pybind11::module_& m);
void bindTriangulation(pybind11::module_& m, Placeholders& placeholders);
void bindPoissonReconstruction(pybind11::module_& m, Placeholders& placeholders);

// CroppingFunctions.cpp
void bindCropping(pybind11::module_& m, Placeholders& placeholders);
void bindMeshCollision(pybind11::module_& m);

// ImageFunctions.cpp
void bindImageSharpness(pybind11::module_& m, Placeholders& placeholders);
void bindFiducialExtraction(pybind11::module_& m, Placeholders& placeholders);
void bindUndistortion(pybind11::module_& m, Placeholders& placeholders);

// TrackingFunctions.cpp
void bindTrackingComparison(pybind11::module_& m, Placeholders& placeholders);
void bindHandEyeCalibration(pybind11::module_& m, Placeholders& placeholders);
void bindPointCloudCalibration(pybind11::module_& m, Placeholders& placeholders);

// CalibrationFunctions.cpp
void bindCameraCalibrationFunctions(pybind11::module_& m);

// MarkerFunctions.cpp
void bindMarkerDetectionFunctions(pybind11::module_& m);
void bindMarkerGenerationFunctions(pybind11::module_& m);

// OpticalFlowFunctions.cpp (only when the "torch" engine is registered)
void bindOpticalFlowFunctions(pybind11::module_& m);

// AlignmentFunctions.cpp
void bindAlignment(pybind11::module_& m, Placeholders& placeholders);
void bindPoseOptimization(pybind11::module_& m);

}    // namespace VisionPython
}    // namespace Kestrava
