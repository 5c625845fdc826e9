/*
 * Calibrates a camera from target detections in a set of same-sized images. `compute` clears the
 * results and runs `run`, and clears them again when the status is not Success. `run` checks the
 * images and detects the target in each one. It keeps the views with enough points, picks distinct
 * views and calibrates with the standard or fisheye model. It may drop outlier views and calibrate
 * again, then lets `checkSolution` end the run with a CalibrationFailure. Last, it places every
 * detection under the result and stores the camera in the set's CameraCalibrationDataComponent.
 */
#include <kestrava/algorithms/calibration/CameraCalibrationAlgorithm.h>
#include <kestrava/algorithms/markers/TargetDetector.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>
#include <kestrava/algorithms/camera/CameraCalibrationDataComponent.h>
#include <kestrava/data/SharedImageSet.h>

#include "CalibrationDiagnosis.h"
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Log.h>
#include "camera/CameraModel.h"
#include "camera/ViewSelection.h"
#include "markers/ViewPlacement.h"
#include "FisheyeCalibration.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Kestrava {

using namespace CalibrationDetail;

namespace {

// Floor under the settings' minDetections in `run`: a view with fewer points is never used.
constexpr int kMinPointsPerView = 4;

/// Size of the images; throws std::invalid_argument when they cannot be
/// calibrated together.
cv::Size commonImageSize(const SharedImageSet* images)
{
	if (!images || images->size() == 0)
		throw std::invalid_argument("Camera calibration needs a set of at least one image");
	cv::Size size;
	for (int i = 0; i < images->size(); ++i)
	{
		const SharedImage* shared = images->get(i);
		const Image* image = shared ? shared->img() : nullptr;
		if (!TargetDetector::canRead(image))
			throw std::invalid_argument(fmt::format(
				"Image {} cannot be calibrated with: only 2-D 8-bit grey and RGB images are supported", i));
		const cv::Size current(image->width(), image->height());
		// Each image is compared with the previous one. Any mismatch throws at once, so the
		// previous size is always image 0's.
		if (i > 0 && current != size)
			throw std::invalid_argument(fmt::format("Image {} is {}x{} while image 0 is {}x{}: calibration needs one "
													"image size",
													i, current.width, current.height, size.width, size.height));
		size = current;
	}
	return size;
}

Initial initialCamera(const SharedImageSet& images, const cv::Size& size, bool fisheye)
{
	Initial out;
	out.camera.fisheye = fisheye;
	out.camera.distortion.assign(fisheye ? 4 : 5, 0.0);
	// Unit focal lengths, with the principal point at the image centre: 640x480 gives cx 319.5 and
	// cy 239.5.
	out.camera.K = cv::Matx33d(1, 0, (size.width - 1) / 2.0, 0, 1, (size.height - 1) / 2.0, 0, 0, 1);
	const auto* existing = images.components().get<CameraCalibrationDataComponent>();
	// A stored camera is reused only for the same image size. `fromImages` becomes true only when
	// the stored lens model matches and `fromStored` succeeds.
	if (existing && existing->imageSize.value() == Eigen::Vector2i(size.width, size.height))
		out.fromImages = existing->fisheye == fisheye &&
						 CameraModel::fromStored(existing->K.value(), existing->distortion.value(), fisheye, out.camera);
	return out;
}

/// Where OpenCV's solver for the standard model stops: after 30 steps, or
/// once a step changes the parameters by less than 1e-10 of their size. Its
/// own default waits for a change below the double precision, which converged
/// parameters often never reach: on 20 views it then spends as long again in
/// steps that change the camera by less than 1e-6 px and its deviations by
/// less than 1e-6 of themselves.
const cv::TermCriteria kStandardSolverEnd(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 1e-10);

Calibration calibrateStandard(const Views& views, const cv::Size& size, const CameraCalibrationSettings& settings,
							  const Initial& initial)
{
	// The distortion is copied, so zeroing coefficients below leaves `initial.camera` untouched.
	cv::Mat K(initial.camera.K), distortion(initial.camera.distortion, true);
	int flags = 0;
	const bool* fixK = settings.fixRadialDistortion;
	// The stored camera seeds the solver only when some parameter is held fixed. Otherwise OpenCV
	// derives its own starting intrinsics.
	const bool keepsInitial = settings.fixPrincipalPoint() || settings.fixAspectRatio() || fixK[0] || fixK[1] || fixK[2];
	if (keepsInitial && initial.fromImages)
		flags |= cv::CALIB_USE_INTRINSIC_GUESS;
	// OpenCV computes starting intrinsics only for a flat target, so any other rig needs this
	// guess.
	if (!views.planar() && !(flags & cv::CALIB_USE_INTRINSIC_GUESS))
	{
		// a rig that is not flat needs a starting camera: a normal lens
		const double f = std::max(size.width, size.height);
		// The focal length is the larger image side, e.g. 640 px for 640x480.
		K = (cv::Mat_<double>(3, 3) << f, 0, (size.width - 1) / 2.0, 0, f, (size.height - 1) / 2.0, 0, 0, 1);
		flags |= cv::CALIB_USE_INTRINSIC_GUESS;
	}
	if (settings.fixPrincipalPoint())
		flags |= cv::CALIB_FIX_PRINCIPAL_POINT;
	if (settings.fixAspectRatio())
		flags |= cv::CALIB_FIX_ASPECT_RATIO;
	const int fixFlags[3] = {cv::CALIB_FIX_K1, cv::CALIB_FIX_K2, cv::CALIB_FIX_K3};
	// OpenCV orders coefficients k1, k2, p1, p2, k3, so k3 sits at index 4.
	const int radialIndex[3] = {0, 1, 4};
	for (int k = 0; k < 3; ++k)
	{
		// Zeroing sets the radial terms to 0 and fixes them there. `fixRadialDistortion` alone
		// fixes a term at its starting value.
		if (settings.zeroRadialDistortion())
			distortion.at<double>(radialIndex[k]) = 0.0;
		if (settings.zeroRadialDistortion() || fixK[k])
			flags |= fixFlags[k];
	}
	if (settings.zeroTangentialDistortion())
		flags |= cv::CALIB_ZERO_TANGENT_DIST;

	std::vector<cv::Mat> rvecs, tvecs;
	cv::Mat stdIntrinsics, stdExtrinsics, perViewErrors;
	cv::calibrateCamera(views.objectPoints, views.imagePoints, size, K, distortion, rvecs, tvecs, stdIntrinsics,
						stdExtrinsics, perViewErrors, flags, kStandardSolverEnd);

	Calibration out;
	out.camera.K = cv::Matx33d(K);
	// The distortion was passed with five entries, and the flags here keep it at five.
	out.camera.distortion.assign(distortion.begin<double>(), distortion.begin<double>() + 5);
	for (size_t v = 0; v < rvecs.size(); ++v)
	{
		out.rvecs.emplace_back(rvecs[v]);
		out.tvecs.emplace_back(tvecs[v]);
	}
	// OpenCV orders the deviations fx, fy, cx, cy, then the five distortion terms.
	for (int i = 0; i < 4; ++i)
		out.stdK[i] = stdIntrinsics.at<double>(i);
	for (int i = 0; i < 5; ++i)
		out.stdDistortion[i] = stdIntrinsics.at<double>(4 + i);
	return out;
}

Calibration calibrate(Views& used, const Problem& problem, Diagnosis& diagnosis)
{
	return problem.fisheye() ? calibrateFisheyeCarefully(used, problem, diagnosis)
							 : calibrateStandard(used, problem.size, problem.settings, problem.initial);
}

/// Stores the calibration in the set's calibration component (made when
/// missing; its registration and serial number stay as they are).
void writeCalibration(SharedImageSet& images, const cv::Size& size, const Calibration& calibration, double mre)
{
	auto& components = images.components();
	auto* component = components.get<CameraCalibrationDataComponent>();
	if (!component)
		component = static_cast<CameraCalibrationDataComponent*>(
			components.add(std::make_unique<CameraCalibrationDataComponent>()));
	Eigen::Matrix3d K;
	for (int r = 0; r < 3; ++r)
		for (int c = 0; c < 3; ++c)
			K(r, c) = calibration.camera.K(r, c);
	// A fisheye camera's four coefficients fill the first four slots, and the fifth stays zero.
	Eigen::Matrix<double, 5, 1> distortion = Eigen::Matrix<double, 5, 1>::Zero();
	for (size_t k = 0; k < calibration.camera.distortion.size(); ++k)
		distortion[static_cast<int>(k)] = calibration.camera.distortion[k];
	component->imageSize.setValue(Eigen::Vector2i(size.width, size.height));
	component->K.setValue(K);
	component->distortion.setValue(distortion);
	component->mre.setValue(mre);
	component->stdK.setValue(calibration.stdK);
	component->stdDistortion.setValue(calibration.stdDistortion);
	component->fisheye = calibration.camera.fisheye;
}

/// Drops the views whose mean reprojection error is above the threshold and
/// calibrates again with the others; keeps everything when no view or every
/// view is within it (checkSolution judges the first case).
void recalibrateWithInliers(Views& used, Calibration& calibration, const Problem& problem, Diagnosis& diagnosis)
{
	const std::vector<double> errors = viewErrors(used, calibration);
	std::vector<int> inliers;
	for (int v = 0; v < used.size(); ++v)
		if (errors[static_cast<size_t>(v)] <= problem.threshold)
			inliers.push_back(v);
	// With 10 views of which 7 are within the threshold, calibration runs again on those 7. With 0
	// or 10 inliers, the first calibration stands.
	if (!inliers.empty() && static_cast<int>(inliers.size()) < used.size())
	{
		// `used` now holds the subset, so later per-view indices and poses refer to it.
		// `calibrate` takes it by reference and may change it again.
		used = used.subset(inliers);
		calibration = calibrate(used, problem, diagnosis);
	}
}

}    // namespace

