/*
 * Registers two calibrated cameras against each other from views of a calibration target, and
 * writes the resulting rig back onto the image data. The algorithm first checks that the inputs
 * are two equal-length image sets of readable images, each with a camera calibration for its image
 * size. It then detects the target in every image and keeps, per image pair, the target points
 * both detections share. Views may be thinned to distinct ones, and stereo calibration solves the
 * rigid transform with the intrinsics fixed. Optionally, pairs beyond a reprojection threshold are
 * dropped and the rig is solved once more. computeTransform runs the same solve on points given
 * directly, and can also refine the intrinsics.
 */
#include "StereoDetail.h"

#include "camera/CameraModel.h"
#include "camera/ViewSelection.h"

#include <kestrava/algorithms/markers/TargetDetector.h>
#include <kestrava/algorithms/stereo/CameraRegistrationAlgorithm.h>
#include <kestrava/algorithms/camera/StereoCalibration.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <utility>

namespace Kestrava {

namespace {

// The fewest shared points a view may have: run raises this to the settings' minimum detections
// when that is larger, and computeTransform rejects any view below it.
constexpr int kMinPointsPerView = 4;

/// A failure of the solve itself (as opposed to unusable input).
struct RegistrationFailure : std::runtime_error
{
	using std::runtime_error::runtime_error;
};

/// The views that both cameras took, as OpenCV takes them.
struct Pairs
{
	// Indices into the input image sets, not positions in this list, so they still name the
	// original image pairs after subset(); the other three vectors run parallel to this one.
	std::vector<int> images;    ///< the image pair each view comes from
	std::vector<std::vector<cv::Point3f>> object;
	std::vector<std::vector<cv::Point2f>> first, second;

