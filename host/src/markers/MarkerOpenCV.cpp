/*
 * Connects marker configurations to OpenCV's aruco module. It copies detector settings into OpenCV
 * parameter objects, maps AprilTag families and dictionary ids to predefined dictionaries, and
 * builds ArUco, ChArUco and AprilTag boards from a configuration's validated marker corners. It
 * also decides whether a configuration can be detected or drawn: STag lists are refused, and
 * AprilTag ids are checked against their family's code count. requireUsable joins that check with
 * the configuration's own validity test, and markerSheets calls it before drawing anything.
 */
#include <kestrava/algorithms/markers/AprilTagLibrary.h>
#include <kestrava/algorithms/markers/MarkerOpenCV.h>
#include <kestrava/core/Exceptions.h>

#include "MarkerBlobs.h"

#include <opencv2/aruco.hpp>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/features2d.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Kestrava {
namespace MarkerOpenCV {

using MC = MarkerConfiguration;

namespace {

constexpr int kLastArucoDictionary = cv::aruco::DICT_ARUCO_ORIGINAL;
constexpr int kLastDictionary = cv::aruco::DICT_APRILTAG_36h11;
constexpr float kMaxBlobThresholdSteps = 4096.0f;

std::string openCVFamilyMessage(MC::AprilTagFamily family)
{
	return fmt::format("OpenCV has no dictionary for AprilTag family {}: only Tag16h5, Tag25h9, Tag36h10 and "
					   "Tag36h11",
					   aprilTagFamilyName(family));
}

/// The target's marker corners, grouped by marker, as OpenCV boards take them.
std::vector<std::vector<cv::Point3f>> groupCorners(const std::vector<Eigen::Vector3d>& points)
{
	// Points come four per marker in order, so point i belongs to marker i / 4; for example, 8
	// points give two markers of four corners each. Coordinates are narrowed to float, the type
	// the board takes.
	std::vector<std::vector<cv::Point3f>> markers(points.size() / 4);
	for (size_t i = 0; i < points.size(); ++i)
	{
		const Eigen::Vector3d& p = points[i];
		markers[i / 4].emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()));
	}
	return markers;
}

/// The points of `configuration`, after checking that it is valid.
std::vector<Eigen::Vector3d> validPoints(const MC& configuration, const char* what)
{
	std::string reason;
	// valid() fills in the reason, which the thrown message then quotes after the label in `what`.
	if (!configuration.valid(&reason))
		throw std::invalid_argument(fmt::format("Invalid {}: {}", what, reason));
	return configuration.markerPoints();
}

// Always returns false, so a caller can return its result directly as a failed check.
bool setReason(std::string* reason, const std::string& text)
{
	if (reason)
		*reason = text;
	return false;
}

/// "id 35", "ids 35 to 62": the ids from `first` to `last`.
std::string idRange(long long first, long long last)
{
	return first == last ? fmt::format("id {}", first) : fmt::format("ids {} to {}", first, last);
}

/// True when the tags `firstId` to `firstId + count - 1` all belong to the
/// family; otherwise the reason names those that do not.
bool aprilTagReadable(MC::AprilTagFamily family, long long firstId, long long count, std::string* reason)
{
	if (!AprilTagLibrary::known(family))
		return setReason(reason, fmt::format("Unknown AprilTag family {}", static_cast<int>(family)));
	// The range is inclusive: firstId 28 and count 5 give lastId 32. With a codeCount of 30, only
	// ids 30 to 32 fall outside.
	const long long size = AprilTagLibrary::codeCount(family), lastId = firstId + count - 1;
	std::vector<std::string> outside;
	long long outsideCount = 0;
	auto addOutside = [&](long long first, long long last) {
		outside.push_back(idRange(first, last));
		outsideCount += last - first + 1;
	};
	// The negative part is clipped at -1 and the part above the family starts at `size`, so ids
	// inside the family are never listed.
	if (firstId < 0)
		addOutside(firstId, std::min(lastId, -1LL));
	if (lastId >= size)
		addOutside(std::max(firstId, size), lastId);
	if (outside.empty())
		return true;
	// outsideCount picks "is" for a single id and "are" for more than one, for example "AprilTag
	// ids 30 to 32 are outside family ...".
	return setReason(reason, fmt::format("AprilTag {} {} outside family {} ({} tags)", fmt::join(outside, " and "),
										 outsideCount == 1 ? "is" : "are", aprilTagFamilyName(family), size));
}

}    // namespace

