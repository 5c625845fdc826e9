// The OpenCV forms of the marker descriptions: parameters carried over,
// boards with the geometry of markerPoints, markers that round-trip through
// drawing and detection, and refusal of markers no library here reads.

#include <kestrava/algorithms/markers/MarkerOpenCV.h>
#include <kestrava/core/Exceptions.h>

#include "marker_configuration/GenerateMarkerConfiguration.h"

#include <opencv2/aruco.hpp>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

using namespace Kestrava;
using MC = MarkerConfiguration;
using VisionPython::generateMarkerConfiguration;

namespace {

// OpenCV's float points are compared with double points starting at offset; points must hold
// offset + cvPoints.size() entries, and 1e-4 absorbs float rounding.
void expectSamePoints(const std::vector<cv::Point3f>& cvPoints, const std::vector<Eigen::Vector3d>& points,
					  size_t offset)
{
	for (size_t i = 0; i < cvPoints.size(); ++i)
	{
		const Eigen::Vector3d& p = points[offset + i];
		EXPECT_NEAR(cvPoints[i].x, p.x(), 1e-4);
		EXPECT_NEAR(cvPoints[i].y, p.y(), 1e-4);
		EXPECT_NEAR(cvPoints[i].z, p.z(), 1e-4);
	}
}

/// The ids OpenCV finds in a white image with `marker` drawn in its middle.
std::vector<int> detectDrawnMarker(const cv::Ptr<cv::aruco::Dictionary>& dictionary, int id,
								   const MC::DetectorParameters& parameters)
{
	cv::Mat marker;
	// The marker is drawn 120 pixels wide.
	cv::aruco::drawMarker(dictionary, id, 120, marker);
	// Placing the marker at 60..180 leaves a 60-pixel white margin on every side.
	cv::Mat image(240, 240, CV_8UC1, cv::Scalar(255));
	marker.copyTo(image(cv::Rect(60, 60, 120, 120)));
	std::vector<std::vector<cv::Point2f>> corners;
	std::vector<int> ids;
	// Detection goes through the converted parameters, so this also exercises
	// arucoDetectorParameters.
	cv::aruco::detectMarkers(image, dictionary, corners, ids, MarkerOpenCV::arucoDetectorParameters(parameters));
	return ids;
}

}    // namespace

TEST(MarkerOpenCV, DetectorParametersCarryEveryField)
{
	// Every field gets a non-default value, so a field the conversion skips would show up as a
	// mismatch below.
	MC::DetectorParameters p;
	p.adaptiveThreshWinSizeMin = 5;
	p.adaptiveThreshWinSizeMax = 41;
	p.adaptiveThreshWinSizeStep = 4;
	p.adaptiveThreshConstant = 9.5;
	p.minMarkerPerimeterRate = 0.01;
	p.maxMarkerPerimeterRate = 3.0;
	p.polygonalApproxAccuracyRate = 0.05;
	p.minCornerDistanceRate = 0.07;
	p.minDistanceToBorder = 1;
	p.minMarkerDistanceRate = 0.02;
	p.cornerRefinementMethod = MC::DetectorParameters::CONTOUR;
	p.cornerRefinementWinSize = 9;
	p.cornerRefinementMaxIterations = 12;
	p.cornerRefinementMinAccuracy = 0.02;
	p.markerBorderBits = 2;
	p.perspectiveRemovePixelPerCell = 8;
	p.perspectiveRemoveIgnoredMarginPerCell = 0.2;
	p.maxErroneousBitsInBorderRate = 0.5;
	p.minOtsuStdDev = 2.0;
	p.errorCorrectionRate = 0.9;
	const cv::Ptr<cv::aruco::DetectorParameters> out = MarkerOpenCV::arucoDetectorParameters(p);
	EXPECT_EQ(out->adaptiveThreshWinSizeMin, 5);
	EXPECT_EQ(out->adaptiveThreshWinSizeMax, 41);
	EXPECT_EQ(out->adaptiveThreshWinSizeStep, 4);
	EXPECT_EQ(out->adaptiveThreshConstant, 9.5);
	EXPECT_EQ(out->minMarkerPerimeterRate, 0.01);
	EXPECT_EQ(out->maxMarkerPerimeterRate, 3.0);
	EXPECT_EQ(out->polygonalApproxAccuracyRate, 0.05);
	EXPECT_EQ(out->minCornerDistanceRate, 0.07);
	EXPECT_EQ(out->minDistanceToBorder, 1);
	EXPECT_EQ(out->minMarkerDistanceRate, 0.02);
	// Our CONTOUR maps to OpenCV's CORNER_REFINE_CONTOUR.
	EXPECT_EQ(out->cornerRefinementMethod, cv::aruco::CORNER_REFINE_CONTOUR);
	EXPECT_EQ(out->cornerRefinementWinSize, 9);
	EXPECT_EQ(out->cornerRefinementMaxIterations, 12);
	EXPECT_EQ(out->cornerRefinementMinAccuracy, 0.02);
	EXPECT_EQ(out->markerBorderBits, 2);
	EXPECT_EQ(out->perspectiveRemovePixelPerCell, 8);
	EXPECT_EQ(out->perspectiveRemoveIgnoredMarginPerCell, 0.2);
	EXPECT_EQ(out->maxErroneousBitsInBorderRate, 0.5);
	EXPECT_EQ(out->minOtsuStdDev, 2.0);
	EXPECT_EQ(out->errorCorrectionRate, 0.9);
}

