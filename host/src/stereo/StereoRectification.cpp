/*
 * Rectifies a calibrated stereo rig with OpenCV and warps images with the result. compute
 * validates the rig and solves rotations R, projections P and the disparity-to-depth matrix Q with
 * the standard or fisheye model. It can move the right principal point so that a chosen depth has
 * zero disparity, then builds the rectified rig and fetches one set of remap tables per side.
 * remap warps images with those tables. m_maps is cleared when compute starts and set only when it
 * ends, so after a failed compute isComputed is false and remap refuses.
 */
#include "StereoDetail.h"

#include "imaging/UndistortionMaps.h"

#include <kestrava/algorithms/stereo/StereoRectification.h>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgproc.hpp>

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Kestrava {

struct StereoRectification::Maps
{
	// The calibrated image size; remap rejects images of any other size.
	cv::Size size;
	std::shared_ptr<const UndistortionMaps::Maps> side[2];
};

namespace {
cv::Mat toMat(const Eigen::MatrixXd& m)
{
	cv::Mat out;
	cv::eigen2cv(m, out);
	return out;
}

template <typename M>
M fromMat(const cv::Mat& m)
{
	M out;
	cv::cv2eigen(m, out);
	return out;
}

// Any mode other than Nearest or Cubic falls back to linear.
int cvInterpolation(InterpolationMode mode)
{
	switch (mode)
	{
	case InterpolationMode::Nearest: return cv::INTER_NEAREST;
	case InterpolationMode::Cubic: return cv::INTER_CUBIC;
	default: return cv::INTER_LINEAR;
	}
}

Eigen::Matrix4d rotationAsTransform(const Eigen::Matrix3d& R)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = R;
	return m;
}

struct Solved
{
	cv::Mat R1, R2, P1, P2, Q;
};

Solved solveStandard(const StereoCalibration::Rig& rig, const cv::Size& size, const cv::Mat& R, const cv::Mat& t,
					 double alpha)
{
	Solved s;
	// CALIB_ZERO_DISPARITY gives both views the same principal point, so points at infinity have
	// zero disparity. A negative alpha asks OpenCV for its default scaling.
	cv::stereoRectify(toMat(rig.left.K), toMat(rig.left.distortion), toMat(rig.right.K), toMat(rig.right.distortion),
					  size, R, t, s.R1, s.R2, s.P1, s.P2, s.Q, cv::CALIB_ZERO_DISPARITY, alpha);
	return s;
}

Solved solveFisheye(const StereoCalibration::Rig& rig, const cv::Size& size, const cv::Mat& R, const cv::Mat& t,
					double alpha)
{
	Solved s;
	// The fisheye balance is clamped to [0, 1]: -1 becomes 0, 2.5 becomes 1, and 0.4 stays 0.4.
	// The fisheye model takes four distortion coefficients, so the distortion vector needs at
	// least four.
	const double balance = alpha < 0 ? 0.0 : std::min(alpha, 1.0);
	cv::fisheye::stereoRectify(toMat(rig.left.K), toMat(rig.left.distortion.head<4>()), toMat(rig.right.K),
							   toMat(rig.right.distortion.head<4>()), size, R, t, s.R1, s.R2, s.P1, s.P2, s.Q,
							   cv::CALIB_ZERO_DISPARITY, size, balance);
	return s;
}

/// `value` rounded up to four significant digits, so that a depth shown
/// in a message is at least the one it stands for.
double roundedUp(double value)
{
	// Requires value > 0. Worked example: 0.188087 has log10 -0.73, which floors to -1, giving a
	// unit of 1e-4; ceil(1880.87) = 1881, so the result is 0.1881.
	const double unit = std::pow(10.0, std::floor(std::log10(value)) - 3);
	return std::ceil(value / unit) * unit;
}

/// A zero-disparity depth g moves the right principal point by f * b / g
/// (f * b: focal length times rectified baseline), the way `direction` has.
/// Refuses a depth that moves it out of the image: the right view would
/// then show nothing of its camera's image.
void refuseShiftOutOfImage(double depth, double focalTimesBaseline, double direction, double centre, int length,
						   const char* axis)
{
	const double last = length - 1;
	// copysign places the shift on the side that `direction` points to.
	const double moved = centre + std::copysign(focalTimesBaseline / depth, direction);
	if (moved >= 0 && moved <= last)
		return;
	// room is the distance in pixels from the principal point to the edge it moves towards.
	// Example: f·b = 60, centre 320, length 640, moving right gives room 319. A depth of 0.1 moves
	// the point to 920, so it is refused, and the suggested depth is roundedUp(60/319) = 0.1881.
	const double room = direction > 0 ? last - centre : centre;
	const std::string nearest =
		room > 0 ? fmt::format("the nearest depth that keeps it inside is {:g}", roundedUp(focalTimesBaseline / room))
				 : std::string("only 0 (infinity) keeps it inside");
	throw std::invalid_argument(fmt::format("the zero-disparity depth {:g} moves the right principal point to {} = "
											"{:.1f}, outside the image ({} from 0 to {}); {}",
											depth, axis, moved, axis, length - 1, nearest));
}
}    // namespace

StereoRectification::StereoRectification() = default;
StereoRectification::~StereoRectification() = default;

bool StereoRectification::isComputed() const
{
	return m_maps != nullptr;
}

