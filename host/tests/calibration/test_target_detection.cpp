// The shared target detection on targets drawn by the marker generation: every
// kind is found at the pixels where the drawing put its points, each point
// named by its index among the target's points (also when only part of the
// target is in view); the algorithms refuse what they cannot read.

#include <kestrava/algorithms/calibration/CameraCalibrationAlgorithm.h>
#include <kestrava/algorithms/markers/MarkerDetectionAlgorithm.h>
#include <kestrava/algorithms/markers/MarkerGenerationAlgorithm.h>
#include <kestrava/algorithms/markers/TargetDetector.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/data/SharedImageSet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>

using namespace Kestrava;
using MC = MarkerConfiguration;

namespace {

constexpr double kDpi = 127.0;    // 5 pixels per millimetre
constexpr double kPixelsPerMm = kDpi / 25.4;
// White border around every drawing, 10 mm or 50 pixels; drawnPixel adds it to every point.
constexpr int kPaddingMm = 10;

// One parameter of DrawnTarget; name also becomes the test's name.
struct TargetCase
{
	std::string name;
	// Builds a fresh configuration each time it is called.
	std::function<MC()> make;
	/// Where the drawing of the target starts, in target coordinates.
	Eigen::Vector2d drawingOrigin;
	/// Markers in the target (0 for plain boards).
	int markers;
};

MC chessboard()
{
	MC c;
	MC::ChessboardInfo b;
	b.gridSize = Eigen::Vector2i(6, 5);
	c.setChessboardParameters(b);
	c.setMarkerType(MC::Chessboard);
	return c;
}

// Cells of 30 mm with 20 mm markers numbered from 4; 15 markers for 30 cells.
MC charucoBoard()
{
	MC c;
	MC::CharucoBoardInfo b;
	b.gridSize = Eigen::Vector2i(6, 5);
	b.cellSize = 30.0;
	b.markerSize = 20.0;
	b.startingMarker = 4;
	c.setCharucoBoardParameters(b);
	c.setMarkerType(MC::CharucoBoard);
	return c;
}

// 4 by 3 markers starting at id 10, so 12 markers are expected.
MC arucoBoard()
{
	MC c;
	MC::ArucoBoardInfo b;
	b.gridSize = Eigen::Vector2i(4, 3);
	b.startingMarker = 10;
	c.setArucoBoardParameters(b);
	c.setMarkerType(MC::ArucoBoard);
	return c;
}

// 3 by 3 tags, 9 markers.
MC aprilTagBoard()
{
	MC c;
	MC::AprilTagBoardInfo b;
	b.gridSize = Eigen::Vector2i(3, 3);
	b.family = MC::AprilTagFamily::Tag16h5;
	c.setAprilTagBoardParameters(b);
	c.setMarkerType(MC::AprilTagBoard);
	return c;
}

// Symmetric grids are 6 by 4 and asymmetric ones 4 by 7.
MC circleBoard(bool symmetric)
{
	MC c;
	MC::CircleBoardInfo b;
	b.gridSize = symmetric ? Eigen::Vector2i(6, 4) : Eigen::Vector2i(4, 7);
	b.symmetricGrid = symmetric;
	c.setCircleBoardParameters(b);
	c.setMarkerType(MC::CircleBoard);
	return c;
}

/// One ArUco marker of 40 mm; single markers are drawn one per image.
MC arucoMarker()
{
	MC c;
	MC::ArucoMarkerInfo m;
	m.id = 23;
	m.size = 40.0;
	c.addArucoMarker(m);
	c.setMarkerType(MC::ArucoMarkerList);
	return c;
}

std::vector<TargetCase> targetCases()
{
	// single markers and circles (1 cm across) are drawn from their top-left edge
	return {
		{"Chessboard", chessboard, Eigen::Vector2d(-30, -30), 0},
		{"CharucoBoard", charucoBoard, Eigen::Vector2d(0, 0), 15},
		{"ArucoBoard", arucoBoard, Eigen::Vector2d(0, 0), 12},
		{"AprilTagBoard", aprilTagBoard, Eigen::Vector2d(0, 0), 9},
		{"SymmetricCircles", [] { return circleBoard(true); }, Eigen::Vector2d(-5, -5), 0},
		{"AsymmetricCircles", [] { return circleBoard(false); }, Eigen::Vector2d(-5, -5), 0},
		{"ArucoMarker", arucoMarker, Eigen::Vector2d(-20, -20), 1},
	};
}

/// The target drawn at kDpi with kPaddingMm of white around it.
std::unique_ptr<SharedImageSet> drawn(const MC& configuration)
{
	MarkerGenerationAlgorithm generation;
	MC copy = configuration;
	generation.p_markerConfiguration.setValue(copy);
	generation.p_dpi = kDpi;
	generation.p_padding = kPaddingMm;
	generation.compute();
	// EXPECT rather than ASSERT, since this helper returns a value; callers assert on the images
	// they get.
	EXPECT_EQ(generation.status(), Algorithm::Success);
	OwningDataList outputs = generation.takeOutput();
	return outputs.extractFirst<SharedImageSet>(Data::Any);
}

/// The pixel where the drawing puts a target point (pixel centres on integers).
Eigen::Vector2d drawnPixel(const Eigen::Vector3d& point, const Eigen::Vector2d& drawingOrigin, bool yUp)
{
	// Single markers have y pointing up and are drawn with it flipped. For point (30,0,0), origin
	// (0,0) and y down: (30 + 10, 0 + 10) * 5 - 0.5 gives pixel (199.5, 49.5).
	Eigen::Vector2d mm(point.x(), yUp ? -point.y() : point.y());
	return (mm - drawingOrigin + Eigen::Vector2d::Constant(kPaddingMm)) * kPixelsPerMm -
		   Eigen::Vector2d::Constant(0.5);
}

/// The left `width` columns of an image.
Image leftPart(const Image& image, int width)
{
	// Handles one-channel byte images only; rows are copied one at a time because the source and
	// output widths differ.
	Image out(PixelType::UByte, width, image.height(), 1, 1);
	for (int r = 0; r < image.height(); ++r)
		std::memcpy(static_cast<uint8_t*>(out.data()) + static_cast<size_t>(r) * static_cast<size_t>(width),
					static_cast<const uint8_t*>(image.data()) + static_cast<size_t>(r) * static_cast<size_t>(image.width()),
					static_cast<size_t>(width));
	return out;
}

class DrawnTarget : public ::testing::TestWithParam<TargetCase>
{
};

}    // namespace