TEST(MarkerOpenCV, DefaultDetectorParametersMatchOpenCVExceptCornerRefinement)
{
	// Empty braces give our default parameters.
	const cv::Ptr<cv::aruco::DetectorParameters> ours = MarkerOpenCV::arucoDetectorParameters({});
	const cv::Ptr<cv::aruco::DetectorParameters> opencv = cv::aruco::DetectorParameters::create();
	EXPECT_EQ(ours->cornerRefinementMethod, cv::aruco::CORNER_REFINE_SUBPIX);
	// With the refinement method aligned, only four representative fields are compared.
	ours->cornerRefinementMethod = opencv->cornerRefinementMethod;
	EXPECT_EQ(ours->adaptiveThreshWinSizeMax, opencv->adaptiveThreshWinSizeMax);
	EXPECT_EQ(ours->polygonalApproxAccuracyRate, opencv->polygonalApproxAccuracyRate);
	EXPECT_EQ(ours->perspectiveRemoveIgnoredMarginPerCell, opencv->perspectiveRemoveIgnoredMarginPerCell);
	EXPECT_EQ(ours->errorCorrectionRate, opencv->errorCorrectionRate);
}

TEST(MarkerOpenCV, BlobParametersReachTheDetector)
{
	// one dark disc of radius 12 (area about 450) on white
	cv::Mat image(100, 100, CV_8UC1, cv::Scalar(255));
	cv::circle(image, cv::Point(50, 50), 12, cv::Scalar(0), cv::FILLED);
	MC::CircleBoardDetectorParameters p;
	std::vector<cv::KeyPoint> found;
	// Default parameters find the single disc, with its centre within a pixel.
	MarkerOpenCV::blobDetector(p)->detect(image, found);
	ASSERT_EQ(found.size(), 1u);
	EXPECT_NEAR(found[0].pt.x, 50.0, 1.0);

	// A minimum area of 1000 is above the disc's area, so nothing is found.
	p.minArea = 1000.0f;
	MarkerOpenCV::blobDetector(p)->detect(image, found);
	EXPECT_TRUE(found.empty());
	// Restoring a small minimum area leaves colour as the only reason for the next rejection.
	p.minArea = 25.0f;
	p.blobColor = 255;    // looks for bright blobs now
	MarkerOpenCV::blobDetector(p)->detect(image, found);
	EXPECT_TRUE(found.empty());
}

TEST(MarkerOpenCV, BlobStepsThatWouldNeverFinishAreRefused)
{
	// Zero, negative, NaN and a tiny positive step are all refused; a float threshold of moderate
	// size plus 1e-6 can round back to itself and never advance.
	for (float step : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 1e-6f})
	{
		MC::CircleBoardDetectorParameters p;
		p.thresholdStep = step;
		EXPECT_THROW(MarkerOpenCV::blobDetector(p), std::invalid_argument) << step;
	}
	MC::CircleBoardDetectorParameters p;
	// A minimum repeatability of 0 is refused as well.
	p.minRepeatability = 0;
	EXPECT_THROW(MarkerOpenCV::blobDetector(p), std::invalid_argument);
}

TEST(MarkerOpenCV, GridBoardsHaveTheGeometryOfOpenCVsGridBoard)
{
	MC::ArucoBoardInfo board;
	// These values match the GridBoard::create arguments below; dictionary 3 is the ArucoBoardInfo
	// default.
	board.gridSize = {4, 3};
	board.cellSize = 30.0;
	board.markerSeparation = 5.0;
	board.startingMarker = 10;
	const cv::Ptr<cv::aruco::Board> ours = MarkerOpenCV::arucoBoard(board);
	const cv::Ptr<cv::aruco::GridBoard> opencv =
		cv::aruco::GridBoard::create(4, 3, 30.0f, 5.0f, cv::aruco::getPredefinedDictionary(3), 10);
	ASSERT_EQ(ours->objPoints.size(), opencv->objPoints.size());
	EXPECT_EQ(ours->ids, opencv->ids);
	const auto points = generateMarkerConfiguration(board).markerPoints();
	for (size_t m = 0; m < ours->objPoints.size(); ++m)
	{
		for (size_t c = 0; c < 4; ++c)
			EXPECT_EQ(ours->objPoints[m][c], opencv->objPoints[m][c]) << m << " " << c;
		// markerPoints holds four corners per marker in sequence, so marker m starts at index 4·m.
		expectSamePoints(ours->objPoints[m], points, 4 * m);
	}
}

