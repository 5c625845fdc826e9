#include <kestrava/algorithms/markers/TargetDetector.h>
#include <kestrava/algorithms/imaging/ImageOpenCV.h>
#include <kestrava/algorithms/markers/AprilTagLibrary.h>
#include <kestrava/algorithms/markers/MarkerOpenCV.h>
#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/data/SharedImageSet.h>

#include "calibration/CalibrationLog.h"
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
#include <limits>
#include <map>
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

/// The quick look for a chessboard sees a copy of the view halved until its
/// longer side is at most this long, then each finer copy, the view itself
/// included, while that is at most kFinestLookSide long: the sector-based
/// finder's filters on a larger one would cost more than the classic finder
/// spends on a view without a board.
constexpr int kCoarsestLookSide = 640;
constexpr int kFinestLookSide = 1000;

/// OpenCV's classic finder with adaptive thresholds starts from threshold
/// blocks of a tenth of the view's shorter side, which must come to more than
/// one pixel: on a thinner view it fails an assertion instead of finding no
/// board, so such a view skips that pass.
constexpr int kShortestAdaptiveSide = 15;

bool fitsAdaptiveThresholds(const cv::Mat& view)
{
	return std::min(view.cols, view.rows) >= kShortestAdaptiveSide;
}

/// Copies of the view for the quick look, coarsest first; a board that only
/// a reduced copy shows is searched for at full size just around it.
std::vector<cv::Mat> chessboardLevels(const cv::Mat& grey)
{
	const int side = std::max(grey.cols, grey.rows);
	int factor = 1;
	while (side / factor > kCoarsestLookSide)
		factor *= 2;
	std::vector<cv::Mat> levels;
	for (int f = factor; f >= 1 && (levels.empty() || side / f <= kFinestLookSide); f /= 2)
	{
		if (f == 1)
		{
			levels.push_back(grey);
			break;
		}
		cv::Mat reduced;
		cv::resize(grey, reduced, cv::Size(std::max(1, grey.cols / f), std::max(1, grey.rows / f)), 0, 0,
				   cv::INTER_AREA);
		levels.push_back(reduced);
	}
	return levels;
}

/// Points found on a reduced copy, in the pixels of the view.
std::vector<cv::Point2f> toFullSize(const std::vector<cv::Point2f>& points, const cv::Size& reduced,
									 const cv::Size& full)
{
	const float sx = static_cast<float>(full.width) / static_cast<float>(reduced.width);
	const float sy = static_cast<float>(full.height) / static_cast<float>(reduced.height);
	std::vector<cv::Point2f> out;
	out.reserve(points.size());
	for (const cv::Point2f& p : points)
		out.emplace_back((p.x + 0.5f) * sx - 0.5f, (p.y + 0.5f) * sy - 0.5f);
	return out;
}

/// Three quarters of the shortest distance between neighbouring corners of a
/// board found row by row, in whole pixels: the farthest a refinement window
/// may reach before the next corner draws it off.
int windowWithinSquares(const std::vector<cv::Point2f>& corners, const cv::Size& pattern)
{
	const size_t across = static_cast<size_t>(pattern.width);
	double shortest = HUGE_VAL;
	for (size_t i = 0; i < corners.size(); ++i)
	{
		if (i % across != 0)
			shortest = std::min(shortest, cv::norm(corners[i] - corners[i - 1]));
		if (i >= across)
			shortest = std::min(shortest, cv::norm(corners[i] - corners[i - across]));
	}
	return static_cast<int>(std::min(0.75 * shortest, static_cast<double>(std::numeric_limits<int>::max())));
}

/// The part of the view around a board estimated at `estimate`: its
/// corners' box grown by two squares (the outer squares, and room for the
/// finders' border checks) and the estimate's error.
cv::Rect boardRegion(const std::vector<cv::Point2f>& estimate, const cv::Size& pattern, const cv::Size& view)
{
	const cv::Rect2f box = cv::boundingRect(estimate);
	// the longest side of a square between neighbours in a row (the corners
	// come row by row)
	float square = 0.f;
	for (size_t i = 1; i < estimate.size(); ++i)
		if (i % static_cast<size_t>(pattern.width) != 0)
			square = std::max(square, static_cast<float>(cv::norm(estimate[i] - estimate[i - 1])));
	const float margin = 2.f * square + 16.f;
	const int x0 = std::max(0, static_cast<int>(std::floor(box.x - margin)));
	const int y0 = std::max(0, static_cast<int>(std::floor(box.y - margin)));
	const int x1 = std::min(view.width, static_cast<int>(std::ceil(box.x + box.width + margin)) + 1);
	const int y1 = std::min(view.height, static_cast<int>(std::ceil(box.y + box.height + margin)) + 1);
	return cv::Rect(x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0));
}