TEST_P(DrawnTarget, IsFoundWhereItWasDrawnWithEveryPointNamed)
{
	const TargetCase& target = GetParam();
	const MC configuration = target.make();
	const std::vector<Eigen::Vector3d> points = configuration.markerPoints();
	const auto images = drawn(configuration);
	// Each of these kinds draws as exactly one image.
	ASSERT_TRUE(images && images->size() == 1);

	const TargetDetector detector(configuration);
	const TargetDetection found = detector.detect(*images->get(0)->img());
	// Every point of the target must be found, with none missing or extra.
	ASSERT_EQ(found.size(), static_cast<int>(points.size()));
	const bool yUp = configuration.markerType() == MC::ArucoMarkerList;
	for (int i = 0; i < found.size(); ++i)
	{
		const size_t index = static_cast<size_t>(found.pointIndices[static_cast<size_t>(i)]);
		EXPECT_EQ(index, static_cast<size_t>(i)) << "points come in the target's order";
		EXPECT_EQ(found.objectPoints[static_cast<size_t>(i)], points[index]);
		// Within a quarter pixel of where the drawing put it.
		EXPECT_LT((found.imagePoints[static_cast<size_t>(i)] - drawnPixel(points[index], target.drawingOrigin, yUp)).norm(),
				  0.25)
			<< "point " << i;
	}
	EXPECT_EQ(static_cast<int>(found.markerIds.size()), target.markers);
	// Marker ids come out in ascending order.
	EXPECT_TRUE(std::is_sorted(found.markerIds.begin(), found.markerIds.end()));
}

