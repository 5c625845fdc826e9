/*
 * Places one camera view against a detected target by taking the given pose, or solving one from
 * the detection's object and image points when none is known. It then reprojects the object points
 * at that pose to give the pose matrix, the mean reprojection error and the reprojected points.
 */
#include "ViewPlacement.h"

#include <kestrava/algorithms/markers/TargetDetector.h>

#include <opencv2/core.hpp>

#include <limits>

namespace Kestrava {

ViewPlacement placeView(const CameraModel& camera, const TargetDetection& detection, bool known, cv::Vec3d rvec,
						cv::Vec3d tvec)
{
	// Starts as the unplaced result, so a failed solve returns a NaN error and no points.
	ViewPlacement out{unknownPose(), std::numeric_limits<double>::quiet_NaN(), {}};
	const std::vector<cv::Point3f> object = toCV(detection.objectPoints);
	const std::vector<cv::Point2f> image = toCV(detection.imagePoints);
	if (!known)
	{
		try
		{
			known = camera.solvePose(object, image, rvec, tvec);
		}
		catch (const cv::Exception&)
		{
			known = false;    // points that determine no pose: the image has none
		}
	}
	if (!known)
		return out;
	const std::vector<cv::Point2f> reprojected = camera.project(object, rvec, tvec);
	out.pose = poseMatrix(rvec, tvec);
	out.error = meanDistance(image, reprojected);
	out.reprojected = toEigen(reprojected);
	return out;
}

}    // namespace Kestrava
