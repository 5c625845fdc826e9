#pragma once
// Intrinsic calibration of one camera from images of a calibration target.
//
// compute():
//  1. finds the target of `markerConfiguration` in every image (TargetDetector);
//     an image counts as a view when it shows at least `minDetections` points
//     (never fewer than 4) that do not lie on one line;
//  2. with automatic selection, keeps at most `maxSelection` views, chosen to
//     differ most in position, size and tilt of the target;
//  3. calibrates with the lens model of the settings: STANDARD through
//     cv::calibrateCamera (k1, k2, p1, p2, k3), FISHEYE through
//     cv::fisheye::calibrate (equidistant model, k1 to k4). A fisheye run
//     that fails, keeps the focal lengths it started from or (with
//     recalibration with inliers) leaves every view above the threshold is
//     repeated with OpenCV's condition check, leaving out each view the check
//     refuses (a pose the solver cannot start from), until one succeeds;
//  4. with recalibration with inliers, drops the views whose mean
//     reprojection error is above the threshold and calibrates once more;
//     then fails the run when every view's error, or the mean error over all
//     points of the views used, is still above five times the threshold (no
//     view within it only gives a warning); a fisheye calibration also fails
//     when it rests on fewer than three views;
//  5. places the camera for every image that shows the target (from the
//     calibration for the views used, by PnP for the others), reprojects the
//     target and measures the mean reprojection error of each image;
//  6. on success only, writes the result into the image set's
//     CameraCalibrationDataComponent (added when there is none; its
//     registration and serial number are kept).
//
// Settings: fix principal point, fix aspect ratio and fix radial distortion
// keep the initial values, which are those of a calibration already on the
// image set when its image size and lens model match, otherwise the image
// centre, an aspect ratio of 1 and no distortion. Zero radial and zero tangential distortion
// hold those coefficients at 0. The stereo setting plays no part here. A
// threshold that is not positive (or NaN) disables the recalibration; a
// maximum selection below 1 counts as 1.
//
// The component's `distortion` holds k1, k2, p1, p2, k3 for the standard
// model and k1, k2, k3, k4, 0 for the fisheye model, which also sets its
// fisheye flag. Standard deviations come from the residual variance and the
// Jacobian of the projection at the solution, for both models (0 for fixed
// parameters and the fisheye model's fifth coefficient). Errors are mean
// distances in pixels; `mre` is the mean over all points of the views used.
//
// Status: InvalidInput for images it cannot read (see TargetDetector::canRead),
// of different sizes, or a configuration that is not valid; Error when fewer
// views than needed show the target, the solver fails, does not converge
// (a camera that is not finite, a fisheye one that never left its start) or
// leaves every view, or its points taken together, far outside the
// threshold. The reason of an Error after
// the solver ran names the likely causes: too few views, the views that
// could not be used, the board description, the lens model. Markers no library
// here reads throw PySDKDevTools::IncompatibleError.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/algorithms/calibration/CameraCalibrationSettings.h>
#include <kestrava/algorithms/markers/MarkerConfiguration.h>
#include <kestrava/algorithms/markers/TargetDetector.h>

#include <Eigen/Core>

#include <vector>

namespace Kestrava {

class SharedImageSet;

class CameraCalibrationAlgorithm : public Algorithm
{
public:
	/// Works on `images` without owning them; they must outlive the algorithm.
	explicit CameraCalibrationAlgorithm(SharedImageSet* images);
	CameraCalibrationAlgorithm(const CameraCalibrationAlgorithm&) = delete;
	CameraCalibrationAlgorithm& operator=(const CameraCalibrationAlgorithm&) = delete;
	~CameraCalibrationAlgorithm() override;

	std::string name() const override { return "Camera Calibration"; }
	const char* logCategory() const override { return LogCategory::Calibration; }
	void compute() override;

	/// One pose (world = target to camera) per image; NaN for an image that
	/// does not show the target. With `errors` given, it receives the mean
	/// reprojection error of each image (NaN likewise).
	std::vector<Eigen::Matrix4d> cameraPoses(std::vector<double>* errors) const;
	/// Per image: the detected points (empty when the target was not found).
	const std::vector<std::vector<Eigen::Vector2d>>& imagePoints() const { return m_imagePoints; }
	/// Per image: the same points reprojected with the calibration.
	const std::vector<std::vector<Eigen::Vector2d>>& reprojectedImagePoints() const { return m_reprojected; }
	/// The images the final calibration used, in increasing order.
	const std::vector<int>& selectedIndices() const { return m_selected; }
	/// Per image: the target points that were detected.
	const std::vector<TargetDetection>& detections() const { return m_detections; }

	MarkerConfiguration markerConfiguration;
	CameraCalibrationSettings calibrationSettings;

private:
	void reset();
	void run();

	SharedImageSet* m_images;
	std::vector<TargetDetection> m_detections;
	std::vector<std::vector<Eigen::Vector2d>> m_imagePoints;
	std::vector<std::vector<Eigen::Vector2d>> m_reprojected;
	std::vector<int> m_selected;
	std::vector<Eigen::Matrix4d> m_poses;
	std::vector<double> m_errors;
};

}    // namespace Kestrava