TEST(MarkerOpenCV, CustomArucoBoardUsesItsCornersAndIds)
{
	MC::ArucoBoardInfo board;
	board.layout = MC::ArucoBoardInfo::CustomLayout;
	board.markerIds = {7, 3};
	board.markerCorners.resize(2);
	// The comma initializer fills the matrix row by row, and the second marker is the first
	// shifted by 20 in every coordinate, z included: the first corner (0, 10, 0) becomes (20, 30,
	// 20).
	board.markerCorners[0].corners << 0, 10, 0, 10, 10, 0, 10, 0, 0, 0, 0, 0;
	board.markerCorners[1].corners = board.markerCorners[0].corners.array() + 20.0;
	const cv::Ptr<cv::aruco::Board> out = MarkerOpenCV::arucoBoard(board);
	// Ids keep the given order; they are not sorted.
	EXPECT_EQ(out->ids, (std::vector<int>{7, 3}));
	ASSERT_EQ(out->objPoints.size(), 2u);
	EXPECT_EQ(out->objPoints[1][0], cv::Point3f(20, 30, 20));
}

TEST(MarkerOpenCV, CharucoBoardCornersAreTheMarkerPoints)
{
	MC::CharucoBoardInfo board;
	board.gridSize = {5, 4};
	board.cellSize = 40.0;
	board.markerSize = 30.0;
	board.startingMarker = 8;
	const cv::Ptr<cv::aruco::CharucoBoard> out = MarkerOpenCV::charucoBoard(board);
	const auto points = generateMarkerConfiguration(board).markerPoints();
	// The chessboard corners count and coordinates must match markerPoints exactly.
	ASSERT_EQ(out->chessboardCorners.size(), points.size());
	expectSamePoints(out->chessboardCorners, points, 0);
	// One id for each requested marker, numbered from startingMarker.
	ASSERT_EQ(out->ids.size(), static_cast<size_t>(board.requestedMarkers()));
	EXPECT_EQ(*std::min_element(out->ids.begin(), out->ids.end()), 8);
}

TEST(MarkerOpenCV, InvalidBoardsAreRefusedBeforeOpenCVSeesThem)
{
	MC::CharucoBoardInfo board;
	board.markerSize = 40.0;    // larger than the cell
	EXPECT_THROW(MarkerOpenCV::charucoBoard(board), std::invalid_argument);
	MC::ArucoBoardInfo grid;
	// A zero-wide grid is refused by us rather than passed to OpenCV.
	grid.gridSize = {0, 3};
	EXPECT_THROW(MarkerOpenCV::arucoBoard(grid), std::invalid_argument);
	// 21 is not accepted as a dictionary number.
	EXPECT_THROW(MarkerOpenCV::dictionary(21), std::invalid_argument);
}

TEST(MarkerOpenCV, AprilTagsOfOpenCVsFamiliesAreDetectedWithOurParameters)
{
	MC::DetectorParameters p;
	// With no corner refinement, reading id 7 depends only on decoding.
	p.cornerRefinementMethod = MC::DetectorParameters::NONE;
	for (auto family : {MC::AprilTagFamily::Tag16h5, MC::AprilTagFamily::Tag36h11})
	{
		const std::vector<int> ids = detectDrawnMarker(MarkerOpenCV::aprilTagDictionary(family), 7, p);
		EXPECT_EQ(ids, std::vector<int>{7}) << aprilTagFamilyName(family);
	}
	// An ArUco dictionary with our default parameters, including subpixel refinement, reads id 42.
	EXPECT_EQ(detectDrawnMarker(MarkerOpenCV::dictionary(0), 42, MC::DetectorParameters()), std::vector<int>{42});
}

TEST(MarkerOpenCV, AprilTagBoardOfAReadableFamily)
{
	MC::AprilTagBoardInfo board;
	board.gridSize = {3, 2};
	const cv::Ptr<cv::aruco::Board> out = MarkerOpenCV::aprilTagBoard(board);
	EXPECT_EQ(out->ids, (std::vector<int>{0, 1, 2, 3, 4, 5}));
	// Marker 5's corners start at index 4·5 = 20 in markerPoints.
	expectSamePoints(out->objPoints[5], generateMarkerConfiguration(board).markerPoints(), 20);
}