	int size() const { return static_cast<int>(images.size()); }
	// Copies the views at `which`, in that order; an index listed twice is copied twice.
	Pairs subset(const std::vector<int>& which) const
	{
		Pairs out;
		for (int v : which)
		{
			const auto i = static_cast<size_t>(v);
			out.images.push_back(images[i]);
			out.object.push_back(object[i]);
			out.first.push_back(first[i]);
			out.second.push_back(second[i]);
		}
		return out;
	}
};

// The transform from the first camera's frame to the second's, as stereo calibration returns it
// (x2 = R x1 + t), with its RMS reprojection error.
struct Rig
{
	cv::Matx33d R = cv::Matx33d::eye();
	cv::Vec3d t;
	double rms = 0.0;
};

// ---------------------------------------------------------------- the solve

int standardFlags(const CameraCalibrationSettings* refine, CameraModel& first, CameraModel& second)
{
	// Without settings to refine by, the intrinsics stay fixed and only the rig is solved.
	if (!refine)
		return cv::CALIB_FIX_INTRINSIC;
	int flags = cv::CALIB_USE_INTRINSIC_GUESS;
	if (refine->fixPrincipalPoint())
		flags |= cv::CALIB_FIX_PRINCIPAL_POINT;
	if (refine->fixAspectRatio())
		flags |= cv::CALIB_FIX_ASPECT_RATIO;
	if (refine->zeroTangentialDistortion())
		flags |= cv::CALIB_ZERO_TANGENT_DIST;
	if (refine->stereoSameFocalLength())
		flags |= cv::CALIB_SAME_FOCAL_LENGTH;
	// K1, K2 and K3 sit at indices 0, 1 and 4 of the standard coefficient layout (k1, k2, p1, p2,
	// k3); zeroing a coefficient also fixes it, so the solve keeps it at zero.
	const int fixFlags[3] = {cv::CALIB_FIX_K1, cv::CALIB_FIX_K2, cv::CALIB_FIX_K3};
	const size_t radialIndex[3] = {0, 1, 4};
	for (int k = 0; k < 3; ++k)
	{
		if (refine->zeroRadialDistortion())
			first.distortion[radialIndex[k]] = second.distortion[radialIndex[k]] = 0.0;
		if (refine->zeroRadialDistortion() || refine->fixRadialDistortion[k])
			flags |= fixFlags[k];
	}
	return flags;
}

int fisheyeFlags(const CameraCalibrationSettings* refine, CameraModel& first, CameraModel& second)
{
	if (!refine)
		return cv::fisheye::CALIB_FIX_INTRINSIC;
	// Skew is always fixed for fisheye; fixRadialDistortion covers only the first three
	// coefficients, so K4 is fixed only when all radial distortion is zeroed.
	int flags = cv::fisheye::CALIB_USE_INTRINSIC_GUESS | cv::fisheye::CALIB_FIX_SKEW;
	if (refine->fixPrincipalPoint())
		flags |= cv::fisheye::CALIB_FIX_PRINCIPAL_POINT;
	const int fixFlags[4] = {cv::fisheye::CALIB_FIX_K1, cv::fisheye::CALIB_FIX_K2, cv::fisheye::CALIB_FIX_K3,
							 cv::fisheye::CALIB_FIX_K4};
	for (int k = 0; k < 4; ++k)
	{
		if (refine->zeroRadialDistortion())
			first.distortion[static_cast<size_t>(k)] = second.distortion[static_cast<size_t>(k)] = 0.0;
		if (refine->zeroRadialDistortion() || (k < 3 && refine->fixRadialDistortion[k]))
			flags |= fixFlags[k];
	}
	return flags;
}

/// The rig of two cameras that saw `pairs`; with `refine`, the cameras are
/// refined too, as those settings allow.
Rig solveRig(const Pairs& pairs, CameraModel& first, CameraModel& second, const cv::Size& size,
			 const CameraCalibrationSettings* refine)
{
	// the flags may zero coefficients: take the distortions after them
	const int flags = first.fisheye ? fisheyeFlags(refine, first, second) : standardFlags(refine, first, second);
	// The solver works on these matrices; the models receive the solved matrices and coefficients
	// only after the checks below pass.
	cv::Mat K1(first.K), K2(second.K), D1(first.distortion, true), D2(second.distortion, true), R, t;
	Rig rig;
	if (first.fisheye)
	{
		// Fisheye stops after 100 iterations or a change of DBL_EPSILON, the standard solver after
		// 100 or 1e-9.
		rig.rms = cv::fisheye::stereoCalibrate(
			pairs.object, pairs.first, pairs.second, K1, D1, K2, D2, size, R, t, flags,
			cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, DBL_EPSILON));
	}
	else
	{
		cv::Mat E, F;
		rig.rms = cv::stereoCalibrate(pairs.object, pairs.first, pairs.second, K1, D1, K2, D2, size, R, t, E, F, flags,
									  cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-9));
	}
	rig.R = cv::Matx33d(R);
	rig.t = cv::Vec3d(t.reshape(1, 3));
	// A non-finite rotation, translation or RMS, or an exactly zero baseline, is reported as a
	// failure of the solve rather than of the input.
	if (!cv::checkRange(R) || !cv::checkRange(t) || !std::isfinite(rig.rms) || cv::norm(rig.t) == 0.0)
		throw RegistrationFailure("The registration did not converge");
	first.K = cv::Matx33d(K1);
	second.K = cv::Matx33d(K2);
	first.distortion.assign(D1.begin<double>(), D1.end<double>());
	second.distortion.assign(D2.begin<double>(), D2.end<double>());
	return rig;
}

