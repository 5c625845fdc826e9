#include <kestrava/algorithms/calibration/CameraCalibrationAlgorithm.h>
#include <kestrava/algorithms/markers/TargetDetector.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>
#include <kestrava/algorithms/calibration/CameraCalibrationDataComponent.h>
#include <kestrava/data/SharedImageSet.h>

#include "CalibrationLog.h"
#include "CameraModel.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Kestrava {

namespace {

constexpr int kMinPointsPerView = 4;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A failure of the computation itself (as opposed to unusable input).
struct CalibrationFailure : std::runtime_error
{
	using std::runtime_error::runtime_error;
};

struct Calibration
{
	CameraModel camera;
	std::vector<cv::Vec3d> rvecs, tvecs;
	Eigen::Vector4d stdK = Eigen::Vector4d::Constant(kNaN);
	Eigen::Matrix<double, 5, 1> stdDistortion = Eigen::Matrix<double, 5, 1>::Constant(kNaN);
};

/// Where the fixed parameters start from.
struct Initial
{
	CameraModel camera;
	bool fromImages = false;
};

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
	out.camera.K = cv::Matx33d(1, 0, (size.width - 1) / 2.0, 0, 1, (size.height - 1) / 2.0, 0, 0, 1);
	const auto* existing = images.components().get<CameraCalibrationDataComponent>();
	if (existing && existing->imageSize.value() == Eigen::Vector2i(size.width, size.height))
		out.fromImages = existing->fisheye == fisheye &&
						 CameraModel::fromStored(existing->K.value(), existing->distortion.value(), fisheye, out.camera);
	return out;
}

}    // namespace

namespace {

/// The images that show enough of the target, as OpenCV takes them.
struct Views
{
	std::vector<int> images;    ///< the image each view comes from
	std::vector<std::vector<cv::Point3f>> objectPoints;
	std::vector<std::vector<cv::Point2f>> imagePoints;

