#pragma once
// The marker descriptions in OpenCV's terms, for the host algorithms that
// detect, draw or calibrate with markers. Only declarations of OpenCV types
// appear here; the callers include OpenCV in their own sources.
//
// Failures are exceptions: std::invalid_argument for a description OpenCV
// cannot be given, PySDKDevTools::IncompatibleError for markers no library
// of this build reads (STag markers). AprilTags of every family are read and
// drawn: the families OpenCV lacks through AprilTagLibrary.h.

#include <kestrava/algorithms/markers/MarkerConfiguration.h>

#include <string>

namespace cv {
template <typename T>
struct Ptr;
class SimpleBlobDetector;
namespace aruco {
struct DetectorParameters;
class Dictionary;
class Board;
class CharucoBoard;
}    // namespace aruco
}    // namespace cv

namespace Kestrava {
namespace MarkerOpenCV {

/// OpenCV's ArUco detector parameters holding `parameters`; the fields this
/// host does not describe keep OpenCV's defaults.
cv::Ptr<cv::aruco::DetectorParameters> arucoDetectorParameters(
	const MarkerConfiguration::DetectorParameters& parameters);

/// A blob detector with `parameters`. Throws std::invalid_argument for
/// threshold steps the detector could not finish with (not positive, not
/// finite, or more than 4096 steps) and for a repeatability of 0.
cv::Ptr<cv::SimpleBlobDetector> blobDetector(const MarkerConfiguration::CircleBoardDetectorParameters& parameters);

/// OpenCV's predefined dictionary number for an AprilTag family, or -1 when
/// OpenCV has no dictionary for it.
int aprilTagDictionaryId(MarkerConfiguration::AprilTagFamily family);

/// A predefined dictionary: 0 to 16 the ArUco dictionaries, 17 to 20 the
/// AprilTag ones. Throws std::invalid_argument for other numbers.
cv::Ptr<cv::aruco::Dictionary> dictionary(int dictionaryId);

/// The dictionary of an AprilTag family. Throws std::invalid_argument when
/// OpenCV has none for it (the AprilTag library reads those).
cv::Ptr<cv::aruco::Dictionary> aprilTagDictionary(MarkerConfiguration::AprilTagFamily family);

/// The boards, with the geometry and ids of MarkerConfiguration::markerPoints.
/// Throw std::invalid_argument when the description is not valid, and
/// aprilTagBoard for a family OpenCV lacks.
cv::Ptr<cv::aruco::Board> arucoBoard(const MarkerConfiguration::ArucoBoardInfo& board);
cv::Ptr<cv::aruco::CharucoBoard> charucoBoard(const MarkerConfiguration::CharucoBoardInfo& board);
cv::Ptr<cv::aruco::Board> aprilTagBoard(const MarkerConfiguration::AprilTagBoardInfo& board);

/// True when this build can detect and draw the markers of the target in
/// force. Otherwise `reason` (if given) holds a message for the user.
bool canDetectOrDraw(const MarkerConfiguration& configuration, std::string* reason);

/// Throws IncompatibleError when this build cannot detect or draw the target
/// in force (asked first: it holds whatever the description says), then
/// std::invalid_argument when the description is not valid.
void requireUsable(const MarkerConfiguration& configuration);

}    // namespace MarkerOpenCV
}    // namespace Kestrava
