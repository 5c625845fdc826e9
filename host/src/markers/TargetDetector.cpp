#include <kestrava/algorithms/markers/TargetDetector.h>
#include <kestrava/algorithms/imaging/ImageOpenCV.h>
#include <kestrava/algorithms/markers/AprilTagLibrary.h>
#include <kestrava/algorithms/markers/MarkerOpenCV.h>
#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/data/SharedImageSet.h>

#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Log.h>
#include "ChessboardSearch.h"
#include "MarkerBlobs.h"
#include "MarkerCorners.h"

#include <opencv2/aruco.hpp>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace Kestrava {

using MC = MarkerConfiguration;

namespace {

/// A view with more blobs than this many per circle of the board (and at
/// least kMinBlobLimit) is taken to show no board.
constexpr size_t kMaxBlobsPerCircle = 4;
constexpr size_t kMinBlobLimit = 200;

/// The AprilTag library's reading of one family, with its corners refined
/// on the tags' edges as OpenCV's markers are. It reads AprilTags better than
/// OpenCV's dictionaries of the four families both know: after the same
/// refinement, on rendered boards under blur, noise, JPEG and uneven light,
/// its corners lie 0.03 px from the truth on average and at most 0.19 px,
/// OpenCV's 0.03 to 0.04 px and up to 0.44 px.
struct LibraryFamily
{
	MC::AprilTagFamily family;
	std::shared_ptr<const AprilTagLibrary::Detector> detector;
	int squareCells = 0;
	bool reversedBorder = false;
	AprilTagLibrary::ReadingRules rules;

	explicit LibraryFamily(MC::AprilTagFamily family)
		: family(family)
		, detector(std::make_shared<const AprilTagLibrary::Detector>(family))
		, squareCells(AprilTagLibrary::squareCells(family))
		, reversedBorder(AprilTagLibrary::reversedBorder(family))
		, rules(AprilTagLibrary::readingRules(family))
	{
	}

