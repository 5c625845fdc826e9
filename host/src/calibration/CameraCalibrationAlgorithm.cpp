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
#include <climits>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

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
	/// False when the solver handed back the focal lengths it started from:
	/// OpenCV's fisheye solver stops there, without an error, when its very
	/// first step cannot be solved.
	bool moved = true;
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
	/// The views except those at the indices `drop`.
	Views without(const std::vector<int>& drop) const
	{
		std::vector<int> keep;
		for (int v = 0; v < size(); ++v)
			if (std::find(drop.begin(), drop.end(), v) == drop.end())
				keep.push_back(v);
		return subset(keep);
	}
	bool planar() const
	{
		for (const auto& points : objectPoints)
			if (!isPlanar(points))
				return false;
		return true;
	}
};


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
						stdExtrinsics, perViewErrors, flags, kStandardSolverEnd);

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

/// How OpenCV's fisheye solver is asked, and the focal lengths it starts from.
struct FisheyeSetup
{
	cv::Mat K, distortion;
	int flags = 0;
	bool fixedIntrinsic[8] = {false, false, false, false, false, false, false, false};
	cv::Vec2d startFocal;
};

FisheyeSetup fisheyeSetup(const cv::Size& size, const CameraCalibrationSettings& settings, const Initial& initial)
{
	FisheyeSetup setup;
	setup.K = cv::Mat(initial.camera.K, true);
	setup.distortion = cv::Mat(initial.camera.distortion, true);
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
	setup.fixedIntrinsic[2] = setup.fixedIntrinsic[3] = settings.fixPrincipalPoint();
	for (int k = 0; k < 4; ++k)
	{
		if (settings.zeroRadialDistortion())
			setup.distortion.at<double>(k) = 0.0;
		if (settings.zeroRadialDistortion() || (k < 3 && fixK[k]))
		{
			flags |= fixFlags[k];
			setup.fixedIntrinsic[4 + k] = true;
		}
	}
	setup.flags = flags;
	// without a guess OpenCV starts from an equidistant lens that maps the
	// image's longer side to half a turn
	const double guessless = std::max(size.width, size.height) / CV_PI;
	setup.startFocal = (flags & cv::fisheye::CALIB_USE_INTRINSIC_GUESS)
						   ? cv::Vec2d(initial.camera.K(0, 0), initial.camera.K(1, 1))
						   : cv::Vec2d(guessless, guessless);
	return setup;
}

/// One run of OpenCV's fisheye solver; `extraFlags` adds to the setup's
/// flags (the condition check). Throws what OpenCV throws.
Calibration calibrateFisheye(const Views& views, const cv::Size& size, const FisheyeSetup& setup, int extraFlags)
{
	cv::Mat K = setup.K.clone(), distortion = setup.distortion.clone();
	std::vector<cv::Vec3d> rvecs, tvecs;
	cv::fisheye::calibrate(views.objectPoints, views.imagePoints, size, K, distortion, rvecs, tvecs,
						   setup.flags | extraFlags,
						   cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, DBL_EPSILON));
	Calibration out;
	out.camera.fisheye = true;
	out.camera.K = cv::Matx33d(K);
	out.camera.distortion.assign(distortion.begin<double>(), distortion.begin<double>() + 4);
	out.rvecs = rvecs;
	out.tvecs = tvecs;
	out.moved = out.camera.K(0, 0) != setup.startFocal[0] || out.camera.K(1, 1) != setup.startFocal[1];
	fisheyeDeviations(views, setup.fixedIntrinsic, out);
	return out;
}

/// What the reason of a failed calibration names besides the failure.
struct Diagnosis
{
	int viewsShowingTarget = 0;
	std::vector<int> illConditioned;    ///< images whose pose OpenCV's condition check refused
	std::string solverFailure;          ///< OpenCV's words when its solver stopped on a check of its own
};

/// Which of OpenCV's own checks stopped its solver, for a failure's reason.
std::string solverCheck(const cv::Exception& error)
{
	if (error.func == "InitExtrinsics")
		return fmt::format("it could not start the pose of a view (its check \"{}\" failed)", error.err);
	return fmt::format("its check \"{}\" in {} failed", error.err, error.func);
}

