#include "CalibrationDiagnosis.h"

#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Log.h>

#include <kestrava/core/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Kestrava {
namespace CalibrationDetail {

namespace {

/// Fewer views than this leave a camera's intrinsics poorly determined.
constexpr int kFewViews = 3;

/// A view whose mean error is this many times the threshold that makes it an
/// outlier is not explained by the camera at all, nor is a calibration whose
/// mean error over all its points is.
constexpr double kFarOutside = 5.0;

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

/// Why the views cannot determine the standard camera's focal lengths and
/// principal point that the settings leave free; "" when they can. A view
/// of a flat target gives the camera's intrinsics 2 constraints (its
/// homography has 8 degrees of freedom, its pose takes 6); a view of a
/// target that is not flat gives 5, all of them. Skew is never free. The
/// distortion is fixed by how the points of each view bend away from its
/// homography, so it adds no view to the count.
std::string undeterminedReason(const Views& used, const CameraCalibrationSettings& settings)
{
	std::vector<std::string> free;
	if (settings.fixAspectRatio())
		free.push_back("f");
	else
		free.insert(free.end(), {"fx", "fy"});
	if (!settings.fixPrincipalPoint())
		free.insert(free.end(), {"cx", "cy"});
	const int unknowns = static_cast<int>(free.size());
	constexpr int kConstraintsPerFlatView = 2;
	const int needed = used.planar() ? (unknowns + kConstraintsPerFlatView - 1) / kConstraintsPerFlatView : 1;
	if (used.size() >= needed)
		return "";
	std::string names;
	for (size_t i = 0; i < free.size(); ++i)
		names += (i == 0 ? "" : i + 1 == free.size() ? " and " : ", ") + free[i];
	return fmt::format(
		"The calibration rests on {} ({}), which cannot determine the camera: a view of a flat target gives {} "
		"constraints on the focal lengths and principal point, the settings leave {} of them free ({}), so {} views "
		"of the target at different tilts are needed (with fix_principal_point, one is)",
		used.size() == 1 ? "one view" : fmt::format("{} views", used.size()), imageList(used.images),
		kConstraintsPerFlatView, unknowns, names, needed);
}

}    // namespace

std::string solverCheck(const cv::Exception& error)
{
	if (error.func == "InitExtrinsics")
		return fmt::format("it could not start the pose of a view (its check \"{}\" failed)", error.err);
	return fmt::format("its check \"{}\" in {} failed", error.err, error.func);
}

bool usableCamera(const Calibration& calibration)
{
	return cv::checkRange(cv::Mat(calibration.camera.K)) && cv::checkRange(calibration.camera.distortion) &&
		   calibration.camera.K(0, 0) > 0 && calibration.camera.K(1, 1) > 0;
}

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

bool fits(const Views& views, const Calibration& calibration, double threshold)
{
	if (!usableCamera(calibration) || !calibration.moved)
		return false;
	return !(threshold > 0) || bestViewError(views, calibration) <= threshold;
}

std::string imageList(std::vector<int> images)
{
	std::sort(images.begin(), images.end());
	images.erase(std::unique(images.begin(), images.end()), images.end());
	std::string out = images.size() == 1 ? "image " : "images ";
	for (size_t i = 0; i < images.size(); ++i)
		out += (i == 0 ? "" : i + 1 == images.size() ? " and " : ", ") + std::to_string(images[i]);
	return out;
}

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

void checkSolution(const Views& used, const Calibration& calibration, const Problem& problem,
				   const Diagnosis& diagnosis)
{
	const auto failWith = [&](const std::string& what) {
		throw CalibrationFailure(what + "; " + likelyCauses(problem, diagnosis, used.size()));
	};
	if (!problem.fisheye())
		if (std::string reason = undeterminedReason(used, problem.settings); !reason.empty())
			failWith(reason);
	if (!usableCamera(calibration))
		failWith("The calibration did not converge to a usable camera");
	if (!calibration.moved)
		failWith(fmt::format("The fisheye calibration did not converge: its focal lengths stayed at the starting value "
							 "of {:.2f} px",
							 calibration.camera.K(0, 0)));
	// fewer views leave a fisheye camera, whose focal lengths are fitted
	// together with four distortion coefficients, poorly determined: two
	// views of a board can fit focal lengths several percent off with small
	// reprojection errors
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
	KESTRAVA_LOG(Log::Warning, LogCategory::Calibration,
				 fmt::format("No view is within the reprojection error threshold of {} px; the calibration keeps all "
							 "{} views",
							 threshold, used.size()));
}

}    // namespace CalibrationDetail
}    // namespace Kestrava