/// `rect` shrunk about its centre to `share` of its width and height.
cv::Rect shrunk(const cv::Rect& rect, float share)
{
	const int width = static_cast<int>(share * static_cast<float>(rect.width));
	const int height = static_cast<int>(share * static_cast<float>(rect.height));
	return cv::Rect(rect.x + (rect.width - width) / 2, rect.y + (rect.height - height) / 2, width, height);
}

/// How much shorter than its place the box around a place's saddles must be
/// to be searched instead of the place; the place's middle of this share is
/// its closer look.
constexpr float kLookCloserShare = 0.8f;
/// How much shorter than its place a box around saddles must be to get one
/// more look, framed wider: no more pixels are searched than for the place.
constexpr float kLookWiderShare = 0.5f;

int longerSide(const cv::Rect& rect)
{
	return std::max(rect.width, rect.height);
}

/// `rect` grown about its centre by `share` of its width and height on each side.
cv::Rect grown(const cv::Rect& rect, float share)
{
	const int dx = static_cast<int>(share * static_cast<float>(rect.width));
	const int dy = static_cast<int>(share * static_cast<float>(rect.height));
	return cv::Rect(rect.x - dx, rect.y - dy, rect.width + 2 * dx, rect.height + 2 * dy);
}

/// A board the quick look misses on the finest copy has squares of at most
/// this many of that copy's pixels: too few for the sector-based finder
/// under blur and noise.
constexpr float kMissedSquareSide = 8.f;
/// How many places of the view that look most like a small board are
/// searched at full size.
constexpr int kSmallBoardPlaces = 3;
/// A crop with a longer side than this is not enlarged for the finder: its
/// squares are large enough, and the finder's cost grows with the pixels.
constexpr int kLargestCropToEnlarge = 400;
/// Of the board's inner corners, the share a place must show as saddles.
constexpr float kSaddleShare = 0.6f;
/// Saddles weaker than this share of the view's strongest are not counted.
constexpr float kSaddleFloor = 0.05f;

/// Rows of the half-size view whose saddle response is worked out at a time:
/// the filters' images stay a few hundred kilobytes, used again strip after
/// strip, where view-sized float images would cost more in fresh pages than
/// the filtering itself.
constexpr int kSaddleStripRows = 64;
/// Rows a strip's filters read beyond it: the Gaussian's reach at sigma 1
/// (4), the second derivatives' (1) and the 3x3 peak test's (1), rounded up.
constexpr int kSaddleStripMargin = 8;

/// A pixel at which the saddle response is strongest in its 3x3 neighbourhood.
struct SaddleCandidate
{
	int x = 0;
	int y = 0;
	float response = 0.f;
};

/// Minus the Hessian's determinant of the smoothed grey level (positive where
/// the curvatures have opposite signs) on `rows` of `halfGrey` and the row
/// beyond each end that lies in the view; `firstRow` is the view's row of
/// the result's first.
cv::Mat saddleResponse(const cv::Mat& halfGrey, const cv::Range& rows, int& firstRow)
{
	const int top = std::max(0, rows.start - kSaddleStripMargin);
	const int bottom = std::min(halfGrey.rows, rows.end + kSaddleStripMargin);
	cv::Mat smooth;
	halfGrey.rowRange(top, bottom).convertTo(smooth, CV_32F);
	// the strip's own border rows are reflected: wrong only within the margin,
	// except at the view's border, which the whole view reflects the same way
	cv::GaussianBlur(smooth, smooth, cv::Size(0, 0), 1.0);
	cv::Mat xx, yy, xy;
	cv::Sobel(smooth, xx, CV_32F, 2, 0, 3);
	cv::Sobel(smooth, yy, CV_32F, 0, 2, 3);
	cv::Sobel(smooth, xy, CV_32F, 1, 1, 3);
	firstRow = std::max(0, rows.start - 1);
	const cv::Range kept(firstRow - top, std::min(halfGrey.rows, rows.end + 1) - top);
	return xy.rowRange(kept).mul(xy.rowRange(kept)) - xx.rowRange(kept).mul(yy.rowRange(kept));
}