void StereoRectification::compute(const StereoCalibration::Rig& rig, double alpha, double zeroDisparityDepth)
{
	m_maps.reset();
	if (!std::isfinite(alpha))
		throw std::invalid_argument("The rectification alpha must be a finite number");
	if (!std::isfinite(zeroDisparityDepth) || zeroDisparityDepth < 0)
		throw std::invalid_argument("The zero-disparity depth must be 0 (infinity) or a positive number");
	// minCoeff <= 0 rejects an empty image size.
	if (rig.left.imageSize != rig.right.imageSize || rig.left.imageSize.minCoeff() <= 0)
		throw std::invalid_argument("Both cameras of a rectified rig must have the same image size");
	if (rig.left.fisheye != rig.right.fisheye)
		throw std::invalid_argument("A fisheye and a standard camera cannot be rectified together");
	const bool fisheye = rig.left.fisheye;
	const Eigen::Vector3d baseline = rig.leftToRight.topRightCorner<3, 1>();
	// !(norm > 0) also catches a NaN norm.
	if (!rig.leftToRight.allFinite() || !(baseline.norm() > 0))
		throw std::invalid_argument("The stereo rig has no baseline");

	const cv::Size size(rig.left.imageSize.x(), rig.left.imageSize.y());
	const cv::Mat R = toMat(rig.leftToRight.topLeftCorner<3, 3>());
	const cv::Mat t = toMat(baseline);
	const Solved s = fisheye ? solveFisheye(rig, size, R, t, alpha) : solveStandard(rig, size, R, t, alpha);

	for (int side : {Left, Right})
	{
		m_R[side] = fromMat<Eigen::Matrix3d>(side == Left ? s.R1 : s.R2);
		m_P[side] = fromMat<Eigen::Matrix<double, 3, 4>>(side == Left ? s.P1 : s.P2);
	}
	m_Q = fromMat<Eigen::Matrix4d>(s.Q);

	// the axis along which the views are shifted: x, or y for a vertical rig
	const int axis = std::abs(m_P[Right](1, 3)) > std::abs(m_P[Right](0, 3)) ? 1 : 0;
	const double f = m_P[Right](axis, axis);
	const double shift = m_P[Right](axis, 3) / f;    // rectified baseline
	if (!m_R[Left].allFinite() || !m_R[Right].allFinite() || !m_P[Left].allFinite() || !m_P[Right].allFinite() ||
		!(f > 0) || !(std::abs(shift) > 0))
		throw std::invalid_argument("The stereo rig cannot be rectified");
	if (zeroDisparityDepth > 0)
	{
		// For the negative shift that reconstruction requires, -shift is positive, so the right
		// principal point moves towards larger coordinates. That matches the += effect of the
		// subtraction below.
		refuseShiftOutOfImage(zeroDisparityDepth, f * std::abs(shift), -shift, m_P[Right](axis, 2),
							  axis == 0 ? size.width : size.height, axis == 0 ? "x" : "y");
		// d = f * (-shift) / Z + c_left - c_right vanishes at Z = depth
		m_P[Right](axis, 2) -= f * shift / zeroDisparityDepth;
		// Q33 is refitted to the new principal point offset. Example: f = 600, shift = -0.1, depth
		// 2 moves right cx by 30, so Q33 = (-30)/(-0.1) = 300.
		m_Q(3, 3) = (m_P[Left](axis, 2) - m_P[Right](axis, 2)) / shift;
	}

	// Starts as a copy so that fields not overwritten below keep the input rig's values.
	m_rectified = rig;
	for (int side : {Left, Right})
	{
		StereoCalibration::Camera& camera = side == Left ? m_rectified.left : m_rectified.right;
		camera.K = m_P[side].leftCols<3>();
		camera.distortion.setZero();
		camera.fisheye = false;    // rectified images are distortion-free
	}
	// The original registration is composed with the inverse of the left rectifying rotation,
	// which is its transpose.
	m_rectified.left.registration = rig.left.registration * rotationAsTransform(m_R[Left].transpose());
	m_rectified.leftToRight = Eigen::Matrix4d::Identity();
	m_rectified.leftToRight(axis, 3) = shift;
	// The right camera is placed from the left one and the pure translation along the axis.
	m_rectified.right.registration = m_rectified.left.registration * m_rectified.leftToRight.inverse();

	// the maps of a rig met before are reused (see UndistortionMaps.h)
	auto maps = std::make_unique<Maps>();
	maps->size = size;
	for (int side : {Left, Right})
	{
		const StereoCalibration::Camera& camera = side == Left ? rig.left : rig.right;
		maps->side[side] = UndistortionMaps::get(camera.K, camera.distortion, fisheye, m_R[side], m_P[side], size);
	}
	m_maps = std::move(maps);
}

std::shared_ptr<SharedImage> StereoRectification::remap(const SharedImage& image, Side side, InterpolationMode mode) const
{
	// Precondition: compute has succeeded since the last time it was called.
	if (!m_maps)
		throw std::invalid_argument("The rectification has not been computed");
	if (!StereoDetail::isHandled(&image))
		throw std::invalid_argument("Images to rectify must be 2D with 1 to 4 channels of 8-bit, 16-bit, float or "
									"double pixels");
	const Image& input = *image.img();
	if (input.width() != m_maps->size.width || input.height() != m_maps->size.height)
		throw std::invalid_argument("The image size differs from the calibrated image size");

	// The output has the input's type and size. Masks pass Nearest here.
	auto output = StereoDetail::newImageLike(input, input.width(), input.height());
	cv::Mat target = ImageOpenCV::view(*output);
	m_maps->side[side]->remap(ImageOpenCV::view(input), target, cvInterpolation(mode));
	return std::make_shared<SharedImage>(std::move(output));
}

}    // namespace Kestrava