/// Mean reprojection error of each pair: the target placed in the first
/// camera by its view there, carried into the second by the rig.
std::vector<double> pairErrors(const Pairs& pairs, const CameraModel& first, const CameraModel& second, const Rig& rig)
{
	std::vector<double> out;
	for (int v = 0; v < pairs.size(); ++v)
	{
		const auto i = static_cast<size_t>(v);
		cv::Vec3d rvec, tvec;
		// A view whose pose cannot be found gets an infinite error, so any finite threshold
		// excludes it.
		if (!first.solvePose(pairs.object[i], pairs.first[i], rvec, tvec))
		{
			out.push_back(HUGE_VAL);
			continue;
		}
		cv::Matx33d R1;
		cv::Rodrigues(rvec, R1);
		cv::Vec3d rvec2;
		// The second camera's pose of the target is the first's followed by the rig: R2 = R R1 and
		// t2 = R t1 + t.
		cv::Rodrigues(rig.R * R1, rvec2);
		const cv::Vec3d tvec2 = rig.R * tvec + rig.t;
		const size_t n1 = pairs.first[i].size(), n2 = pairs.second[i].size();
		const double e1 = meanDistance(pairs.first[i], first.project(pairs.object[i], rvec, tvec));
		const double e2 = meanDistance(pairs.second[i], second.project(pairs.object[i], rvec2, tvec2));
		// The two errors are weighted by point counts: for example, 0.5 px over 40 points and 1.0
		// px over 20 give (20 + 20) / 60 = 0.67 px.
		out.push_back((e1 * n1 + e2 * n2) / static_cast<double>(n1 + n2));
	}
	return out;
}

// A homogeneous 4x4 with the rotation top left and the translation in the last column; the bottom
// row stays 0 0 0 1.
Eigen::Matrix4d transformOf(const Rig& rig)
{
	Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
	for (int r = 0; r < 3; ++r)
	{
		for (int c = 0; c < 3; ++c)
			out(r, c) = rig.R(r, c);
		out(r, 3) = rig.t[r];
	}
	return out;
}

// ---------------------------------------------------------------- inputs

/// The size of every image of a set, when all are readable and of one size.
std::optional<Eigen::Vector2i> readableSize(const SharedImageSet& images)
{
	// An empty set leaves this unset, so it counts as unreadable; the first unreadable image or
	// size mismatch ends the scan.
	std::optional<Eigen::Vector2i> size;
	for (int i = 0; i < images.size(); ++i)
	{
		const Image* image = images.get(i) ? images.get(i)->img() : nullptr;
		if (!TargetDetector::canRead(image))
			return std::nullopt;
		const Eigen::Vector2i current(image->width(), image->height());
		if (size && *size != current)
			return std::nullopt;
		size = current;
	}
	return size;
}

/// The two cameras when the sets can be registered against each other.
std::optional<std::pair<StereoCalibration::Camera, StereoCalibration::Camera>> registrable(
	const SharedImageSet* first, const SharedImageSet* second)
{
	// Both sets must exist and hold the same, positive number of images, since images are paired
	// by index.
	if (!first || !second || first->size() <= 0 || first->size() != second->size())
		return std::nullopt;
	const auto size1 = readableSize(*first), size2 = readableSize(*second);
	const auto camera1 = StereoCalibration::camera(*first), camera2 = StereoCalibration::camera(*second);
	// Each calibration must be for its own set's image size, or its intrinsics would not fit the
	// detected points.
	if (!size1 || !size2 || !camera1 || !camera2 || camera1->imageSize != *size1 || camera2->imageSize != *size2)
		return std::nullopt;
	return std::make_pair(*camera1, *camera2);
}

/// Why registrable gives nothing for two sets; "" when it gives the cameras.
std::string unregistrableReason(const SharedImageSet* first, const SharedImageSet* second)
{
	// Tests the same conditions as registrable, returning the first that fails; each loop checks
	// the left set before the right.
	if (std::string reason = StereoDetail::unpairedReason(first, second); !reason.empty())
		return reason;
	const std::pair<const SharedImageSet*, const char*> sides[2] = {{first, "the left image set"},
																	 {second, "the right image set"}};
	for (const auto& [images, which] : sides)
		if (!readableSize(*images))
			return std::string(which) +
				   " does not hold 2D 8-bit grey or RGB images of one size, which the target detection needs";
	for (const auto& [images, which] : sides)
		if (std::string missing = StereoCalibration::missingCamera(images, which); !missing.empty())
			return missing;
	for (const auto& [images, which] : sides)
	{
		// Reached only after both sides passed the readability and camera checks above, which the
		// dereferences rely on.
		const Eigen::Vector2i calibrated = StereoCalibration::camera(*images)->imageSize, size = *readableSize(*images);
		if (calibrated != size)
			return fmt::format("the camera calibration of {} is for images of {}x{} pixels, its images are {}x{}: "
							   "calibrate the camera on images of the size to register",
							   which, calibrated.x(), calibrated.y(), size.x(), size.y());
	}
	return "";
}

