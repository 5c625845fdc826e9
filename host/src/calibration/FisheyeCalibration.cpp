#include "FisheyeCalibration.h"

#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Log.h>

#include <kestrava/core/Log.h>

#include <opencv2/calib3d.hpp>

#include <Eigen/Dense>

#include <fmt/format.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace Kestrava {
namespace CalibrationDetail {

namespace {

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
		KESTRAVA_LOG(Log::Warning, LogCategory::Calibration, "The fisheye model cannot fix the aspect ratio; it is estimated");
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

/// The view that OpenCV's condition check names in `error` ("CALIB_CHECK_COND -
/// Ill-conditioned matrix for input array 3"), or -1. This reads OpenCV's
/// English message, which another version may word otherwise: it only spares
/// the search of viewsUnplaceableAtStart, which reads no words, and any other
/// wording gives -1 and so that search.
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
/// view (an assertion in the pose initialisation), and the path that does not
/// depend on the wording of OpenCV's messages: it finds the views the check
/// refuses at the start, though not one it refuses only later in the solver's
/// steps, whose failure then ends the careful run.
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
			// the view OpenCV's message names, or, whatever its wording, those
			// that cannot be placed alone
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

}    // namespace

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

}    // namespace CalibrationDetail
}    // namespace Kestrava