// A field-by-field copy into a fresh OpenCV parameter object; the caller owns the returned
// pointer.
cv::Ptr<cv::aruco::DetectorParameters> arucoDetectorParameters(const MC::DetectorParameters& p)
{
	cv::Ptr<cv::aruco::DetectorParameters> out = cv::aruco::DetectorParameters::create();
	out->adaptiveThreshWinSizeMin = p.adaptiveThreshWinSizeMin;
	out->adaptiveThreshWinSizeMax = p.adaptiveThreshWinSizeMax;
	out->adaptiveThreshWinSizeStep = p.adaptiveThreshWinSizeStep;
	out->adaptiveThreshConstant = p.adaptiveThreshConstant;
	out->minMarkerPerimeterRate = p.minMarkerPerimeterRate;
	out->maxMarkerPerimeterRate = p.maxMarkerPerimeterRate;
	out->polygonalApproxAccuracyRate = p.polygonalApproxAccuracyRate;
	out->minCornerDistanceRate = p.minCornerDistanceRate;
	out->minDistanceToBorder = p.minDistanceToBorder;
	out->minMarkerDistanceRate = p.minMarkerDistanceRate;
	out->cornerRefinementMethod = p.cornerRefinementMethod;
	out->cornerRefinementWinSize = p.cornerRefinementWinSize;
	out->cornerRefinementMaxIterations = p.cornerRefinementMaxIterations;
	out->cornerRefinementMinAccuracy = p.cornerRefinementMinAccuracy;
	out->markerBorderBits = p.markerBorderBits;
	out->perspectiveRemovePixelPerCell = p.perspectiveRemovePixelPerCell;
	out->perspectiveRemoveIgnoredMarginPerCell = p.perspectiveRemoveIgnoredMarginPerCell;
	out->maxErroneousBitsInBorderRate = p.maxErroneousBitsInBorderRate;
	out->minOtsuStdDev = p.minOtsuStdDev;
	out->errorCorrectionRate = p.errorCorrectionRate;
	return out;
}

cv::Ptr<cv::SimpleBlobDetector> blobDetector(const MC::CircleBoardDetectorParameters& p)
{
	return cv::SimpleBlobDetector::create(blobDetectorSettings(p));
}

cv::SimpleBlobDetector::Params blobDetectorSettings(const MC::CircleBoardDetectorParameters& p)
{
	// The detector thresholds from min to max in steps: a step that does not
	// advance, or far too many steps, would never finish.
	const float range = p.maxThreshold - p.minThreshold;
	// For example, min 10, max 200 and step 10 give 19 steps and pass, while a step of 0.01 gives
	// 19000 steps and is rejected. The last clause catches a step too small to change minThreshold
	// in float arithmetic. When the range is not finite, the step-count test is skipped and the
	// next check rejects it.
	if (!std::isfinite(p.thresholdStep) || p.thresholdStep <= 0.0f ||
		(std::isfinite(range) && range / p.thresholdStep > kMaxBlobThresholdSteps) ||
		p.minThreshold + p.thresholdStep <= p.minThreshold)
		throw std::invalid_argument(fmt::format(
			"Blob detector threshold step {} must be positive and give at most {} steps from {} to {}",
			p.thresholdStep, kMaxBlobThresholdSteps, p.minThreshold, p.maxThreshold));
	if (!std::isfinite(range))
		throw std::invalid_argument("Blob detector thresholds must be finite");
	// A repeatability of 0 is rejected here, before any settings are copied.
	if (p.minRepeatability == 0)
		throw std::invalid_argument("Blob detector repeatability must be at least 1");

	cv::SimpleBlobDetector::Params out;
	out.thresholdStep = p.thresholdStep;
	out.minThreshold = p.minThreshold;
	out.maxThreshold = p.maxThreshold;
	out.minRepeatability = p.minRepeatability;
	out.minDistBetweenBlobs = p.minDistBetweenBlobs;
	out.filterByColor = p.filterByColor;
	out.blobColor = p.blobColor;
	out.filterByArea = p.filterByArea;
	out.minArea = p.minArea;
	out.maxArea = p.maxArea;
	out.filterByCircularity = p.filterByCircularity;
	out.minCircularity = p.minCircularity;
	out.maxCircularity = p.maxCircularity;
	out.filterByInertia = p.filterByInertia;
	out.minInertiaRatio = p.minInertiaRatio;
	out.maxInertiaRatio = p.maxInertiaRatio;
	out.filterByConvexity = p.filterByConvexity;
	out.minConvexity = p.minConvexity;
	out.maxConvexity = p.maxConvexity;
	return out;
}

// Returns -1 for a family that has no OpenCV dictionary; aprilTagDictionary turns that into an
// error that names the supported families.
int aprilTagDictionaryId(MC::AprilTagFamily family)
{
	switch (family)
	{
		case MC::AprilTagFamily::Tag16h5: return cv::aruco::DICT_APRILTAG_16h5;
		case MC::AprilTagFamily::Tag25h9: return cv::aruco::DICT_APRILTAG_25h9;
		case MC::AprilTagFamily::Tag36h10: return cv::aruco::DICT_APRILTAG_36h10;
		case MC::AprilTagFamily::Tag36h11: return cv::aruco::DICT_APRILTAG_36h11;
		default: return -1;
	}
}