/// The saddle candidates of `rows`: strongest in their 3x3 neighbourhood and
/// above the least response that counts, given the `strongest` response so
/// far (which they raise).
void addSaddleCandidates(const cv::Mat& halfGrey, const cv::Range& rows, std::vector<SaddleCandidate>& candidates,
						 float& strongest)
{
	int firstRow = 0;
	const cv::Mat response = saddleResponse(halfGrey, rows, firstRow);
	cv::Mat peaks;
	// beyond the view, the dilation's border counts as lower than any response
	cv::dilate(response, peaks, cv::Mat());
	for (int y = rows.start; y < rows.end; ++y)
	{
		const float* value = response.ptr<float>(y - firstRow);
		const float* peak = peaks.ptr<float>(y - firstRow);
		for (int x = 0; x < response.cols; ++x)
			if (value[x] >= peak[x] && value[x] > std::max(kSaddleFloor * strongest, 1e-3f))
			{
				candidates.push_back({x, y, value[x]});
				strongest = std::max(strongest, value[x]);
			}
	}
}

/// One saddle point of the grey level per pixel (1, else 0) at which one is
/// strongest in its 3x3 neighbourhood: a chessboard's inner corners are
/// saddles, the crossings and edges of tiles, text and most texture are not.
cv::Mat saddlePoints(const cv::Mat& halfGrey)
{
	std::vector<SaddleCandidate> candidates;
	float strongest = 0.f;
	for (int row = 0; row < halfGrey.rows; row += kSaddleStripRows)
		addSaddleCandidates(halfGrey, cv::Range(row, std::min(halfGrey.rows, row + kSaddleStripRows)), candidates,
							strongest);
	const float floor = std::max(kSaddleFloor * strongest, 1e-3f);
	cv::Mat points = cv::Mat::zeros(halfGrey.size(), CV_8U);
	for (const SaddleCandidate& c : candidates)
		if (c.response > floor)
			points.at<uchar>(c.y, c.x) = 1;
	return points;
}

/// The part of the view a board whose saddles gather in `window` (of the
/// half-size saddle map `points`) may cover: the saddles' box with room for
/// the outer squares, the saddles the map may lack at the board's rim and
/// the finder's border checks; within `place`.
cv::Rect aroundSaddles(const cv::Mat& points, const cv::Rect& window, const cv::Size& pattern, const cv::Rect& place)
{
	const cv::Rect inside = window & cv::Rect(0, 0, points.cols, points.rows);
	std::vector<cv::Point> saddles;
	cv::findNonZero(points(inside), saddles);
	if (saddles.empty())
		return place;
	const cv::Rect box = cv::boundingRect(saddles) + inside.tl();
	// the longest the squares can be if the saddles span the board's inner corners
	const float square = 2.f * static_cast<float>(std::max(box.width, box.height)) /
						 static_cast<float>(std::max(1, std::max(pattern.width, pattern.height) - 1));
	const int margin = static_cast<int>(std::ceil(3.f * square)) + 16;
	const cv::Rect around(2 * box.x - margin, 2 * box.y - margin, 2 * box.width + 2 * margin,
						  2 * box.height + 2 * margin);
	return around & place;
}

/// A part of the view that may hold a small board: `whole` reaches as far as
/// a board that the reduced copies miss can from where its saddles gather,
/// `around` only as far as those saddles and the board's rim.
struct SmallBoardPlace
{
	cv::Rect whole;
	cv::Rect around;
};