CameraModel modelOf(const StereoCalibration::Camera& camera)
{
	CameraModel model;
	if (!CameraModel::fromStored(camera.K, camera.distortion, camera.fisheye, model))
		throw std::invalid_argument("A camera calibration is not usable");
	return model;
}

/// The points both detections hold (matched by their index on the target).
void addCommonPoints(const TargetDetection& a, const TargetDetection& b, std::vector<cv::Point3f>& object,
					 std::vector<cv::Point2f>& first, std::vector<cv::Point2f>& second)
{
	// Matches each point of `a` to the point of `b` with the same target index by a linear search;
	// points seen in only one view are dropped. Object coordinates come from `a`, and the output
	// vectors are appended to, not cleared.
	for (int i = 0; i < a.size(); ++i)
	{
		const auto found = std::find(b.pointIndices.begin(), b.pointIndices.end(), a.pointIndices[static_cast<size_t>(i)]);
		if (found == b.pointIndices.end())
			continue;
		const auto j = static_cast<size_t>(found - b.pointIndices.begin());
		const Eigen::Vector3d& p = a.objectPoints[static_cast<size_t>(i)];
		object.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()));
		first.emplace_back(static_cast<float>(a.imagePoints[static_cast<size_t>(i)].x()),
						   static_cast<float>(a.imagePoints[static_cast<size_t>(i)].y()));
		second.emplace_back(static_cast<float>(b.imagePoints[j].x()), static_cast<float>(b.imagePoints[j].y()));
	}
}

}    // namespace

CameraRegistrationAlgorithm::CameraRegistrationAlgorithm(SharedImageSet* first, SharedImageSet* second)
	: m_first(first)
	, m_second(second)
{
}

CameraRegistrationAlgorithm::CameraRegistrationAlgorithm(StereoSharedImageSet* stereo)
	: m_stereo(stereo)
{
}

CameraRegistrationAlgorithm::~CameraRegistrationAlgorithm() = default;

// Accepts either two separate image sets or one stereo set. With a null `algorithm`, this only
// tests compatibility, which is how refusal() uses it.
bool CameraRegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() == 2)
	{
		auto* first = dynamic_cast<SharedImageSet*>(data[0]);
		auto* second = dynamic_cast<SharedImageSet*>(data[1]);
		if (!registrable(first, second))
			return false;
		if (algorithm)
			*algorithm = new CameraRegistrationAlgorithm(first, second);
		return true;
	}
	auto* stereo = data.size() == 1 ? dynamic_cast<StereoSharedImageSet*>(data[0]) : nullptr;
	if (!stereo || !registrable(stereo->leftImageSet().get(), stereo->rightImageSet().get()))
		return false;
	if (algorithm)
		*algorithm = new CameraRegistrationAlgorithm(stereo);
	return true;
}

// Gives "" when the data is compatible, otherwise the reason for the input's shape: a stereo set,
// two sets, or neither.
std::string CameraRegistrationAlgorithm::refusal(const DataList& data)
{
	if (createCompatible(data, nullptr))
		return "";
	auto* stereo = data.size() == 1 ? dynamic_cast<StereoSharedImageSet*>(data[0]) : nullptr;
	if (stereo)
		return unregistrableReason(stereo->leftImageSet().get(), stereo->rightImageSet().get());
	if (data.size() == 2)
		return unregistrableReason(dynamic_cast<SharedImageSet*>(data[0]), dynamic_cast<SharedImageSet*>(data[1]));
	return "registration takes a left and a right image set, or a stereo image set";
}

void CameraRegistrationAlgorithm::reset()
{
	m_rmse = 0.0;
	m_registration = Eigen::Matrix4d::Identity();
	m_selected.clear();
}