	void detect(const cv::Mat& grey, std::vector<std::vector<cv::Point2f>>& corners, std::vector<int>& ids) const;

private:
	bool trusted(const cv::Mat& grey, const AprilTagLibrary::Found& found,
				 const std::vector<cv::Point2f>& refined) const;
};

/// Markers of one dictionary (or AprilTag family) and where their corners
/// sit among the target's points.
struct MarkerGroup
{
	cv::Ptr<cv::aruco::Dictionary> dictionary;
	cv::Ptr<cv::aruco::DetectorParameters> parameters;
	std::shared_ptr<const LibraryFamily> library;
	/// Cells across a marker, border included; 0 when OpenCV refines corners.
	int edgeRefinementCells = 0;
	std::map<int, int> firstPointOfId;
};

/// OpenCV's detector parameters for `description`, and the cells across a
/// marker of `dictionary` when its corners are refined here instead of by
/// OpenCV's corner window (the sub-pixel method, see MarkerCorners.h).
std::pair<cv::Ptr<cv::aruco::DetectorParameters>, int> detectionParameters(
	const MC::DetectorParameters& description, const cv::aruco::Dictionary& dictionary)
{
	cv::Ptr<cv::aruco::DetectorParameters> parameters = MarkerOpenCV::arucoDetectorParameters(description);
	if (description.cornerRefinementMethod != MC::DetectorParameters::SUBPIXEL)
		return {parameters, 0};
	parameters->cornerRefinementMethod = cv::aruco::CORNER_REFINE_NONE;
	return {parameters, dictionary.markerSize + 2 * std::max(1, description.markerBorderBits)};
}

void refineAll(const cv::Mat& grey, std::vector<std::vector<cv::Point2f>>& corners, int cellsPerSide,
			   bool darkInside = true)
{
	if (cellsPerSide > 0)
		for (std::vector<cv::Point2f>& marker : corners)
			refineMarkerCorners(grey, marker, cellsPerSide, darkInside);
}

bool LibraryFamily::trusted(const cv::Mat& grey, const AprilTagLibrary::Found& found,
							const std::vector<cv::Point2f>& refined) const
{
	// the library's edge refinement sometimes leaves a crossed or collapsed
	// quad, which no tag seen by a camera gives
	if (!plausibleSquare(refined, squareCells))
		return false;
	if (found.correctedBits == 0 && !rules.confirmEveryReading)
		return true;
	return cellsAgree(grey, refined, AprilTagLibrary::cells(family, found.id), squareCells);
}

void LibraryFamily::detect(const cv::Mat& grey, std::vector<std::vector<cv::Point2f>>& corners,
						   std::vector<int>& ids) const
{
	// Each reading is refined and, where its family's rules ask for it,
	// confirmed on its cells. Of an id read more than once, all but one
	// reading are misreadings: the surest (fewest corrected bits, then the
	// largest decision margin) is kept, and none when two are equally sure.
	std::vector<AprilTagLibrary::Found> all;
	std::vector<std::vector<cv::Point2f>> refined;
	for (const AprilTagLibrary::Found& found : detector->detect(grey.data, grey.cols, grey.rows, grey.step))
	{
		std::vector<cv::Point2f> square;
		for (const auto& c : found.corners)
			square.emplace_back(c[0], c[1]);
		refineMarkerCorners(grey, square, squareCells, !reversedBorder);
		if (!trusted(grey, found, square))
			continue;
		all.push_back(found);
		refined.push_back(std::move(square));
	}
	auto surer = [](const AprilTagLibrary::Found& a, const AprilTagLibrary::Found& b) {
		return a.correctedBits != b.correctedBits ? a.correctedBits < b.correctedBits
												  : a.decisionMargin > b.decisionMargin;
	};
	std::map<int, size_t> best;
	std::map<int, bool> tied;
	for (size_t i = 0; i < all.size(); ++i)
	{
		const auto entry = best.find(all[i].id);
		if (entry == best.end())
			best[all[i].id] = i;
		else if (surer(all[i], all[entry->second]))
		{
			tied[all[i].id] = false;
			entry->second = i;
		}
		else if (!surer(all[entry->second], all[i]))
			tied[all[i].id] = true;
	}
	for (const auto& [id, i] : best)
	{
		if (tied[id])
			continue;
		ids.push_back(id);
		corners.push_back(refined[i]);
	}
}

Eigen::Vector2d toEigen(const cv::Point2f& p)
{
	return Eigen::Vector2d(p.x, p.y);
}

/// Single markers grouped by their reader (`groupKey`, with `startGroup`
/// preparing a group for the marker that opens it); each marker's corners
/// follow those of the markers before it among the target's points.
template <typename Marker, typename GroupKey, typename StartGroup>
std::vector<MarkerGroup> groupByReader(const std::vector<Marker>& markers, GroupKey groupKey, StartGroup startGroup)
{
	std::map<int, MarkerGroup> groups;
	int point = 0;
	for (const Marker& m : markers)
	{
		const int key = groupKey(m);
		const bool opened = groups.count(key) == 0;
		MarkerGroup& group = groups[key];
		if (opened)
			startGroup(m, group);
		group.firstPointOfId[m.id] = point;
		point += 4;
	}
	std::vector<MarkerGroup> out;
	for (auto& entry : groups)
		out.push_back(std::move(entry.second));
	return out;
}

/// A group read by OpenCV's predefined dictionary `dictionaryId`.
void startDictionaryGroup(MarkerGroup& group, int dictionaryId, const MC::DetectorParameters& description)
{
	group.dictionary = MarkerOpenCV::dictionary(dictionaryId);
	std::tie(group.parameters, group.edgeRefinementCells) = detectionParameters(description, *group.dictionary);
}

/// The detection with its points in the order of the target's points, and
/// its marker ids in increasing order.
TargetDetection inTargetOrder(const TargetDetection& found)
{
	std::vector<size_t> order(found.pointIndices.size());
	for (size_t i = 0; i < order.size(); ++i)
		order[i] = i;
	std::stable_sort(order.begin(), order.end(),
					 [&](size_t a, size_t b) { return found.pointIndices[a] < found.pointIndices[b]; });
	TargetDetection out;
	for (size_t i : order)
	{
		out.imagePoints.push_back(found.imagePoints[i]);
		out.objectPoints.push_back(found.objectPoints[i]);
		out.pointIndices.push_back(found.pointIndices[i]);
	}
	out.markerIds = found.markerIds;
	std::sort(out.markerIds.begin(), out.markerIds.end());
	return out;
}

cv::TermCriteria refinementCriteria(const MC::DetectorParameters& p)
{
	// the description's accuracy is a tolerance: never stop coarser than 0.01 px
	const double accuracy = p.cornerRefinementMinAccuracy > 0 ? std::min(p.cornerRefinementMinAccuracy, 0.01) : 0.01;
	return cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
							std::max(p.cornerRefinementMaxIterations, 30), accuracy);
}

}    // namespace