/// The view that OpenCV's condition check names in `error` ("CALIB_CHECK_COND -
/// Ill-conditioned matrix for input array 3"), or -1.
int illConditionedView(const cv::Exception& error)
{
	static const std::string kNamed = "Ill-conditioned matrix for input array ";
	const size_t at = error.err.find(kNamed);
	if (at == std::string::npos)
		return -1;
	const char* digits = error.err.c_str() + at + kNamed.size();
	char* end = nullptr;
	const long view = std::strtol(digits, &end, 10);
	return end != digits && view >= 0 && view <= INT_MAX ? static_cast<int>(view) : -1;
}

/// The views OpenCV cannot place for the camera it starts from: each view
/// alone, with the condition check and no iteration. For errors that name no
/// view (an assertion in the pose initialisation).
std::vector<int> viewsUnplaceableAtStart(const Views& views, const cv::Size& size, const FisheyeSetup& setup)
{
	std::vector<int> out;
	for (int v = 0; v < views.size(); ++v)
	{
		const std::vector<std::vector<cv::Point3f>> object{views.objectPoints[static_cast<size_t>(v)]};
		const std::vector<std::vector<cv::Point2f>> image{views.imagePoints[static_cast<size_t>(v)]};
		cv::Mat K = setup.K.clone(), distortion = setup.distortion.clone();
		std::vector<cv::Vec3d> rvecs, tvecs;
		try
		{
			cv::fisheye::calibrate(object, image, size, K, distortion, rvecs, tvecs,
								   setup.flags | cv::fisheye::CALIB_CHECK_COND,
								   cv::TermCriteria(cv::TermCriteria::COUNT, 0, 0.0));
		}
		catch (const cv::Exception&)
		{
			out.push_back(v);
		}
	}
	return out;
}

/// The fisheye calibration a careful user makes when the plain one fails:
/// with OpenCV's condition check, leaving out each view it refuses and
/// calibrating again. `views` keeps the views still in; the images of those
/// left out go to `diagnosis`. Empty when no view is left or OpenCV fails for
/// a reason that concerns no single view.
std::optional<Calibration> calibrateWithoutIllConditioned(Views& views, const cv::Size& size, const FisheyeSetup& setup,
														 Diagnosis& diagnosis)
{
	while (views.size() > 0)
	{
		try
		{
			return calibrateFisheye(views, size, setup, cv::fisheye::CALIB_CHECK_COND);
		}
		catch (const cv::Exception& error)
		{
			const int named = illConditionedView(error);
			const std::vector<int> refused = named >= 0 && named < views.size()
												 ? std::vector<int>{named}
												 : viewsUnplaceableAtStart(views, size, setup);
			if (refused.empty())
			{
				diagnosis.solverFailure = solverCheck(error);
				return std::nullopt;
			}
			for (int v : refused)
				diagnosis.illConditioned.push_back(views.images[static_cast<size_t>(v)]);
			views = views.without(refused);
		}
	}
	return std::nullopt;
}

/// What one calibration works with besides its views.
struct Problem
{
	cv::Size size;
	const CameraCalibrationSettings& settings;
	Initial initial;
	/// Views above it are outliers; NaN when the settings drop no outliers.
	double threshold;

	bool fisheye() const { return settings.lensModel == CameraCalibrationSettings::FISHEYE; }
};

