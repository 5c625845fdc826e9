#pragma once
// Host-internal: what one camera calibration works with (the views of the
// target, the settings, the camera it starts from) and what it gives; shared
// by the calibration algorithm, its fisheye path and the diagnosis of its
// failures.

#include "camera/CameraModel.h"

#include <kestrava/algorithms/calibration/CameraCalibrationSettings.h>

#include <Eigen/Core>

#include <opencv2/core.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Kestrava {
namespace CalibrationDetail {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A failure of the computation itself (as opposed to unusable input).
struct CalibrationFailure : std::runtime_error
{
	using std::runtime_error::runtime_error;
};

/// A calibrated camera, the pose of each view it rests on and the standard
/// deviations of its parameters (NaN where unknown).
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

}    // namespace CalibrationDetail
}    // namespace Kestrava