struct TargetDetector::OpenCVTarget
{
	std::vector<Eigen::Vector3d> points;
	// chessboard
	std::optional<ChessboardSearch> chessboardSearch;
	// circle board
	cv::Size pattern;
	cv::SimpleBlobDetector::Params blobSettings;
	bool symmetricCircles = true;
	// boards of markers
	cv::Ptr<cv::aruco::Board> board;
	cv::Ptr<cv::aruco::CharucoBoard> charuco;
	cv::Ptr<cv::aruco::DetectorParameters> parameters;
	int edgeRefinementCells = 0;
	MC::DetectorParameters description;
	bool refineBoard = true;
	int minAdjacentMarkers = 1;
	std::map<int, int> boardMarkerOfId;
	// AprilTag boards
	std::shared_ptr<const LibraryFamily> library;
	// lists of single markers
	std::vector<MarkerGroup> groups;

	TargetDetection detect(const cv::Mat& grey, MC::MarkerType type) const;

private:
	TargetDetection chessboard(const cv::Mat& grey) const;
	TargetDetection chessboardPoints(const std::vector<cv::Point2f>& corners) const;
	TargetDetection circleBoard(const cv::Mat& grey) const;
	TargetDetection markerBoard(const cv::Mat& grey) const;
	TargetDetection charucoBoard(const cv::Mat& grey) const;
	TargetDetection markerList(const cv::Mat& grey) const;
	void boardMarkers(const cv::Mat& grey, const cv::Ptr<cv::aruco::Board>& target,
					  std::vector<std::vector<cv::Point2f>>& corners, std::vector<int>& ids) const;
	void addPoint(TargetDetection& out, const Eigen::Vector2d& imagePoint, int index) const
	{
		out.imagePoints.push_back(imagePoint);
		out.objectPoints.push_back(points[static_cast<size_t>(index)]);
		out.pointIndices.push_back(index);
	}
};

TargetDetector::TargetDetector(const MarkerConfiguration& configuration)
	: m_configuration(configuration)
	, m_target(std::make_unique<OpenCVTarget>())
{
	MarkerOpenCV::requireUsable(m_configuration);

	OpenCVTarget& t = *m_target;
	t.points = m_configuration.markerPoints();
	switch (m_configuration.markerType())
	{
		case MC::Chessboard:
		{
			const MC::ChessboardInfo& b = m_configuration.chessboardParameters();
			t.chessboardSearch.emplace(cv::Size(b.gridSize.x(), b.gridSize.y()), std::max(1, b.cornerRefinementWinSize));
			break;
		}
		case MC::CircleBoard:
		{
			const MC::CircleBoardInfo& b = m_configuration.circleBoardParameters();
			t.pattern = cv::Size(b.gridSize.x(), b.gridSize.y());
			t.blobSettings = checkedBlobSettings(b.detectorParameters);
			t.symmetricCircles = b.symmetricGrid;
			break;
		}
		case MC::CharucoBoard:
		{
			const MC::CharucoBoardInfo& b = m_configuration.charucoBoardParameters();
			t.charuco = MarkerOpenCV::charucoBoard(b);
			t.board = t.charuco;
			t.description = b.detectorParameters;
			t.refineBoard = b.refineDetectedMarkers;
			t.minAdjacentMarkers = std::max(1, b.minAdjacentMarkers);
			break;
		}
		case MC::ArucoBoard:
		{
			const MC::ArucoBoardInfo& b = m_configuration.arucoBoardParameters();
			t.board = MarkerOpenCV::arucoBoard(b);
			t.description = b.detectorParameters;
			t.refineBoard = b.refineDetectedMarkers;
			break;
		}
		case MC::AprilTagBoard:
		{
			const MC::AprilTagBoardInfo& b = m_configuration.aprilTagBoardParameters();
			t.library = std::make_shared<const LibraryFamily>(b.family);
			for (int k = 0; k < b.gridSize.x() * b.gridSize.y(); ++k)
				t.boardMarkerOfId[k] = k;
			break;
		}
		case MC::ArucoMarkerList:
			t.groups = groupByReader(
				m_configuration.ArucoMarkers(), [](const MC::ArucoMarkerInfo& m) { return m.dictionary; },
				[](const MC::ArucoMarkerInfo& m, MarkerGroup& group) {
					startDictionaryGroup(group, m.dictionary, m.detectorParameters);
				});
			break;
		case MC::AprilTagList:
			// readable families and ids were checked above
			t.groups = groupByReader(
				m_configuration.AprilTags(), [](const MC::AprilTagInfo& tag) { return static_cast<int>(tag.family); },
				[](const MC::AprilTagInfo& tag, MarkerGroup& group) {
					group.library = std::make_shared<const LibraryFamily>(tag.family);
				});
			break;
		case MC::STagList: break;    // refused above
	}
	if (t.board)
	{
		std::tie(t.parameters, t.edgeRefinementCells) = detectionParameters(t.description, *t.board->dictionary);
		for (size_t k = 0; k < t.board->ids.size(); ++k)
			t.boardMarkerOfId[t.board->ids[k]] = static_cast<int>(k);
	}
}