	int size() const { return static_cast<int>(images.size()); }
	Views subset(const std::vector<int>& which) const
	{
		Views out;
		for (int v : which)
		{
			out.images.push_back(images[static_cast<size_t>(v)]);
			out.objectPoints.push_back(objectPoints[static_cast<size_t>(v)]);
			out.imagePoints.push_back(imagePoints[static_cast<size_t>(v)]);
		}
		return out;
	}
	bool planar() const
	{
		for (const auto& points : objectPoints)
			if (!isPlanar(points))
				return false;
		return true;
	}
};


Calibration calibrateStandard(const Views& views, const cv::Size& size, const CameraCalibrationSettings& settings,
							  const Initial& initial)
{
	cv::Mat K(initial.camera.K), distortion(initial.camera.distortion, true);
	int flags = 0;
	const bool* fixK = settings.fixRadialDistortion;
	const bool keepsInitial = settings.fixPrincipalPoint() || settings.fixAspectRatio() || fixK[0] || fixK[1] || fixK[2];
	if (keepsInitial && initial.fromImages)
		flags |= cv::CALIB_USE_INTRINSIC_GUESS;
	if (!views.planar() && !(flags & cv::CALIB_USE_INTRINSIC_GUESS))
	{
		// a rig that is not flat needs a starting camera: a normal lens
		const double f = std::max(size.width, size.height);
		K = (cv::Mat_<double>(3, 3) << f, 0, (size.width - 1) / 2.0, 0, f, (size.height - 1) / 2.0, 0, 0, 1);
		flags |= cv::CALIB_USE_INTRINSIC_GUESS;
	}
	if (settings.fixPrincipalPoint())
		flags |= cv::CALIB_FIX_PRINCIPAL_POINT;
	if (settings.fixAspectRatio())
		flags |= cv::CALIB_FIX_ASPECT_RATIO;
	const int fixFlags[3] = {cv::CALIB_FIX_K1, cv::CALIB_FIX_K2, cv::CALIB_FIX_K3};
	const int radialIndex[3] = {0, 1, 4};
	for (int k = 0; k < 3; ++k)
	{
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
						stdExtrinsics, perViewErrors, flags);

	Calibration out;
	out.camera.K = cv::Matx33d(K);
	out.camera.distortion.assign(distortion.begin<double>(), distortion.begin<double>() + 5);
	for (size_t v = 0; v < rvecs.size(); ++v)
	{
		out.rvecs.emplace_back(rvecs[v]);
		out.tvecs.emplace_back(tvecs[v]);
	}
	for (int i = 0; i < 4; ++i)
		out.stdK[i] = stdIntrinsics.at<double>(i);
	for (int i = 0; i < 5; ++i)
		out.stdDistortion[i] = stdIntrinsics.at<double>(4 + i);
	return out;
}

/// Standard deviations of the fisheye camera as OpenCV gives them for the
/// standard model: the residual variance (squared reprojection errors over
/// the degrees of freedom) times the diagonal of the inverse normal matrix of
/// the projection's Jacobian at the solution. The poses are eliminated view
/// by view (a Schur complement), which leaves the intrinsics' block of the
/// inverse exactly. Fixed parameters have 0; NaN stays where the normal
/// matrix cannot be inverted or no degree of freedom is left.
void fisheyeDeviations(const Views& views, const bool fixedIntrinsic[8], Calibration& out)
{
	constexpr int kIntrinsics = 8;    // fx, fy, cx, cy, k1 to k4: the Jacobian's first columns
	std::vector<int> free;
	for (int i = 0; i < kIntrinsics; ++i)
		if (!fixedIntrinsic[i])
			free.push_back(i);
	const int n = static_cast<int>(free.size());
	Eigen::MatrixXd reduced = Eigen::MatrixXd::Zero(n, n);
	double squaredErrors = 0.0;
	long long observations = 0;
	for (int v = 0; v < views.size(); ++v)
	{
		const auto& objects = views.objectPoints[static_cast<size_t>(v)];
		const auto& observed = views.imagePoints[static_cast<size_t>(v)];
		std::vector<cv::Point3d> points(objects.begin(), objects.end());
		std::vector<cv::Point2d> projected;
		cv::Mat jacobian;
		cv::fisheye::projectPoints(points, projected, out.rvecs[static_cast<size_t>(v)],
								   out.tvecs[static_cast<size_t>(v)], out.camera.K, out.camera.distortion, 0.0, jacobian);
		Eigen::MatrixXd A(2 * points.size(), n);
		Eigen::MatrixXd B(2 * points.size(), 6);
		for (int r = 0; r < jacobian.rows; ++r)
		{
			const double* row = jacobian.ptr<double>(r);
			for (int c = 0; c < n; ++c)
				A(r, c) = row[free[static_cast<size_t>(c)]];
			for (int c = 0; c < 6; ++c)
				B(r, c) = row[kIntrinsics + c];
		}
		for (size_t k = 0; k < points.size(); ++k)
		{
			const double dx = observed[k].x - projected[k].x, dy = observed[k].y - projected[k].y;
			squaredErrors += dx * dx + dy * dy;
		}
		observations += 2 * static_cast<long long>(points.size());
		const Eigen::MatrixXd W = A.transpose() * B;
		const Eigen::Matrix<double, 6, 6> V = B.transpose() * B;
		const Eigen::LDLT<Eigen::Matrix<double, 6, 6>> poseSolver(V);
		reduced += A.transpose() * A - W * poseSolver.solve(Eigen::MatrixXd(W.transpose()));
	}
	const long long freedom = observations - n - 6LL * views.size();
	if (freedom <= 0)
		return;
	const double variance = squaredErrors / static_cast<double>(freedom);
	const Eigen::FullPivLU<Eigen::MatrixXd> lu(reduced);
	if (!lu.isInvertible())
		return;
	const Eigen::MatrixXd covariance = lu.inverse() * variance;
	double deviations[kIntrinsics] = {0, 0, 0, 0, 0, 0, 0, 0};
	for (int c = 0; c < n; ++c)
		deviations[free[static_cast<size_t>(c)]] = std::sqrt(std::max(0.0, covariance(c, c)));
	for (int i = 0; i < 4; ++i)
	{
		out.stdK[i] = deviations[i];
		out.stdDistortion[i] = deviations[4 + i];
	}
	out.stdDistortion[4] = 0.0;    // the model has no fifth coefficient
}

Calibration calibrateFisheye(const Views& views, const cv::Size& size, const CameraCalibrationSettings& settings,
							 const Initial& initial)
{
	cv::Mat K(initial.camera.K), distortion(initial.camera.distortion, true);
	int flags = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW;
	const bool* fixK = settings.fixRadialDistortion;
	const bool keepsInitial = settings.fixPrincipalPoint() || fixK[0] || fixK[1] || fixK[2];
	if (keepsInitial && initial.fromImages)
		flags |= cv::fisheye::CALIB_USE_INTRINSIC_GUESS;
	if (settings.fixPrincipalPoint())
		flags |= cv::fisheye::CALIB_FIX_PRINCIPAL_POINT;
	if (settings.fixAspectRatio())
		KESTRAVA_LOG(Log::Warning, kCalibrationLogCategory, "The fisheye model cannot fix the aspect ratio; it is estimated");
	const int fixFlags[4] = {cv::fisheye::CALIB_FIX_K1, cv::fisheye::CALIB_FIX_K2, cv::fisheye::CALIB_FIX_K3,
							 cv::fisheye::CALIB_FIX_K4};
	bool fixedIntrinsic[8] = {false, false, settings.fixPrincipalPoint(), settings.fixPrincipalPoint(),
							  false, false, false, false};
	for (int k = 0; k < 4; ++k)
	{
		if (settings.zeroRadialDistortion())
			distortion.at<double>(k) = 0.0;
		if (settings.zeroRadialDistortion() || (k < 3 && fixK[k]))
		{
			flags |= fixFlags[k];
			fixedIntrinsic[4 + k] = true;
		}
	}

	std::vector<cv::Vec3d> rvecs, tvecs;
	cv::fisheye::calibrate(views.objectPoints, views.imagePoints, size, K, distortion, rvecs, tvecs, flags,
						   cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, DBL_EPSILON));
	Calibration out;
	out.camera.fisheye = true;
	out.camera.K = cv::Matx33d(K);
	out.camera.distortion.assign(distortion.begin<double>(), distortion.begin<double>() + 4);
	out.rvecs = rvecs;
	out.tvecs = tvecs;
	fisheyeDeviations(views, fixedIntrinsic, out);
	return out;
}