/// Up to kSmallBoardPlaces parts of the view, most saddles first, that may
/// hold a board whose squares are below kMissedSquareSide pixels of the
/// `finest` copy: each around the saddles of a window of the board's longest
/// extent which holds saddles for most of its inner corners, and at most a
/// square of twice that extent.
std::vector<SmallBoardPlace> smallBoardPlaces(const cv::Mat& grey, const cv::Mat& finest, const cv::Size& pattern)
{
	// a view too thin to halve has no half-size copy to look at
	if (grey.cols < 2 || grey.rows < 2)
		return {};
	cv::Mat half;
	if (finest.cols == grey.cols / 2 && finest.rows == grey.rows / 2)
		half = finest;
	else
		cv::resize(grey, half, cv::Size(grey.cols / 2, grey.rows / 2), 0, 0, cv::INTER_AREA);
	const float reduction = static_cast<float>(grey.cols) / static_cast<float>(finest.cols);
	const float extent = static_cast<float>(std::max(pattern.width, pattern.height) + 1) * kMissedSquareSide * reduction;
	const int window = std::max(3, static_cast<int>(extent / 2.f));
	const cv::Mat points = saddlePoints(half);
	// a window holds at most a quarter of its pixels as saddles: 16 bits hold its count
	cv::Mat count;
	cv::boxFilter(points, count, CV_16U, cv::Size(window, window), cv::Point(-1, -1), false);
	const double least = kSaddleShare * static_cast<double>(pattern.area());
	const cv::Rect view(0, 0, grey.cols, grey.rows);
	std::vector<SmallBoardPlace> places;
	while (static_cast<int>(places.size()) < kSmallBoardPlaces)
	{
		double most = 0.;
		cv::Point at;
		cv::minMaxLoc(count, nullptr, &most, nullptr, &at);
		if (most < least)
			break;
		const int reach = static_cast<int>(std::ceil(1.25f * extent));
		const cv::Rect whole = cv::Rect(2 * at.x - reach, 2 * at.y - reach, 2 * reach, 2 * reach) & view;
		const cv::Rect counted(at.x - window / 2, at.y - window / 2, window, window);
		const cv::Rect around = aroundSaddles(points, counted, pattern, whole);
		// saddles that spread over most of the place leave it whole, searched as before
		places.push_back({whole, longerSide(around) > kLookCloserShare * longerSide(whole) ? whole : around});
		// the next place must not show the same saddles
		cv::rectangle(count, cv::Rect(at.x - window, at.y - window, 2 * window + 1, 2 * window + 1), cv::Scalar(0),
					  cv::FILLED);
	}
	return places;
}

}    // namespace

struct TargetDetector::OpenCVTarget
{
	std::vector<Eigen::Vector3d> points;
	// chessboard and circle board
	cv::Size pattern;
	int chessboardWindow = 5;
	MC::CircleBoardDetectorParameters blobParameters;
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
	bool searchSmallView(const cv::Mat& grey, std::vector<cv::Point2f>& corners) const;
	TargetDetection chessboardPoints(const std::vector<cv::Point2f>& corners) const;
	void refineCorners(const cv::Mat& grey, std::vector<cv::Point2f>& corners) const;
	bool searchAround(const cv::Mat& grey, const std::vector<cv::Point2f>& estimate,
					  std::vector<cv::Point2f>& corners) const;
	bool searchSmallBoard(const cv::Mat& grey, const cv::Mat& finest, std::vector<cv::Point2f>& corners) const;
	bool lookWider(const cv::Mat& grey, const SmallBoardPlace& place, std::vector<cv::Point2f>& corners) const;
	bool findInCrop(const cv::Mat& grey, const cv::Rect& crop, int enlargement,
					std::vector<cv::Point2f>& corners) const;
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
			t.pattern = cv::Size(b.gridSize.x(), b.gridSize.y());
			t.chessboardWindow = std::max(1, b.cornerRefinementWinSize);
			break;
		}
		case MC::CircleBoard:
		{
			const MC::CircleBoardInfo& b = m_configuration.circleBoardParameters();
			t.pattern = cv::Size(b.gridSize.x(), b.gridSize.y());
			t.blobParameters = b.detectorParameters;
			t.symmetricCircles = b.symmetricGrid;
			MarkerOpenCV::blobDetector(t.blobParameters);    // refuses impossible settings now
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
	if (std::max(grey.cols, grey.rows) <= kCoarsestLookSide)
		return searchSmallView(grey, corners) ? chessboardPoints(corners) : TargetDetection();
	bool found = false;
	// The quick look runs on reduced copies of a large view: at full size,
	// OpenCV's own quick check and its quad search take seconds on textured
	// views without a board, and the sector-based finder's filters grow with
	// the pixels. Where a reduced copy shows a board, the full-size search
	// runs only around it.
	const std::vector<cv::Mat> levels = chessboardLevels(grey);
	for (size_t level = 0; level < levels.size() && !found; ++level)
	{
		std::vector<cv::Point2f> coarse;
		const cv::Mat& reduced = levels[level];
		// the classic finder on the coarsest copy only: on finer copies of a
		// textured view its quick check alone takes long
		const bool classic = level == 0 && fitsAdaptiveThresholds(reduced) &&
							 cv::findChessboardCorners(reduced, pattern, coarse,
													   cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE |
														   cv::CALIB_CB_FAST_CHECK);
		const bool seen = classic || cv::findChessboardCornersSB(reduced, pattern, coarse, cv::CALIB_CB_NORMALIZE_IMAGE);
		if (!seen)
			continue;
		found = true;
		// only a finer copy can be the view itself, where the sector-based finder
		// (sub-pixel by itself) has just found the board
		if (reduced.size() == grey.size())
			corners = coarse;
		else if (classic)
		{
			// the classic finder's corners, refined in the view itself: first in a
			// window that reaches the estimate's error of up to a reduced pixel
			corners = toFullSize(coarse, reduced.size(), grey.size());
			const int reach = std::min(grey.cols / reduced.cols + 1, windowWithinSquares(corners, pattern));
			if (reach >= 1)
				cv::cornerSubPix(grey, corners, cv::Size(reach, reach), cv::Size(-1, -1),
								 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 0.1));
			refineCorners(grey, corners);
		}
		else
			found = searchAround(grey, toFullSize(coarse, reduced.size(), grey.size()), corners);
	}
	// a board too small for the finest copy is looked for where saddles gather
	if (!found && levels.back().size() != grey.size())
		found = searchSmallBoard(grey, levels.back(), corners);
	return found ? chessboardPoints(corners) : TargetDetection();
}

