#pragma once
// Rectification of a calibrated stereo rig: both views are rotated (and the
// lens distortion removed) so that corresponding points lie on the same
// image row, as if the two cameras differed only by a horizontal shift
// (a vertical one for rigs placed one above the other).
//
// The rig is read as StereoCalibration.h defines it. The rectified rig has
// K = P_i(0:3, 0:3) and zero distortion on both sides, the left camera
// turned by R1 (registration reg_left * R1^T) and
// leftToRight = [I | (t, 0, 0)] (or [I | (0, t, 0)] for a vertical rig),
// t = P2(0, 3) / P2(0, 0).

#include <kestrava/algorithms/camera/StereoCalibration.h>
#include <kestrava/data/InterpolationMode.h>

#include <Eigen/Core>

#include <memory>

namespace Kestrava {

class SharedImage;

class StereoRectification
{
public:
	enum Side : int
	{
		Left = 0,
		Right = 1
	};
	StereoRectification();
	~StereoRectification();
	StereoRectification(const StereoRectification&) = delete;
	StereoRectification& operator=(const StereoRectification&) = delete;

	/// Computes the rectifying rotations, projections and pixel maps of `rig`
	/// for images of the rig's image size (which both cameras must share),
	/// with the standard or, when both cameras are fisheye cameras, the
	/// fisheye lens model.
	///  - alpha: 0 keeps only valid pixels, 1 keeps every input pixel, values
	///    between give a compromise; -1 lets OpenCV choose. The fisheye model
	///    takes it as its balance, clamped to [0, 1] (-1 gives 0).
	///  - zeroDisparityDepth: the depth (in the units of the rig's translation)
	///    at which corresponding points get zero disparity; 0 means infinity.
	///    For a depth g > 0 the right principal point moves by
	///    beta = |t * f| / g and Q is changed to match.
	/// The pixel maps of the last few rigs are kept in the process: computing
	/// a rig (with the same options and image size) again reuses them.
	/// Throws std::invalid_argument for a non-finite alpha, a negative or
	/// non-finite depth, a depth that moves the right principal point out of
	/// the image (the message names the nearest depth that does not), cameras of different image sizes or lens models, a rig without
	/// baseline or one that gives no finite rectification (and OpenCV's
	/// exceptions for what it refuses); the object is then not computed.
	void compute(const StereoCalibration::Rig& rig, double alpha, double zeroDisparityDepth);
	bool isComputed() const;

	/// The rectified rig (see above); valid once computed.
	const StereoCalibration::Rig& rectifiedRig() const { return m_rectified; }
	/// Rotation from the original to the rectified camera of a side.
	const Eigen::Matrix3d& rotation(Side side) const { return m_R[side]; }
	/// Projection matrix of a side in the rectified left camera's coordinates.
	const Eigen::Matrix<double, 3, 4>& projection(Side side) const { return m_P[side]; }
	/// Disparity-to-depth matrix: [X Y Z W]^T = Q [x y d 1]^T, with d = x_left - x_right.
	const Eigen::Matrix4d& disparityToDepth() const { return m_Q; }

	/// The rectified image of one side: same pixel type, channels, spacing and
	/// size. Pixels that map outside the input are zero. Throws
	/// std::invalid_argument when not computed or for an image of another
	/// size or of a type the stereo algorithms do not handle.
	std::shared_ptr<SharedImage> remap(const SharedImage& image, Side side,
									   InterpolationMode mode = InterpolationMode::Linear) const;

private:
	struct Maps;
	std::unique_ptr<Maps> m_maps;
	StereoCalibration::Rig m_rectified;
	Eigen::Matrix3d m_R[2];
	Eigen::Matrix<double, 3, 4> m_P[2];
	Eigen::Matrix4d m_Q = Eigen::Matrix4d::Zero();
};

}    // namespace Kestrava