// Reset both before and after a failed run, so no partial result of a failed registration remains
// readable.
void CameraRegistrationAlgorithm::compute()
{
	reset();
	m_output = OwningDataList();
	runGuarded("camera registration", [this] { run(); });
	if (status() != Success)
		reset();
}

void CameraRegistrationAlgorithm::run()
{
	SharedImageSet* first = m_stereo ? m_stereo->leftImageSet().get() : m_first;
	SharedImageSet* second = m_stereo ? m_stereo->rightImageSet().get() : m_second;
	const auto cameras = registrable(first, second);
	if (!cameras)
		throw std::invalid_argument("the inputs are not two calibrated sets of 8-bit images of the same length");
	// solveRig picks its solver and flags from the first camera alone, so the two lens models must
	// agree.
	if (cameras->first.fisheye != cameras->second.fisheye)
		throw std::invalid_argument("a fisheye and a standard camera cannot be registered together");
	CameraModel model1 = modelOf(cameras->first), model2 = modelOf(cameras->second);
	const cv::Size size(cameras->first.imageSize.x(), cameras->first.imageSize.y());

	const TargetDetector detector(markerConfiguration.value());
	const std::vector<TargetDetection> seen1 = detector.detectAll(*first), seen2 = detector.detectAll(*second);
	const int minimum = std::max(kMinPointsPerView, calibrationSettings.minDetections());
	Pairs pairs;
	// Pairs the i-th detection of each set, since images are paired by index.
	for (size_t i = 0; i < seen1.size(); ++i)
	{
		std::vector<cv::Point3f> object;
		std::vector<cv::Point2f> image1, image2;
		addCommonPoints(seen1[i], seen2[i], object, image1, image2);
		// Skips views with too few shared points, and views whose target points spansPlane
		// rejects.
		if (static_cast<int>(object.size()) < minimum || !spansPlane(object))
			continue;
		pairs.images.push_back(static_cast<int>(i));
		pairs.object.push_back(std::move(object));
		pairs.first.push_back(std::move(image1));
		pairs.second.push_back(std::move(image2));
	}
	if (pairs.size() == 0)
		throw RegistrationFailure(fmt::format("None of the {} image pairs shows at least {} points of the target in "
											  "both views",
											  seen1.size(), minimum));
	// Keeps at most maxSelection views, but at least one, chosen by selectDistinctViews from the
	// first camera's points.
	if (calibrationSettings.useAutoSelection())
		pairs = pairs.subset(selectDistinctViews(pairs.object, pairs.first, size,
												 std::max(1, calibrationSettings.maxSelection())));

	// Solved with the intrinsics fixed, so the stored camera calibrations stand as they are.
	Rig rig = solveRig(pairs, model1, model2, size, nullptr);
	const double threshold = calibrationSettings.reprojectionErrorThreshold();
	// If no pair passes, a warning is logged and all pairs are kept. If some fail, the rig is
	// solved again on the rest. If none fail, the first solve stands.
	if (calibrationSettings.recalibrateWithInliers() && threshold > 0)
	{
		const std::vector<double> errors = pairErrors(pairs, model1, model2, rig);
		std::vector<int> inliers;
		for (int v = 0; v < pairs.size(); ++v)
			if (errors[static_cast<size_t>(v)] <= threshold)
				inliers.push_back(v);
		if (inliers.empty())
			KESTRAVA_LOG(Log::Warning, StereoDetail::kLogCategory,
						 fmt::format("No image pair is within the reprojection error threshold of {} px; the "
									 "registration keeps all {} pairs",
									 threshold, pairs.size()));
		else if (static_cast<int>(inliers.size()) < pairs.size())
		{
			pairs = pairs.subset(inliers);
			rig = solveRig(pairs, model1, model2, size, nullptr);
		}
	}

	// written only now that the solve has succeeded
	StereoCalibration::Rig solved;
	// The left camera is the rig's reference frame, and the right is placed by the solved
	// left-to-right transform.
	solved.left = cameras->first;
	solved.left.registration = Eigen::Matrix4d::Identity();
	solved.right = cameras->second;
	solved.leftToRight = transformOf(rig);
	if (m_stereo)
		StereoCalibration::writeRig(*m_stereo, solved);
	else
		StereoCalibration::writeRig(*first, *second, solved);
	m_rmse = rig.rms;
	m_registration = solved.leftToRight;
	// The selected pairs are the original image indices that the final solve used.
	m_selected = pairs.images;
}

