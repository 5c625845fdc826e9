#pragma once
// The log categories of the algorithms: an algorithm's own messages and its
// failed runs go under one category, so that enabling or disabling it
// (Log::setCategoryEnabled) covers both.

namespace Kestrava {
namespace LogCategory {

constexpr const char* Alignment = "Vision.Alignment";
constexpr const char* Calibration = "Vision.Calibration";
constexpr const char* Cropping = "Vision.Cropping";
constexpr const char* Features = "Vision.Features";
// what the algorithms take from Open3D, whichever algorithm asks
constexpr const char* Geometry = "Vision.Geometry";
constexpr const char* HandEyeCalibration = "Vision.HandEyeCalibration";
constexpr const char* Imaging = "Vision.Imaging";
constexpr const char* MarkerConfiguration = "Vision.MarkerConfiguration";
constexpr const char* Markers = "Vision.Markers";
constexpr const char* MeshCollision = "Vision.MeshCollision";
// the learned-model engine, whichever algorithm runs a model
constexpr const char* ML = "Vision.ML";
constexpr const char* MonocularDepth = "Vision.MonocularDepth";
constexpr const char* OpticalFlow = "Vision.OpticalFlow";
constexpr const char* PointCloudCalibration = "Vision.PointCloudCalibration";
constexpr const char* PointCloudFiltering = "Vision.PointCloudFiltering";
constexpr const char* PointCloudOverlap = "Vision.PointCloudOverlap";
constexpr const char* PoseGraphOptimization = "Vision.PoseGraphOptimization";
constexpr const char* Stereo = "Vision.Stereo";
constexpr const char* SurfaceReconstruction = "Vision.SurfaceReconstruction";
constexpr const char* TrackingComparison = "Vision.TrackingComparison";

}    // namespace LogCategory
}    // namespace Kestrava
