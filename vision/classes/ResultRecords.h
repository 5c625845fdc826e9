#pragma once
// The records in which the module hands calibration and marker-detection
// results to Python. They are filled completely by the function that returns
// them; Python only reads them.

#include <Eigen/Core>

#include <vector>

namespace Kestrava {
namespace VisionPython {

struct PyCameraCalibrationResult
{
	Eigen::Matrix<double, 3, 3> intrinsic_matrix = Eigen::Matrix<double, 3, 3>::Zero();
	/// k1, k2, p1, p2, k3
	Eigen::Matrix<double, 5, 1> distortion_vector = Eigen::Matrix<double, 5, 1>::Zero();
	/// Per frame used in the calibration: the pose from world to camera.
	std::vector<Eigen::Matrix<double, 4, 4>> camera_poses;
	/// Per image: the detected marker corners.
	std::vector<std::vector<Eigen::Matrix<double, 2, 1>>> image_points;
	/// Per image: the marker corners reprojected with the calibration.
	std::vector<std::vector<Eigen::Matrix<double, 2, 1>>> reprojected_image_points;
	/// The board's corner points in 3D.
	std::vector<Eigen::Matrix<double, 3, 1>> marker_points;
	/// One per given image.
	std::vector<double> reprojection_errors;
	/// The images chosen by automatic selection (all of them without it).
	std::vector<int> selected_boards;
	double mre = 0.0;
	/// fx, fy, cx, cy
	Eigen::Matrix<double, 4, 1> std_intrinsic = Eigen::Matrix<double, 4, 1>::Zero();
	Eigen::Matrix<double, 5, 1> std_distortion = Eigen::Matrix<double, 5, 1>::Zero();
};

struct PyMarkerDetectionResult
{
	/// Per camera (image): the transformation from world to camera.
	std::vector<Eigen::Matrix<double, 4, 4>> poses;
	std::vector<std::vector<Eigen::Matrix<double, 3, 1>>> object_points;
	std::vector<std::vector<Eigen::Matrix<double, 2, 1>>> image_points;
	std::vector<std::vector<Eigen::Matrix<double, 2, 1>>> reprojected_image_points;
};

}    // namespace VisionPython
}    // namespace Kestrava
