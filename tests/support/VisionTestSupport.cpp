// Test-only extension: reaches into the host library the way no user can, to
// drive what the tests of kestrava.vision must see.
//  - The machine-learning engine registry: a test process registers a stand-in
//    engine before it imports kestrava.vision, so that the classes gated on
//    that engine are registered and can be tested.
//  - Filled result records, which otherwise only the calibration and
//    detection functions create.
// It is built with the tests and never installed.

#include "classes/ResultRecords.h"

#include <kestrava/core/ML.h>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using Kestrava::VisionPython::PyCameraCalibrationResult;
using Kestrava::VisionPython::PyMarkerDetectionResult;

namespace {

PyCameraCalibrationResult sampleCalibrationResult()
{
	PyCameraCalibrationResult r;
	r.intrinsic_matrix << 800, 0, 320, 0, 810, 240, 0, 0, 1;
	r.distortion_vector << 0.1, -0.2, 0.001, 0.002, 0.05;
	for (int i = 0; i < 2; ++i)
	{
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(0, 3) = i + 1.0;
		r.camera_poses.push_back(pose);
		r.image_points.push_back({Eigen::Vector2d(10 * i, 1), Eigen::Vector2d(10 * i, 2), Eigen::Vector2d(10 * i, 3)});
		r.reprojected_image_points.push_back({Eigen::Vector2d(10 * i + 0.5, 1), Eigen::Vector2d(10 * i + 0.5, 2)});
		r.reprojection_errors.push_back(0.25 * (i + 1));
	}
	r.marker_points = {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(30, 0, 0), Eigen::Vector3d(0, 30, 0)};
	r.selected_boards = {0, 1};
	r.mre = 0.375;
	r.std_intrinsic << 1, 2, 3, 4;
	r.std_distortion << 0.01, 0.02, 0.03, 0.04, 0.05;
	return r;
}

PyMarkerDetectionResult sampleDetectionResult()
{
	PyMarkerDetectionResult r;
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose(2, 3) = 500.0;
	r.poses = {pose};
	r.object_points = {{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(30, 0, 0)}};
	r.image_points = {{Eigen::Vector2d(1, 2), Eigen::Vector2d(3, 4)}};
	r.reprojected_image_points = {{Eigen::Vector2d(1.1, 2.1), Eigen::Vector2d(3.1, 4.1)}};
	return r;
}

}    // namespace

PYBIND11_MODULE(_vision_test_support, m)
{
	m.def("register_engine", &Kestrava::ML::Engine::registerEngine, py::arg("name"));
	m.def("unregister_engine", &Kestrava::ML::Engine::unregisterEngine, py::arg("name"));
	// the record classes are registered by kestrava.vision: import it first
	m.def("camera_calibration_result", &sampleCalibrationResult);
	m.def("empty_camera_calibration_result", [] { return PyCameraCalibrationResult(); });
	m.def("marker_detection_result", &sampleDetectionResult);
	m.def("empty_marker_detection_result", [] { return PyMarkerDetectionResult(); });
}