CameraCalibrationAlgorithm::CameraCalibrationAlgorithm(SharedImageSet* images)
	: m_images(images)
{
}

CameraCalibrationAlgorithm::~CameraCalibrationAlgorithm() = default;

void CameraCalibrationAlgorithm::reset()
{
	m_detections.clear();
	m_imagePoints.clear();
	m_reprojected.clear();
	m_selected.clear();
	m_poses.clear();
	m_errors.clear();
}

void CameraCalibrationAlgorithm::compute()
{
	// Results of an earlier run are cleared first.
	reset();
	runGuarded("Camera calibration", [this] { run(); });
	// A failed run leaves every result empty rather than partly filled.
	if (status() != Success)
		reset();
}

void CameraCalibrationAlgorithm::run()
{
	const cv::Size size = commonImageSize(m_images);
	const TargetDetector detector(markerConfiguration);
	m_detections = detector.detectAll(*m_images);

	const int minimum = std::max(kMinPointsPerView, calibrationSettings.minDetections());
	Views views;
	for (size_t i = 0; i < m_detections.size(); ++i)
	{
		const TargetDetection& d = m_detections[i];
		// Image points are kept for every detection, including skipped ones, so their indices
		// follow `m_detections`.
		m_imagePoints.push_back(d.imagePoints);
		std::vector<cv::Point3f> object = toCV(d.objectPoints);
		if (d.size() < minimum || !spansPlane(object))
			continue;
		views.images.push_back(static_cast<int>(i));
		views.objectPoints.push_back(std::move(object));
		views.imagePoints.push_back(toCV(d.imagePoints));
	}
	if (views.size() == 0)
		throw CalibrationFailure(fmt::format("None of the {} images shows at least {} points of the target",
											 m_detections.size(), minimum));

	// Auto-selection caps the views at maxSelection, and at least one. Otherwise every usable view
	// is kept.
	std::vector<int> chosen = selectDistinctViews(views.objectPoints, views.imagePoints, size,
										  calibrationSettings.useAutoSelection()
											  ? std::max(1, calibrationSettings.maxSelection())
											  : views.size());
	Views used = views.subset(chosen);
	// Without outlier dropping, the threshold is NaN, and `checkSolution` then skips its threshold
	// checks.
	const bool dropsOutliers =
		calibrationSettings.recalibrateWithInliers() && calibrationSettings.reprojectionErrorThreshold() > 0;
	const Problem problem{size, calibrationSettings,
						  initialCamera(*m_images, size, calibrationSettings.lensModel == CameraCalibrationSettings::FISHEYE),
						  dropsOutliers ? calibrationSettings.reprojectionErrorThreshold() : kNaN};
	Diagnosis diagnosis;
	// Counts the usable views before selection, for the failure's likely causes.
	diagnosis.viewsShowingTarget = views.size();
	Calibration calibration = calibrate(used, problem, diagnosis);
	if (dropsOutliers)
		recalibrateWithInliers(used, calibration, problem, diagnosis);
	checkSolution(used, calibration, problem, diagnosis);
	// Lists the ill-conditioned images that the final calibration no longer uses.
	std::vector<int> leftOut;
	for (int image : diagnosis.illConditioned)
		if (std::find(used.images.begin(), used.images.end(), image) == used.images.end())
			leftOut.push_back(image);
	if (!leftOut.empty())
		KESTRAVA_LOG(Log::Warning, LogCategory::Calibration,
					 fmt::format("The fisheye calibration leaves out {} (OpenCV's condition check finds the pose "
								 "ill-conditioned)",
								 imageList(leftOut)));
	m_selected = used.images;

	// every image that shows the target: its pose, reprojection and error
	double errorSum = 0.0;
	size_t errorCount = 0;
	for (size_t i = 0; i < m_detections.size(); ++i)
	{
		const auto usedView = std::find(used.images.begin(), used.images.end(), static_cast<int>(i));
		const bool calibrated = usedView != used.images.end();
		// `v` indexes the calibration's poses, which follow `used`. It is unused for images
		// outside `used`.
		const size_t v = calibrated ? static_cast<size_t>(usedView - used.images.begin()) : 0;
		// Calibrated images keep the pose the solver found. The others are placed with no pose
		// given.
		ViewPlacement view = calibrated ? placeView(calibration.camera, m_detections[i], true, calibration.rvecs[v],
													calibration.tvecs[v])
										: placeView(calibration.camera, m_detections[i], false);
		// Only calibrated views add to the stored error, one distance per point. Views of 30 and
		// 20 points give a sum divided by 50.
		if (calibrated)
			for (size_t p = 0; p < view.reprojected.size(); ++p)
			{
				errorSum += (view.reprojected[p] - m_detections[i].imagePoints[p]).norm();
				++errorCount;
			}
		m_poses.push_back(view.pose);
		m_errors.push_back(view.error);
		m_reprojected.push_back(std::move(view.reprojected));
	}

	// The stored mre is NaN when no point was counted.
	writeCalibration(*m_images, size, calibration, errorCount ? errorSum / static_cast<double>(errorCount) : kNaN);
}

std::vector<Eigen::Matrix4d> CameraCalibrationAlgorithm::cameraPoses(std::vector<double>* errors) const
{
	// The errors are copied only when the caller passes a vector.
	if (errors)
		*errors = m_errors;
	return m_poses;
}

}    // namespace Kestrava