bool TargetDetector::OpenCVTarget::searchSmallView(const cv::Mat& grey, std::vector<cv::Point2f>& corners) const
{
	// a view of one grey level shows no board, which the sector-based finder
	// takes 20 ms at 640x480 to see
	double darkest = 0., brightest = 0.;
	cv::minMaxLoc(grey, &darkest, &brightest);
	if (darkest == brightest)
		return false;
	// The classic finder without its adaptive thresholds first: a threshold
	// from the histogram, then one from the mean, each grown a step at a time.
	// It finds a board that is plainly in view in less time than OpenCV's quick
	// check alone takes (0.5 ms against 0.9 ms at 640x480), and on a textured
	// view without one gives up within tens of milliseconds.
	//
	// Then the adaptive thresholds, which cope with uneven light; their many
	// quad searches take seconds on a textured view, which the quick check
	// turns away.
	const int classicFlags[] = {cv::CALIB_CB_NORMALIZE_IMAGE,
								cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FAST_CHECK};
	for (const int flags : classicFlags)
		if ((!(flags & cv::CALIB_CB_ADAPTIVE_THRESH) || fitsAdaptiveThresholds(grey)) &&
			cv::findChessboardCorners(grey, pattern, corners, flags))
		{
			refineCorners(grey, corners);
			return true;
		}
	// the sector-based finder (sub-pixel by itself) copes better with blur and noise
	return cv::findChessboardCornersSB(grey, pattern, corners, cv::CALIB_CB_NORMALIZE_IMAGE);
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

void TargetDetector::OpenCVTarget::refineCorners(const cv::Mat& grey, std::vector<cv::Point2f>& corners) const
{
	// The refinement window must fit into the image. One that reaches the next
	// corner pulls both onto one (squares of 6 px under a window of 5 px: two
	// corners 0.1 px apart, the board 1.3 px from the truth on average; squares
	// of 13 px under a window of 11 px: the board 3 px off), so it is kept
	// shorter on small squares, whichever look found them; on rendered boards
	// of 6 to 12 px squares that leaves none farther than 0.5 px from the
	// truth, and none less precise.
	const int window =
		std::min({chessboardWindow, windowWithinSquares(corners, pattern), (std::min(grey.cols, grey.rows) - 5) / 2});
	if (window >= 1)
		cv::cornerSubPix(grey, corners, cv::Size(window, window), cv::Size(-1, -1),
						 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01));
}