// Validates every input and throws invalid_argument on the first problem, before any solve. Both
// image sizes must be positive, but the solve uses the first. With optimizeIntrinsics, the refined
// matrices and coefficients are written back through the arrays.
Eigen::Matrix4d CameraRegistrationAlgorithm::computeTransform(
	const std::vector<std::vector<Eigen::Vector3d>>& objectPoints,
	const std::vector<std::vector<Eigen::Vector2d>>& imagePoints1,
	const std::vector<std::vector<Eigen::Vector2d>>& imagePoints2, std::array<Eigen::Matrix3d, 2>& cameraMatrices,
	std::array<Matrix5x1, 2>& distortions, const std::array<Eigen::Vector2i, 2>& imageSizes, bool optimizeIntrinsics,
	const CameraCalibrationSettings& settings)
{
	if (objectPoints.empty())
		throw std::invalid_argument("Camera registration needs at least one view of points");
	if (imagePoints1.size() != objectPoints.size() || imagePoints2.size() != objectPoints.size())
		throw std::invalid_argument(fmt::format("Camera registration needs one list of image points per view for "
												"both cameras: {} views of object points, {} and {} of image points",
												objectPoints.size(), imagePoints1.size(), imagePoints2.size()));
	Pairs pairs;
	for (size_t v = 0; v < objectPoints.size(); ++v)
	{
		const size_t n = objectPoints[v].size();
		if (imagePoints1[v].size() != n || imagePoints2[v].size() != n)
			throw std::invalid_argument(fmt::format("View {} has {} object points but {} and {} image points", v, n,
													imagePoints1[v].size(), imagePoints2[v].size()));
		if (n < kMinPointsPerView)
			throw std::invalid_argument(fmt::format("View {} has {} points; camera registration needs at least {}", v,
													n, kMinPointsPerView));
		for (size_t p = 0; p < n; ++p)
			if (!objectPoints[v][p].allFinite() || !imagePoints1[v][p].allFinite() || !imagePoints2[v][p].allFinite())
				throw std::invalid_argument(fmt::format("Point {} of view {} is not finite", p, v));
		pairs.images.push_back(static_cast<int>(v));
		pairs.object.push_back(toCV(objectPoints[v]));
		pairs.first.push_back(toCV(imagePoints1[v]));
		pairs.second.push_back(toCV(imagePoints2[v]));
	}
	// One lens model, taken from the settings, applies to both cameras.
	const bool fisheye = settings.lensModel == CameraCalibrationSettings::FISHEYE;
	CameraModel models[2];
	for (int c = 0; c < 2; ++c)
	{
		if (!CameraModel::fromStored(cameraMatrices[c], distortions[c], fisheye, models[c]))
			throw std::invalid_argument(fmt::format("Camera matrix {} is not usable (finite, positive focal lengths) "
													"or its distortion is not finite",
													c + 1));
		if (imageSizes[c].minCoeff() <= 0)
			throw std::invalid_argument(fmt::format("Image size {} must be positive", c + 1));
	}
	const cv::Size size(imageSizes[0].x(), imageSizes[0].y());
	const Rig rig = solveRig(pairs, models[0], models[1], size, optimizeIntrinsics ? &settings : nullptr);
	if (optimizeIntrinsics)
		for (int c = 0; c < 2; ++c)
		{
			cv::cv2eigen(cv::Mat(models[c].K), cameraMatrices[c]);
			// Zeroed first, so entries past the model's coefficient count stay zero in the
			// five-element result.
			distortions[c].setZero();
			for (size_t k = 0; k < models[c].distortion.size(); ++k)
				distortions[c][static_cast<int>(k)] = models[c].distortion[k];
		}
	return transformOf(rig);
}

}    // namespace Kestrava