TargetDetector::~TargetDetector() = default;

bool TargetDetector::canRead(const Image* image)
{
	return image && image->data() && image->pixelType() == PixelType::UByte && image->slices() == 1 &&
		   image->width() > 0 && image->height() > 0 && (image->channels() == 1 || image->channels() == 3);
}

TargetDetection TargetDetector::detect(const Image& image) const
{
	if (!canRead(&image))
		throw std::invalid_argument("Marker detection reads 2-D images of 8-bit values with 1 or 3 channels");
	cv::Mat grey = ImageOpenCV::view(image);
	if (image.channels() == 3)
		cv::cvtColor(grey, grey, cv::COLOR_RGB2GRAY);
	return inTargetOrder(m_target->detect(grey, m_configuration.markerType()));
}

std::vector<TargetDetection> TargetDetector::detectAll(const SharedImageSet& images) const
{
	const int n = images.size();
	for (int i = 0; i < n; ++i)
	{
		const SharedImage* shared = images.get(i);
		if (!shared || !canRead(shared->img()))
			throw std::invalid_argument(fmt::format(
				"Image {} cannot be read: marker detection reads 2-D images of 8-bit values with 1 or 3 channels", i));
	}

	std::vector<TargetDetection> out(static_cast<size_t>(n));
	// one view per chunk: views take long and unevenly
	Parallel::forChunks(static_cast<size_t>(n), 1, [&](size_t b, size_t e) {
		for (size_t i = b; i < e; ++i)
			out[i] = detect(*images.get(static_cast<int>(i))->img());
	});
	return out;
}

TargetDetection TargetDetector::OpenCVTarget::detect(const cv::Mat& grey, MC::MarkerType type) const
{
	switch (type)
	{
		case MC::Chessboard: return chessboard(grey);
		case MC::CircleBoard: return circleBoard(grey);
		case MC::CharucoBoard: return charucoBoard(grey);
		case MC::ArucoBoard:
		case MC::AprilTagBoard: return markerBoard(grey);
		case MC::ArucoMarkerList:
		case MC::AprilTagList: return markerList(grey);
		case MC::STagList: break;
	}
	return {};
}

TargetDetection TargetDetector::OpenCVTarget::chessboard(const cv::Mat& grey) const
{
	std::vector<cv::Point2f> corners;
	return chessboardSearch->find(grey, corners) ? chessboardPoints(corners) : TargetDetection();
}

TargetDetection TargetDetector::OpenCVTarget::chessboardPoints(const std::vector<cv::Point2f>& corners) const
{
	TargetDetection out;
	if (corners.size() != points.size())
		return out;
	for (size_t i = 0; i < corners.size(); ++i)
		addPoint(out, toEigen(corners[i]), static_cast<int>(i));
	return out;
}

