#pragma once
// Finding a calibration target in images: every board and marker kind of a
// MarkerConfiguration, one image at a time, as pairs of image points and the
// matching points on the target. Camera calibration, marker detection and
// stereo registration all detect through this.
//
// Kinds and how they are found (OpenCV 4.6):
//  - chessboard: OpenCV's classic and sector-based corner finders on the
//    view, on reduced copies of a large one and where saddles gather, then
//    sub-pixel refinement within the description's window (see
//    src/markers/ChessboardSearch.h);
//  - ChArUco board: its markers (refined against the board when asked), then
//    every inner corner next to at least `minAdjacentMarkers` found markers,
//    placed by a homography of those markers and refined to sub-pixel;
//  - ArUco boards: their markers (refined against the board when asked),
//    four corners each;
//  - ArUco marker lists: the listed markers, per dictionary;
//  - AprilTag boards and lists, of every family: the AprilTag library's
//    detector per family, then the same edge refinement as ArUco markers (on
//    the white-to-black edge of the reversed borders), four corners a tag;
//  - circle board: the circle grid, with the description's blob detector.
// STag markers are refused: no library here reads them.
//
// Image points are in pixels, x to the right and y down, with the centre of
// the first pixel at (0, 0). Object points are in target coordinates, as
// MarkerConfiguration::markerPoints lists them.

#include <kestrava/algorithms/markers/MarkerConfiguration.h>

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Kestrava {

class Image;
class SharedImageSet;

/// What was found of the target in one image, in the order of the target's
/// points (a full detection lists them as markerPoints does).
struct TargetDetection
{
	std::vector<Eigen::Vector2d> imagePoints;
	/// The same points on the target, in target coordinates.
	std::vector<Eigen::Vector3d> objectPoints;
	/// Index of each point in MarkerConfiguration::markerPoints(): the same
	/// index is the same physical point in every image and every camera.
	std::vector<int> pointIndices;
	/// Ids of the markers found, for marker kinds, in increasing order (empty
	/// for plain boards).
	std::vector<int> markerIds;

	bool empty() const { return imagePoints.empty(); }
	int size() const { return static_cast<int>(imagePoints.size()); }
};

class TargetDetector
{
public:
	/// Prepares the detection of the target in force in `configuration`.
	/// Throws std::invalid_argument for a configuration that is not valid,
	/// and PySDKDevTools::IncompatibleError for markers no library of this
	/// build reads (STag).
	explicit TargetDetector(const MarkerConfiguration& configuration);
	TargetDetector(const TargetDetector&) = delete;
	TargetDetector& operator=(const TargetDetector&) = delete;
	~TargetDetector();

	/// True for a present 2-D image of 8-bit values with 1 (grey) or 3 (RGB)
	/// channels: the images the detection reads.
	static bool canRead(const Image* image);

	/// The target as found in `image`; empty when it is not found. Throws
	/// std::invalid_argument for an image canRead refuses. Safe to call from
	/// several threads at once.
	TargetDetection detect(const Image& image) const;

	/// detect() for every image of the set (several at a time); entry i is
	/// image i. Throws std::invalid_argument when an image cannot be read.
	std::vector<TargetDetection> detectAll(const SharedImageSet& images) const;

	const MarkerConfiguration& configuration() const { return m_configuration; }

private:
	struct OpenCVTarget;
	MarkerConfiguration m_configuration;
	std::unique_ptr<OpenCVTarget> m_target;
};

}    // namespace Kestrava