bool usableCamera(const Calibration& calibration)
{
	return cv::checkRange(cv::Mat(calibration.camera.K)) && cv::checkRange(calibration.camera.distortion) &&
		   calibration.camera.K(0, 0) > 0 && calibration.camera.K(1, 1) > 0;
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

/// The smallest mean reprojection error of a view; infinite when no view has one.
double bestViewError(const Views& views, const Calibration& calibration)
{
	double best = HUGE_VAL;
	for (double error : viewErrors(views, calibration))
		if (error < best)
			best = error;
	return best;
}

/// Mean reprojection error over every point of the views, as `mre` counts
/// it: each view's mean weighs as many times as it has points.
double meanPointError(const Views& views, const Calibration& calibration)
{
	const std::vector<double> errors = viewErrors(views, calibration);
	double sum = 0.0;
	size_t points = 0;
	for (int v = 0; v < views.size(); ++v)
	{
		const size_t count = views.imagePoints[static_cast<size_t>(v)].size();
		sum += errors[static_cast<size_t>(v)] * static_cast<double>(count);
		points += count;
	}
	return points ? sum / static_cast<double>(points) : HUGE_VAL;
}

/// True when the calibration gives a camera that explains at least one view
/// within the threshold (any view when there is none).
bool fits(const Views& views, const Calibration& calibration, double threshold)
{
	if (!usableCamera(calibration) || !calibration.moved)
		return false;
	return !(threshold > 0) || bestViewError(views, calibration) <= threshold;
}

/// "image 3", "images 3 and 12", "images 1, 4 and 9".
std::string imageList(std::vector<int> images)
{
	std::sort(images.begin(), images.end());
	images.erase(std::unique(images.begin(), images.end()), images.end());
	std::string out = images.size() == 1 ? "image " : "images ";
	for (size_t i = 0; i < images.size(); ++i)
		out += (i == 0 ? "" : i + 1 == images.size() ? " and " : ", ") + std::to_string(images[i]);
	return out;
}

/// Fewer views than this leave a camera's intrinsics poorly determined.
constexpr int kFewViews = 3;

/// The causes a failure's reason names, most specific first.
std::string likelyCauses(const Problem& problem, const Diagnosis& diagnosis, int viewsUsed)
{
	std::vector<std::string> causes;
	const int shown = diagnosis.viewsShowingTarget;
	if (shown < kFewViews)
		causes.push_back(fmt::format("too few views: only {} {} the target, and a calibration needs views of it from "
									 "at least {} images at different tilts",
									 shown, shown == 1 ? "image shows" : "images show", kFewViews));
	else if (viewsUsed < kFewViews)
		causes.push_back(fmt::format("too few views: only {} of the {} images that show the target could be used, and "
									 "a calibration needs views of it from at least {} images at different tilts",
									 viewsUsed, shown, kFewViews));
	if (!diagnosis.illConditioned.empty())
		causes.push_back("views that could not be used: OpenCV's condition check finds the pose of " +
						 imageList(diagnosis.illConditioned) +
						 " ill-conditioned (the target seen too obliquely, or too small, for the solver)");
	causes.push_back("a board description that does not match the board in the images (grid size, cell and marker "
					 "sizes, dictionary or family)");
	causes.push_back(fmt::format("a lens model that does not fit the lens ({} was used)",
								 problem.fisheye() ? "FISHEYE" : "STANDARD"));
	std::string out = "likely causes: ";
	for (size_t i = 0; i < causes.size(); ++i)
		out += (i == 0 ? "" : "; ") + causes[i];
	return out;
}

Calibration calibrateFisheyeCarefully(Views& used, const Problem& problem, Diagnosis& diagnosis)
{
	const FisheyeSetup setup = fisheyeSetup(problem.size, problem.settings, problem.initial);
	std::optional<Calibration> plain;
	try
	{
		plain = calibrateFisheye(used, problem.size, setup, 0);
		if (fits(used, *plain, problem.threshold))
			return *plain;
	}
	catch (const cv::Exception& error)
	{
		diagnosis.solverFailure = solverCheck(error);
	}
	Views kept = used;
	if (std::optional<Calibration> careful = calibrateWithoutIllConditioned(kept, problem.size, setup, diagnosis))
	{
		used = kept;
		return *careful;
	}
	if (plain)
		return *plain;    // judged like any other solution
	const std::string what =
		kept.size() == 0 ? "No view could be used for the fisheye calibration"
						 : fmt::format("OpenCV's fisheye solver failed: {}", diagnosis.solverFailure);
	throw CalibrationFailure(what + "; " + likelyCauses(problem, diagnosis, kept.size()));
}

Calibration calibrate(Views& used, const Problem& problem, Diagnosis& diagnosis)
{
	return problem.fisheye() ? calibrateFisheyeCarefully(used, problem, diagnosis)
							 : calibrateStandard(used, problem.size, problem.settings, problem.initial);
}

/// A view whose mean error is this many times the threshold that makes it an
/// outlier is not explained by the camera at all, nor is a calibration whose
/// mean error over all its points is.
constexpr double kFarOutside = 5.0;

/// Ends the run when the calibration did not converge, or when it leaves
/// every view, or its points taken together, far outside the threshold (a
/// wrong board description or lens model): nothing is written then. A
/// wrongly described board can leave one view fitting well enough and the
/// others tens of pixels off.
void checkSolution(const Views& used, const Calibration& calibration, const Problem& problem,
				   const Diagnosis& diagnosis)
{
	const auto failWith = [&](const std::string& what) {
		throw CalibrationFailure(what + "; " + likelyCauses(problem, diagnosis, used.size()));
	};
	if (!usableCamera(calibration))
		failWith("The calibration did not converge to a usable camera");
	if (!calibration.moved)
		failWith(fmt::format("The fisheye calibration did not converge: its focal lengths stayed at the starting value "
							 "of {:.2f} px",
							 calibration.camera.K(0, 0)));
	// fewer views leave a fisheye camera, whose focal lengths are fitted
	// together with four distortion coefficients, poorly determined: two views
	// of a board described one column short gave focal lengths 7.5 % off
	if (problem.fisheye() && used.size() < kFewViews)
		failWith(fmt::format("The fisheye calibration rests on {} ({}), fewer than the {} views it needs",
							 imageList(used.images), used.size() == 1 ? "one view" : fmt::format("{} views", used.size()),
							 kFewViews));
	const double threshold = problem.threshold;
	if (!(threshold > 0))
		return;
	const double farOutside = kFarOutside * threshold;
	const double best = bestViewError(used, calibration);
	if (!(best <= farOutside))
		failWith(fmt::format("Every view's mean reprojection error is above {} px, {} times the reprojection error "
							 "threshold of {} px (the best view's is {:.1f} px)",
							 farOutside, kFarOutside, threshold, best));
	const double mean = meanPointError(used, calibration);
	if (!(mean <= farOutside))
		failWith(fmt::format("The mean reprojection error of the {} views used is {:.1f} px, above {} px, {} times the "
							 "reprojection error threshold of {} px (the best view's is {:.1f} px)",
							 used.size(), mean, farOutside, kFarOutside, threshold, best));
	if (best <= threshold)
		return;
	KESTRAVA_LOG(Log::Warning, kCalibrationLogCategory,
				 fmt::format("No view is within the reprojection error threshold of {} px; the calibration keeps all "
							 "{} views",
							 threshold, used.size()));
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
	if (!inliers.empty() && static_cast<int>(inliers.size()) < used.size())
	{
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
	const bool dropsOutliers =
		calibrationSettings.recalibrateWithInliers() && calibrationSettings.reprojectionErrorThreshold() > 0;
	const Problem problem{size, calibrationSettings,
						  initialCamera(*m_images, size, calibrationSettings.lensModel == CameraCalibrationSettings::FISHEYE),
						  dropsOutliers ? calibrationSettings.reprojectionErrorThreshold() : kNaN};
	Diagnosis diagnosis;
	diagnosis.viewsShowingTarget = views.size();
	Calibration calibration = calibrate(used, problem, diagnosis);
	if (dropsOutliers)
		recalibrateWithInliers(used, calibration, problem, diagnosis);
	checkSolution(used, calibration, problem, diagnosis);
	std::vector<int> leftOut;
	for (int image : diagnosis.illConditioned)
		if (std::find(used.images.begin(), used.images.end(), image) == used.images.end())
			leftOut.push_back(image);
	if (!leftOut.empty())
		KESTRAVA_LOG(Log::Warning, kCalibrationLogCategory,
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