bool TargetDetector::OpenCVTarget::searchAround(const cv::Mat& grey, const std::vector<cv::Point2f>& estimate,
												std::vector<cv::Point2f>& corners) const
{
	const cv::Rect region = boardRegion(estimate, pattern, grey.size());
	const cv::Mat view = grey(region);
	const cv::Point2f offset(static_cast<float>(region.x), static_cast<float>(region.y));
	// the classic finder with its default flags first, as a user of OpenCV calls it
	if (cv::findChessboardCorners(view, pattern, corners, cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE))
	{
		for (cv::Point2f& c : corners)
			c += offset;
		refineCorners(grey, corners);
		return true;
	}
	// the sector-based finder (sub-pixel by itself) copes better with blur, noise and uneven light
	if (!cv::findChessboardCornersSB(view, pattern, corners, cv::CALIB_CB_NORMALIZE_IMAGE))
		return false;
	for (cv::Point2f& c : corners)
		c += offset;
	return true;
}

bool TargetDetector::OpenCVTarget::searchSmallBoard(const cv::Mat& grey, const cv::Mat& finest,
													std::vector<cv::Point2f>& corners) const
{
	// only the sector-based finder: on a textured part, the classic finder's
	// quad search costs more than the places are worth. Whether it finds a
	// board of squares this small depends on the crop; enlarged twice, it
	// finds most of those it missed.
	for (const SmallBoardPlace& place : smallBoardPlaces(grey, finest, pattern))
	{
		// saddles spread over all the place leave its middle as the closer look;
		// saddles that gather in a part of it keep their box, already closer
		const cv::Rect closer = place.around == place.whole ? shrunk(place.whole, kLookCloserShare) : place.around;
		const int enlargement = longerSide(closer) <= kLargestCropToEnlarge ? 2 : 1;
		const bool anotherLook = enlargement > 1 || closer != place.around;
		if (!findInCrop(grey, place.around, 1, corners) &&
			!(anotherLook && findInCrop(grey, closer, enlargement, corners)) &&
			!lookWider(grey, place, corners))
			continue;
		// the finder's own sub-pixel fit is coarse on squares this small (0.18 px
		// from the truth on degraded boards of 8 to 14 px squares); on the
		// board's part of the view enlarged twice it is 0.14 px
		std::vector<cv::Point2f> refitted;
		if (findInCrop(grey, boardRegion(corners, pattern, grey.size()), 2, refitted))
			corners = std::move(refitted);
		return true;
	}
	return false;
}

bool TargetDetector::OpenCVTarget::lookWider(const cv::Mat& grey, const SmallBoardPlace& place,
											 std::vector<cv::Point2f>& corners) const
{
	// on squares of a few pixels the finder's success turns on the crop's
	// framing: a small box gets one more look, framed wider
	if (longerSide(place.around) > kLookWiderShare * longerSide(place.whole))
		return false;
	const cv::Rect wider = grown(place.around, 0.25f) & place.whole;
	return wider != place.around && longerSide(wider) <= kLargestCropToEnlarge && findInCrop(grey, wider, 2, corners);
}

bool TargetDetector::OpenCVTarget::findInCrop(const cv::Mat& grey, const cv::Rect& crop, int enlargement,
											  std::vector<cv::Point2f>& corners) const
{
	cv::Mat part = grey(crop);
	if (enlargement > 1)
	{
		cv::Mat enlarged;
		cv::resize(part, enlarged, cv::Size(), enlargement, enlargement, cv::INTER_CUBIC);
		part = enlarged;
	}
	if (!cv::findChessboardCornersSB(part, pattern, corners, cv::CALIB_CB_NORMALIZE_IMAGE))
		return false;
	const float scale = static_cast<float>(enlargement);
	for (cv::Point2f& c : corners)
		c = cv::Point2f((c.x + 0.5f) / scale - 0.5f + static_cast<float>(crop.x),
						(c.y + 0.5f) / scale - 0.5f + static_cast<float>(crop.y));
	return true;
}

TargetDetection TargetDetector::OpenCVTarget::circleBoard(const cv::Mat& grey) const
{
	// The blobs are found once and given to the grid search as its candidates.
	const std::vector<cv::KeyPoint> blobs = detectBlobs(grey, blobParameters);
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
		KESTRAVA_LOG(Log::Info, kCalibrationLogCategory,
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