cv::Ptr<cv::aruco::Dictionary> dictionary(int dictionaryId)
{
	// Predefined dictionary ids run from 0 up to the AprilTag 36h11 constant; anything else is
	// refused before OpenCV sees it.
	if (dictionaryId < 0 || dictionaryId > kLastDictionary)
		throw std::invalid_argument(fmt::format("Unknown marker dictionary {}", dictionaryId));
	return cv::aruco::getPredefinedDictionary(dictionaryId);
}

cv::Ptr<cv::aruco::Dictionary> aprilTagDictionary(MC::AprilTagFamily family)
{
	const int id = aprilTagDictionaryId(family);
	if (id < 0)
		throw std::invalid_argument(openCVFamilyMessage(family));
	return dictionary(id);
}

cv::Ptr<cv::aruco::Board> arucoBoard(const MC::ArucoBoardInfo& board)
{
	// A temporary configuration holding only this board lets the same validity checks and corner
	// layout as the drawing path apply.
	MC configuration;
	configuration.setArucoBoardParameters(board);
	configuration.setMarkerType(MC::ArucoBoard);
	const auto markers = groupCorners(validPoints(configuration, "ArUco board"));
	std::vector<int> ids;
	// A grid layout numbers markers consecutively from startingMarker; any other layout takes the
	// configured ids as given.
	if (board.layout == MC::ArucoBoardInfo::GridLayout)
		for (size_t i = 0; i < markers.size(); ++i)
			ids.push_back(board.startingMarker + static_cast<int>(i));
	else
		ids.assign(board.markerIds.begin(), board.markerIds.end());
	return cv::aruco::Board::create(markers, dictionary(board.dictionary), ids);
}

cv::Ptr<cv::aruco::CharucoBoard> charucoBoard(const MC::CharucoBoardInfo& board)
{
	MC configuration;
	configuration.setCharucoBoardParameters(board);
	configuration.setMarkerType(MC::CharucoBoard);
	// Called only to validate: the ChArUco layout itself comes from OpenCV's CharucoBoard::create.
	validPoints(configuration, "ChArUco board");
	cv::Ptr<cv::aruco::CharucoBoard> out =
		cv::aruco::CharucoBoard::create(board.gridSize.x(), board.gridSize.y(), static_cast<float>(board.cellSize),
										static_cast<float>(board.markerSize), dictionary(board.dictionary));
	// OpenCV numbers ChArUco markers from 0, so each id is shifted by startingMarker.
	for (int& id : out->ids)
		id += board.startingMarker;
	return out;
}

cv::Ptr<cv::aruco::Board> aprilTagBoard(const MC::AprilTagBoardInfo& board)
{
	MC configuration;
	configuration.setAprilTagBoardParameters(board);
	configuration.setMarkerType(MC::AprilTagBoard);
	const auto markers = groupCorners(validPoints(configuration, "AprilTag board"));
	std::string reason;
	// The board uses ids 0 to n-1, so the check covers the family's first n codes. A shortfall
	// throws IncompatibleError rather than invalid_argument.
	if (!aprilTagReadable(board.family, 0, static_cast<long long>(markers.size()), &reason))
		throw PySDKDevTools::IncompatibleError(reason.c_str());
	std::vector<int> ids(markers.size());
	for (size_t i = 0; i < ids.size(); ++i)
		ids[i] = static_cast<int>(i);
	return cv::aruco::Board::create(markers, aprilTagDictionary(board.family), ids);
}

bool canDetectOrDraw(const MC& configuration, std::string* reason)
{
	switch (configuration.markerType())
	{
		case MC::STagList:
			return setReason(reason, "STag markers cannot be detected or drawn in this build: no available library "
									 "reads them");
		case MC::AprilTagList:
			// Each tag is checked on its own as a one-id range; the first tag that fails leaves
			// its reason and stops the loop.
			for (const MC::AprilTagInfo& tag : configuration.AprilTags())
				if (!aprilTagReadable(tag.family, tag.id, 1, reason))
					return false;
			return true;
		case MC::AprilTagBoard:
		{
			const MC::AprilTagBoardInfo& board = configuration.aprilTagBoardParameters();
			// The product is taken in long long, so a large grid cannot overflow int before it is
			// compared with the code count.
			const long long count = static_cast<long long>(board.gridSize.x()) * board.gridSize.y();
			return aprilTagReadable(board.family, 0, count, reason);
		}
		// All other marker types pass this check; their problems surface through valid() in
		// requireUsable.
		default: return true;
	}
}

void requireUsable(const MC& configuration)
{
	std::string reason;
	// Compatibility is checked before validity, so an unsupported configuration reports the
	// library reason and not a validity error.
	if (!canDetectOrDraw(configuration, &reason))
		throw PySDKDevTools::IncompatibleError(reason.c_str());
	if (!configuration.valid(&reason))
		throw std::invalid_argument("Invalid marker configuration: " + reason);
}

}    // namespace MarkerOpenCV
}    // namespace Kestrava
