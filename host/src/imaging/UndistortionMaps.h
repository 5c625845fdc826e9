#pragma once
// The pixel maps that undistort (and, for stereo rectification, rotate) the
// images of a camera, as cv::remap takes them. Making them costs about as much
// as remapping a few images, and a stream of images from one camera (or
// rig) needs the same maps every time: the last few are kept and handed out
// again. Host sources only.

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Kestrava {
namespace UndistortionMaps {

/// A matrix on memory kept for maps: blocks given back by maps let go (an
/// older camera's) are handed to new maps, and large ones are backed by huge
/// pages, so new maps do not fault their pixels in 4 KiB at a time. Maps
/// outlive the call that makes them: on the scratch of calls (Scratch.h)
/// they would keep blocks that the next call's scratch was given back in.
/// Throws std::bad_alloc for a size whose bytes no block can hold.
class MapMatrix
{
public:
	MapMatrix(cv::Size size, int type);
	~MapMatrix();
	MapMatrix(const MapMatrix&) = delete;
	MapMatrix& operator=(const MapMatrix&) = delete;

	cv::Mat matrix;    // over the block

private:
	void* m_block;
};

/// The longest side, in pixels, of images that can be remapped: OpenCV's
/// remap refuses images of SHRT_MAX pixels or more across or down.
constexpr int kLongestSide = SHRT_MAX - 1;

/// What the maps are made from (see get).
struct Request
{
	Eigen::Matrix3d K;
	Eigen::Matrix<double, 5, 1> distortion;
	bool fisheye;
	Eigen::Matrix3d R;
	Eigen::Matrix<double, 3, 4> P;
	cv::Size size;
};

/// Pixel (u, v) of the corrected image shows position (x, y) of the camera's
/// image, (x, y) given by cv::initUndistortRectifyMap's float maps. The
/// first remap reads the float maps, as cv::remap does for a single image.
/// From the second on, they are kept in the fixed-point form cv::remap turns
/// float maps into for every interpolation but nearest-neighbour (whole
/// pixels and the position within the pixel in 1/32 steps): 6 bytes a pixel
/// instead of 8, the same pixels out, and no conversion per remap; the float
/// maps are then let go. Until then they are held for the newest cameras
/// alone: an older camera's are given back when a new camera's maps are
/// made, and made again should its second image come. Nearest-neighbour
/// rounds the float positions, which that form cannot reproduce bit for bit;
/// its maps (whole pixels, 4 bytes a pixel) are made at the first such remap
/// and kept too. What a remap gives never changes once the maps are handed
/// out; safe to use from several threads.
class Maps
{
public:
	explicit Maps(const Request& request);
	~Maps();

	cv::Size size() const { return m_request.size; }
	/// Writes the corrected `source` (of size()) into `target`, which must
	/// already have size() and the type of `source`; pixels from outside the
	/// camera's image are 0. `interpolation` is a cv::InterpolationFlags value.
	/// Rows are shared among OpenCV's threads.
	void remap(const cv::Mat& source, cv::Mat& target, int interpolation) const;
	/// The bytes the maps hold now.
	size_t bytes() const;
	/// Whether the float maps are held for a second remap (see letGoOfFloatMaps).
	bool holdsFloatMaps() const;
	/// Gives the float maps' memory back (for the maps of another camera); a
	/// later remap that needs them makes them again, with the same values.
	void letGoOfFloatMaps() const;

private:
	struct FloatMaps;
	const cv::Mat& nearest() const;
	std::shared_ptr<const FloatMaps> floatMaps() const;
	void makeFixed() const;

	Request m_request;
	mutable std::mutex m_floatMutex;
	mutable std::shared_ptr<const FloatMaps> m_float;    // until the fixed-point maps are made
	mutable std::atomic<bool> m_used{false};
	mutable std::once_flag m_fixedMade;
	mutable std::unique_ptr<MapMatrix> m_xy, m_fraction;
	mutable std::atomic<bool> m_hasFixed{false};
	mutable std::once_flag m_nearestMade;
	mutable std::unique_ptr<MapMatrix> m_nearest;
	mutable std::atomic<bool> m_hasNearest{false};
};

/// The maps of cv::initUndistortRectifyMap (or its fisheye twin, which reads
/// the first four distortion coefficients) for a camera with intrinsics `K`
/// and `distortion`, corrected view rotated by `R` and projected by `P`,
/// images of `size`. The same arguments, bit for bit, give the maps made for
/// an earlier request (the last few are kept, within a bounded amount of
/// memory); any other argument gives new maps. Throws std::invalid_argument,
/// naming the size, for images with a side beyond kLongestSide (or not
/// positive), before any map is made. Safe to call from several threads.
std::shared_ptr<const Maps> get(const Eigen::Matrix3d& K, const Eigen::Matrix<double, 5, 1>& distortion, bool fisheye,
								const Eigen::Matrix3d& R, const Eigen::Matrix<double, 3, 4>& P, const cv::Size& size);

/// How many maps are kept now (for tests).
int keptCount();

}    // namespace UndistortionMaps
}    // namespace Kestrava