TEST(MarkerOpenCV, STagsAreDescribedButRefusedAndEveryAprilTagFamilyIsRead)
{
	std::string reason;
	std::vector<MC::STagInfo> stags(1);
	stags[0].id = 3;
	const MC stagConfiguration = generateMarkerConfiguration(stags);
	// The STag configuration is valid as a description, yet it cannot be detected or drawn.
	EXPECT_TRUE(stagConfiguration.valid(nullptr));
	EXPECT_FALSE(MarkerOpenCV::canDetectOrDraw(stagConfiguration, &reason));
	EXPECT_NE(reason.find("STag markers cannot be detected or drawn"), std::string::npos);

	// the families OpenCV lacks are read by the AprilTag library
	MC::AprilTagInfo tag;
	tag.id = 2114;    // the last of 2115
	tag.family = MC::AprilTagFamily::TagStandard41h12;
	// The last id of the family is readable, and a null reason pointer is accepted.
	EXPECT_TRUE(MarkerOpenCV::canDetectOrDraw(generateMarkerConfiguration(std::vector<MC::AprilTagInfo>{tag}), nullptr));
	tag.id = 2115;
	EXPECT_FALSE(MarkerOpenCV::canDetectOrDraw(generateMarkerConfiguration(std::vector<MC::AprilTagInfo>{tag}), &reason));
	EXPECT_NE(reason.find("outside family TagStandard41h12 (2115 tags)"), std::string::npos) << reason;
	// -1 marks a family with no OpenCV dictionary, and asking for one throws.
	EXPECT_EQ(MarkerOpenCV::aprilTagDictionaryId(tag.family), -1);
	EXPECT_THROW(MarkerOpenCV::aprilTagDictionary(tag.family), std::invalid_argument);

	MC::AprilTagBoardInfo board;
	board.family = MC::AprilTagFamily::TagCircle49h12;
	// A default-sized board fits this family.
	EXPECT_TRUE(MarkerOpenCV::canDetectOrDraw(generateMarkerConfiguration(board), nullptr));
	board.family = MC::AprilTagFamily::TagCircle21h7;    // 38 tags, the board needs 63
	EXPECT_FALSE(MarkerOpenCV::canDetectOrDraw(generateMarkerConfiguration(board), &reason));
	EXPECT_NE(reason.find("outside family TagCircle21h7 (38 tags)"), std::string::npos) << reason;

	// a readable family with more tags than it has
	board.family = MC::AprilTagFamily::Tag16h5;    // 30 tags, the board needs 63
	EXPECT_FALSE(MarkerOpenCV::canDetectOrDraw(generateMarkerConfiguration(board), &reason));
	EXPECT_NE(reason.find("outside family Tag16h5 (30 tags)"), std::string::npos) << reason;

	// A default ChArUco board is readable.
	EXPECT_TRUE(MarkerOpenCV::canDetectOrDraw(generateMarkerConfiguration(MC::CharucoBoardInfo()), nullptr));
}

TEST(MarkerOpenCV, SingleMarkerCornersGiveOpenCVsMarkerPose)
{
	// project our corners of a marker with a known pose; OpenCV's single
	// marker pose estimate must give that pose back
	MC::ArucoMarkerInfo marker;
	marker.id = 1;
	marker.size = 40.0;
	// A single marker yields its four corners.
	const auto points = generateMarkerConfiguration(std::vector<MC::ArucoMarkerInfo>{marker}).markerPoints();
	std::vector<cv::Point3f> object;
	for (const Eigen::Vector3d& p : points)
		object.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()));
	// 800-pixel focal length with the principal point at (320, 240).
	const cv::Matx33d K(800, 0, 320, 0, 800, 240, 0, 0, 1);
	const cv::Vec3d rvec(0.2, -0.3, 0.1), tvec(10, -5, 400);
	std::vector<cv::Point2f> corners;
	// The corners are projected without distortion, so the pose can be recovered almost exactly.
	cv::projectPoints(object, rvec, tvec, K, cv::noArray(), corners);
	std::vector<cv::Vec3d> rvecs, tvecs;
	// The side of 40 passed here equals marker.size; the pose comes back only if our corner order
	// and centring match OpenCV's.
	cv::aruco::estimatePoseSingleMarkers(std::vector<std::vector<cv::Point2f>>{corners}, 40.0f, K, cv::noArray(),
										 rvecs, tvecs);
	ASSERT_EQ(rvecs.size(), 1u);
	EXPECT_LT(cv::norm(rvecs[0] - rvec), 1e-3);
	// The translation tolerance is looser because the marker is 400 units away.
	EXPECT_LT(cv::norm(tvecs[0] - tvec), 1e-1);
}