// Each case runs under its own name, such as
// EveryKind/DrawnTarget.IsFoundWhereItWasDrawnWithEveryPointNamed/Chessboard.
INSTANTIATE_TEST_SUITE_P(EveryKind, DrawnTarget, ::testing::ValuesIn(targetCases()),
						 [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

TEST(TargetDetector, NamesThePointsOfAPartlyVisibleBoard)
{
	const MC configuration = charucoBoard();
	const std::vector<Eigen::Vector3d> points = configuration.markerPoints();
	const auto images = drawn(configuration);
	// squares 0 to 2 and half of square 3 (whose markers are cut)
	const Image& whole = *images->get(0)->img();
	// (10 + 3.5 * 30) * 5 = 575 columns: the padding plus three and a half squares.
	const Image half = leftPart(whole, static_cast<int>((kPaddingMm + 3.5 * 30) * kPixelsPerMm));

	const TargetDetection found = TargetDetector(configuration).detect(half);
	// the inner corners next to two found markers: x = 30 and 60 on 4 rows
	ASSERT_EQ(found.size(), 8);
	for (int i = 0; i < found.size(); ++i)
	{
		const Eigen::Vector3d& point = points[static_cast<size_t>(found.pointIndices[static_cast<size_t>(i)])];
		EXPECT_LE(point.x(), 60.0);
		EXPECT_EQ(found.objectPoints[static_cast<size_t>(i)], point);
		EXPECT_LT((found.imagePoints[static_cast<size_t>(i)] - drawnPixel(point, Eigen::Vector2d::Zero(), false)).norm(), 0.25);
	}
	// markers fill the squares where x + y is odd, numbered row by row from 4
	EXPECT_EQ(found.markerIds, (std::vector<int>{4, 7, 8, 10, 13, 14, 16}));
}

TEST(TargetDetector, RefusesTargetsItCannotRead)
{
	MC stags;
	stags.addSTag(MC::STagInfo{});
	stags.setMarkerType(MC::STagList);
	// Configurations the detector cannot read are refused when it is constructed, not when it
	// detects.
	EXPECT_THROW(TargetDetector{stags}, PySDKDevTools::IncompatibleError);

	MC invalid = chessboard();
	MC::ChessboardInfo board;
	board.gridSize = Eigen::Vector2i(0, 0);
	invalid.setChessboardParameters(board);
	// An empty grid throws invalid_argument rather than IncompatibleError.
	EXPECT_THROW(TargetDetector{invalid}, std::invalid_argument);
}

TEST(TargetDetector, ReadsGreyAndRGBBytesOnly)
{
	// Only UByte images in the two shapes accepted here can be read; four components, a different
	// fourth argument, float pixels and null are refused.
	EXPECT_TRUE(TargetDetector::canRead(std::make_shared<Image>(PixelType::UByte, 4, 4, 1, 1).get()));
	EXPECT_TRUE(TargetDetector::canRead(std::make_shared<Image>(PixelType::UByte, 4, 4, 1, 3).get()));
	EXPECT_FALSE(TargetDetector::canRead(std::make_shared<Image>(PixelType::UByte, 4, 4, 1, 4).get()));
	EXPECT_FALSE(TargetDetector::canRead(std::make_shared<Image>(PixelType::UByte, 4, 4, 2, 1).get()));
	EXPECT_FALSE(TargetDetector::canRead(std::make_shared<Image>(PixelType::Float, 4, 4, 1, 1).get()));
	EXPECT_FALSE(TargetDetector::canRead(nullptr));

	SharedImageSet images;
	images.add(std::make_shared<SharedImage>(std::make_shared<Image>(PixelType::UByte, 8, 8, 1, 1)));
	images.add(std::make_shared<SharedImage>(std::make_shared<Image>(PixelType::UShort, 8, 8, 1, 1)));
	// One unreadable image in a set makes detectAll throw for the whole set rather than skip that
	// image.
	EXPECT_THROW(TargetDetector(chessboard()).detectAll(images), std::invalid_argument);
}

TEST(MarkerDetectionAlgorithm, IsCompatibleWithOneSetOfReadableImagesOnly)
{
	SharedImageSet grey, empty, floats;
	grey.add(std::make_shared<SharedImage>(std::make_shared<Image>(PixelType::UByte, 8, 8, 1, 1)));
	floats.add(std::make_shared<SharedImage>(std::make_shared<Image>(PixelType::Float, 8, 8, 1, 1)));
	// Exactly one non-null, non-empty set of readable images is accepted.
	EXPECT_TRUE(MarkerDetectionAlgorithm::createCompatible(DataList{&grey}, nullptr));
	EXPECT_FALSE(MarkerDetectionAlgorithm::createCompatible(DataList{&grey, &grey}, nullptr));
	EXPECT_FALSE(MarkerDetectionAlgorithm::createCompatible(DataList{nullptr}, nullptr));
	EXPECT_FALSE(MarkerDetectionAlgorithm::createCompatible(DataList{&empty}, nullptr));
	EXPECT_FALSE(MarkerDetectionAlgorithm::createCompatible(DataList{&floats}, nullptr));

	Algorithm* created = nullptr;
	ASSERT_TRUE(MarkerDetectionAlgorithm::createCompatible(DataList{&grey}, &created));
	std::unique_ptr<Algorithm> owned(created);
	EXPECT_NE(dynamic_cast<MarkerDetectionAlgorithm*>(owned.get()), nullptr);
}

TEST(CameraCalibrationAlgorithm, WithoutImagesFailsAndLeavesNoResults)
{
	// Without images the calibration ends as InvalidInput and leaves both camera poses and image
	// points empty.
	CameraCalibrationAlgorithm nothing(nullptr);
	nothing.markerConfiguration = chessboard();
	nothing.compute();
	EXPECT_EQ(nothing.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(nothing.cameraPoses(nullptr).empty());
	EXPECT_TRUE(nothing.imagePoints().empty());
}

TEST(MarkerGenerationAlgorithm, RefusesWhatCannotBeDrawn)
{
	// Each lambda makes one setting unusable: negative padding, and a dpi of zero, infinity or
	// 1e6.
	const std::vector<std::function<void(MarkerGenerationAlgorithm&)>> settings = {
		[](MarkerGenerationAlgorithm& a) { a.p_padding = -1; },
		[](MarkerGenerationAlgorithm& a) { a.p_dpi = 0.0; },
		[](MarkerGenerationAlgorithm& a) { a.p_dpi = std::numeric_limits<double>::infinity(); },
		[](MarkerGenerationAlgorithm& a) { a.p_dpi = 1e6; },
	};
	for (const auto& set : settings)
	{
		MarkerGenerationAlgorithm generation;
		MC board = chessboard();
		generation.p_markerConfiguration.setValue(board);
		set(generation);
		generation.compute();
		EXPECT_EQ(generation.status(), Algorithm::InvalidInput);
		// A refused drawing produces no output at all.
		EXPECT_TRUE(generation.takeOutput().empty());
	}
}