TargetDetection TargetDetector::OpenCVTarget::circleBoard(const cv::Mat& grey) const
{
	// The blobs are found once and given to the grid search as its candidates.
	const std::vector<cv::KeyPoint> blobs = detectBlobs(grey, blobSettings);
	TargetDetection out;
	const size_t circles = points.size();
	if (blobs.size() < circles)
		return out;    // the grid takes one blob per circle
	// The grid search's work grows far faster than the number of blobs: a
	// noisy view of a thousand blobs would take it many seconds, one of four
	// thousand minutes. A view with that many more blobs than the board has
	// circles is not searched.
	const size_t limit = std::max(kMaxBlobsPerCircle * circles, kMinBlobLimit);
	if (blobs.size() > limit)
	{
		KESTRAVA_LOG(Log::Info, LogCategory::Calibration,
					 fmt::format("A view holds {} blobs, more than the {} searched for a board of {} circles; "
								 "it is taken to show no board",
								 blobs.size(), limit, circles));
		return out;
	}
	std::vector<cv::Point2f> candidates;
	candidates.reserve(blobs.size());
	for (const cv::KeyPoint& blob : blobs)
		candidates.push_back(blob.pt);
	std::vector<cv::Point2f> centres;
	const int flags = symmetricCircles ? cv::CALIB_CB_SYMMETRIC_GRID : cv::CALIB_CB_ASYMMETRIC_GRID;
	// without a detector, the search takes its input as the candidates' centres
	const bool found = cv::findCirclesGrid(candidates, pattern, centres, flags, cv::Ptr<cv::FeatureDetector>());
	if (!found || centres.size() != circles)
		return out;
	for (size_t i = 0; i < centres.size(); ++i)
		addPoint(out, toEigen(centres[i]), static_cast<int>(i));
	return out;
}

void TargetDetector::OpenCVTarget::boardMarkers(const cv::Mat& grey, const cv::Ptr<cv::aruco::Board>& target,
												std::vector<std::vector<cv::Point2f>>& corners,
												std::vector<int>& ids) const
{
	std::vector<std::vector<cv::Point2f>> rejected;
	cv::aruco::detectMarkers(grey, target->dictionary, corners, ids, parameters, rejected);
	if (refineBoard && !ids.empty())
		cv::aruco::refineDetectedMarkers(grey, target, corners, ids, rejected, cv::noArray(), cv::noArray(), 10.f,
										 3.f, true, cv::noArray(), parameters);
	refineAll(grey, corners, edgeRefinementCells);
}

TargetDetection TargetDetector::OpenCVTarget::markerBoard(const cv::Mat& grey) const
{
	std::vector<std::vector<cv::Point2f>> corners;
	std::vector<int> ids;
	if (library)
		library->detect(grey, corners, ids);
	else
		boardMarkers(grey, board, corners, ids);
	TargetDetection out;
	for (size_t j = 0; j < ids.size(); ++j)
	{
		const auto k = boardMarkerOfId.find(ids[j]);
		if (k == boardMarkerOfId.end())
			continue;
		out.markerIds.push_back(ids[j]);
		for (int c = 0; c < 4; ++c)
			addPoint(out, toEigen(corners[j][static_cast<size_t>(c)]), 4 * k->second + c);
	}
	return out;
}

TargetDetection TargetDetector::OpenCVTarget::markerList(const cv::Mat& grey) const
{
	TargetDetection out;
	for (const MarkerGroup& group : groups)
	{
		std::vector<std::vector<cv::Point2f>> corners;
		std::vector<int> ids;
		if (group.library)
			group.library->detect(grey, corners, ids);
		else
		{
			cv::aruco::detectMarkers(grey, group.dictionary, corners, ids, group.parameters);
			refineAll(grey, corners, group.edgeRefinementCells);
		}
		for (size_t j = 0; j < ids.size(); ++j)
		{
			const auto first = group.firstPointOfId.find(ids[j]);
			if (first == group.firstPointOfId.end())
				continue;
			out.markerIds.push_back(ids[j]);
			for (int c = 0; c < 4; ++c)
				addPoint(out, toEigen(corners[j][static_cast<size_t>(c)]), first->second + c);
		}
	}
	return out;
}