Calibration calibrate(const Views& views, const cv::Size& size, const CameraCalibrationSettings& settings,
					  const Initial& initial)
{
	Calibration out = settings.lensModel == CameraCalibrationSettings::FISHEYE
						  ? calibrateFisheye(views, size, settings, initial)
						  : calibrateStandard(views, size, settings, initial);
	if (!cv::checkRange(cv::Mat(out.camera.K)) || !cv::checkRange(out.camera.distortion) ||
		!(out.camera.K(0, 0) > 0) || !(out.camera.K(1, 1) > 0))
		throw CalibrationFailure("The calibration did not converge to a usable camera");
	return out;
}

/// Mean reprojection error of each view under the calibration.
std::vector<double> viewErrors(const Views& views, const Calibration& calibration)
{
	std::vector<double> out;
	for (int v = 0; v < views.size(); ++v)
		out.push_back(meanDistance(views.imagePoints[static_cast<size_t>(v)],
								   calibration.camera.project(views.objectPoints[static_cast<size_t>(v)],
															  calibration.rvecs[static_cast<size_t>(v)],
															  calibration.tvecs[static_cast<size_t>(v)])));
	return out;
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

/// Drops the views whose mean reprojection error is above `threshold` and
/// calibrates again with the others; keeps everything when no view or every
/// view is within it.
void recalibrateWithInliers(Views& used, Calibration& calibration, double threshold, const cv::Size& size,
							const CameraCalibrationSettings& settings, const Initial& initial)
{
	const std::vector<double> errors = viewErrors(used, calibration);
	std::vector<int> inliers;
	for (int v = 0; v < used.size(); ++v)
		if (errors[static_cast<size_t>(v)] <= threshold)
			inliers.push_back(v);
	if (inliers.empty())
		KESTRAVA_LOG(Log::Warning, kCalibrationLogCategory,
					 fmt::format("No view is within the reprojection error threshold of {} px; the calibration keeps "
								 "all {} views",
								 threshold, used.size()));
	else if (static_cast<int>(inliers.size()) < used.size())
	{
		used = used.subset(inliers);
		calibration = calibrate(used, size, settings, initial);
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
	reset();
	runGuarded("Camera calibration", [this] { run(); });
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

	std::vector<int> chosen = selectDistinctViews(views.objectPoints, views.imagePoints, size,
										  calibrationSettings.useAutoSelection()
											  ? std::max(1, calibrationSettings.maxSelection())
											  : views.size());
	Views used = views.subset(chosen);
	const Initial initial = initialCamera(*m_images, size, calibrationSettings.lensModel == CameraCalibrationSettings::FISHEYE);
	Calibration calibration = calibrate(used, size, calibrationSettings, initial);

	const double threshold = calibrationSettings.reprojectionErrorThreshold();
	if (calibrationSettings.recalibrateWithInliers() && threshold > 0)
		recalibrateWithInliers(used, calibration, threshold, size, calibrationSettings, initial);
	m_selected = used.images;

	// every image that shows the target: its pose, reprojection and error
	double errorSum = 0.0;
	size_t errorCount = 0;
	for (size_t i = 0; i < m_detections.size(); ++i)
	{
		const auto usedView = std::find(used.images.begin(), used.images.end(), static_cast<int>(i));
		const bool calibrated = usedView != used.images.end();
		const size_t v = calibrated ? static_cast<size_t>(usedView - used.images.begin()) : 0;
		ViewPlacement view = calibrated ? placeView(calibration.camera, m_detections[i], true, calibration.rvecs[v],
													calibration.tvecs[v])
										: placeView(calibration.camera, m_detections[i], false);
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

	writeCalibration(*m_images, size, calibration, errorCount ? errorSum / static_cast<double>(errorCount) : kNaN);
}

std::vector<Eigen::Matrix4d> CameraCalibrationAlgorithm::cameraPoses(std::vector<double>* errors) const
{
	if (errors)
		*errors = m_errors;
	return m_poses;
}

}    // namespace Kestrava
