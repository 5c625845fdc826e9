#pragma once
// Registration of one calibrated camera against another from images that
// both took of a calibration target at the same moments: pairs of images,
// the first camera's set first, or a stereo image set (left = first camera).
//
// compute():
//  1. finds the target of `markerConfiguration` in every image of both
//     cameras (TargetDetector); a pair counts when the points both images
//     show are at least `minDetections` (never fewer than 4) and do not lie
//     on one line;
//  2. with automatic selection, keeps at most `maxSelection` pairs, those
//     whose first view differs most in position, size and tilt of the target;
//  3. solves for the rig with the cameras' calibrations held fixed
//     (cv::stereoCalibrate, or cv::fisheye::stereoCalibrate when both cameras
//     carry fisheye calibrations);
//  4. with recalibration with inliers, drops the pairs whose mean
//     reprojection error (both views, the target placed in the first camera
//     and carried into the second by the rig) is above the threshold and
//     solves once more;
//  5. on success only, writes the rig as StereoCalibration.h defines it: the
//     first camera's registration becomes the identity and the second's
//     inv(T), T being the first-to-second transform (x2 = R x1 + t); a stereo
//     set also gets T in its stereo calibration component.
// The lens model, image size and intrinsics come from the cameras'
// calibrations; of the settings, registration uses the minimum detections,
// the selection and the recalibration with inliers.
//
// Status: InvalidInput for inputs that no longer fit (see createCompatible) or
// a configuration that is not valid; Error when fewer than one pair shows the
// target in both views or the solver fails. Markers no library here reads
// throw PySDKDevTools::IncompatibleError.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/algorithms/calibration/CameraCalibrationSettings.h>
#include <kestrava/algorithms/markers/MarkerConfiguration.h>
#include <kestrava/core/SubProperty.h>

#include <Eigen/Core>

#include <array>
#include <string>
#include <vector>

namespace Kestrava {

class SharedImageSet;
class StereoSharedImageSet;

class CameraRegistrationAlgorithm : public Algorithm
{
public:
	/// Works on the sets without owning them; they must outlive the algorithm.
	CameraRegistrationAlgorithm(SharedImageSet* first, SharedImageSet* second);
	explicit CameraRegistrationAlgorithm(StereoSharedImageSet* stereo);
	CameraRegistrationAlgorithm(const CameraRegistrationAlgorithm&) = delete;
	CameraRegistrationAlgorithm& operator=(const CameraRegistrationAlgorithm&) = delete;
	~CameraRegistrationAlgorithm() override;

	/// True for two image sets or one stereo set, never null, whose two sides
	/// hold the same number (> 0) of present 2D 8-bit grey or RGB images, one
	/// size per side, and carry camera calibrations (a usable intrinsic
	/// matrix) of those sizes. With `algorithm` not null, a new algorithm on
	/// the inputs is put there (owned by the caller).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);
	/// Why createCompatible refuses `data`, with what to pass instead; ""
	/// when it takes them.
	static std::string refusal(const DataList& data);

	std::string name() const override { return "Camera Registration"; }
	const char* logCategory() const override { return LogCategory::Stereo; }
	void compute() override;

	/// Root mean square reprojection error of the last successful run (pixels).
	double rmse() const { return m_rmse; }
	/// The first-to-second camera transform of the last successful run.
	const Eigen::Matrix4d& registration() const { return m_registration; }
	/// The pairs the final solve used, in increasing order.
	const std::vector<int>& selectedPairs() const { return m_selected; }

	using Matrix5x1 = Eigen::Matrix<double, 5, 1>;
	/// The first-to-second camera transform [R t; 0 0 0 1] (x2 = R x1 + t)
	/// from points both cameras saw: per view, the target points and where
	/// each camera saw them. The cameras' matrices and distortions are held
	/// fixed, or with `optimizeIntrinsics` refined (and written back) as the
	/// settings allow; the settings' lens model chooses the fisheye model (the
	/// first four coefficients). Throws std::invalid_argument for lists of
	/// different lengths, views with fewer than 4 points or differing point
	/// counts, unusable cameras or image sizes; OpenCV's exceptions pass on.
	static Eigen::Matrix4d computeTransform(const std::vector<std::vector<Eigen::Vector3d>>& objectPoints,
											const std::vector<std::vector<Eigen::Vector2d>>& imagePoints1,
											const std::vector<std::vector<Eigen::Vector2d>>& imagePoints2,
											std::array<Eigen::Matrix3d, 2>& cameraMatrices,
											std::array<Matrix5x1, 2>& distortions,
											const std::array<Eigen::Vector2i, 2>& imageSizes, bool optimizeIntrinsics,
											const CameraCalibrationSettings& settings);

	CameraCalibrationSettings calibrationSettings;
	SubProperty<MarkerConfiguration> markerConfiguration{"markerConfiguration", this};

private:
	void reset();
	void run();

	SharedImageSet* m_first = nullptr;
	SharedImageSet* m_second = nullptr;
	StereoSharedImageSet* m_stereo = nullptr;
	double m_rmse = 0.0;
	Eigen::Matrix4d m_registration = Eigen::Matrix4d::Identity();
	std::vector<int> m_selected;
};

}    // namespace Kestrava