// OpenCV 4.6 places interpolated ChArUco corners about half a pixel off in x
// and y. Each inner corner is placed here instead by the homography of the
// found markers next to it and refined in the clean square junction around
// it, which ends where the nearest marker begins.
TargetDetection TargetDetector::OpenCVTarget::charucoBoard(const cv::Mat& grey) const
{
	std::vector<std::vector<cv::Point2f>> corners;
	std::vector<int> ids;
	boardMarkers(grey, charuco, corners, ids);
	TargetDetection out;
	if (ids.empty())
		return out;

	std::vector<int> detectedOfMarker(charuco->ids.size(), -1);
	for (size_t j = 0; j < ids.size(); ++j)
	{
		const auto k = boardMarkerOfId.find(ids[j]);
		if (k != boardMarkerOfId.end())
			detectedOfMarker[static_cast<size_t>(k->second)] = static_cast<int>(j);
	}
	for (size_t k = 0; k < detectedOfMarker.size(); ++k)
		if (detectedOfMarker[k] >= 0)
			out.markerIds.push_back(charuco->ids[k]);

	const cv::TermCriteria criteria = refinementCriteria(description);
	const int maxWindow = std::max(2, description.cornerRefinementWinSize);
	for (size_t c = 0; c < charuco->chessboardCorners.size(); ++c)
	{
		std::vector<cv::Point2f> boardSide, imageSide;
		double clearance = HUGE_VAL;
		const cv::Point3f& corner = charuco->chessboardCorners[c];
		for (size_t a = 0; a < charuco->nearestMarkerIdx[c].size(); ++a)
		{
			const int k = charuco->nearestMarkerIdx[c][a];
			const int j = detectedOfMarker[static_cast<size_t>(k)];
			if (j < 0)
				continue;
			for (int m = 0; m < 4; ++m)
			{
				const cv::Point3f& p = charuco->objPoints[static_cast<size_t>(k)][static_cast<size_t>(m)];
				boardSide.emplace_back(p.x, p.y);
				imageSide.push_back(corners[static_cast<size_t>(j)][static_cast<size_t>(m)]);
			}
		}
		if (static_cast<int>(boardSide.size()) < 4 * minAdjacentMarkers)
			continue;
		const cv::Mat H = cv::findHomography(boardSide, imageSide, 0);
		if (H.empty())
			continue;
		std::vector<cv::Point2f> estimate;
		cv::perspectiveTransform(std::vector<cv::Point2f>{cv::Point2f(corner.x, corner.y)}, estimate, H);
		if (!std::isfinite(estimate[0].x) || !std::isfinite(estimate[0].y))
			continue;

		// the nearest marker corners bound the junction around the chessboard corner
		for (size_t a = 0; a < charuco->nearestMarkerIdx[c].size(); ++a)
		{
			const int j = detectedOfMarker[static_cast<size_t>(charuco->nearestMarkerIdx[c][a])];
			if (j < 0)
				continue;
			const cv::Point2f d =
				corners[static_cast<size_t>(j)][static_cast<size_t>(charuco->nearestMarkerCorners[c][a])] - estimate[0];
			clearance = std::min(clearance, std::hypot(d.x, d.y) / std::sqrt(2.0));
		}
		if (!(clearance < maxWindow / 0.8 + 1))
			clearance = maxWindow / 0.8 + 1;
		const int window = std::min(maxWindow, static_cast<int>(std::floor(0.8 * clearance)));
		if (window < 2)
			continue;
		const cv::Point2f start = estimate[0];
		if (start.x < window || start.y < window || start.x >= grey.cols - window || start.y >= grey.rows - window)
			continue;
		cv::cornerSubPix(grey, estimate, cv::Size(window, window), cv::Size(-1, -1), criteria);
		// a corner that ran away from the junction did not find it
		if (std::hypot(estimate[0].x - start.x, estimate[0].y - start.y) > window)
			continue;
		addPoint(out, toEigen(estimate[0]), static_cast<int>(c));
	}
	return out;
}

}    // namespace Kestrava
