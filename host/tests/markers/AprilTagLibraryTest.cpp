// The AprilTag families from the AprilTag library: the four OpenCV also knows
// are drawn cell for cell as OpenCV draws them, drawn tags of every family
// are found with their ids and corners, and one detector serves several
// threads at once.

#include <kestrava/algorithms/markers/AprilTagLibrary.h>

#include <opencv2/aruco.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace Kestrava;
using Family = MarkerConfiguration::AprilTagFamily;

namespace {

cv::Mat1b cellImage(const AprilTagLibrary::Cells& cells)
{
	// Values are copied in order into a side x side image, so they are taken as row-major with
	// side * side entries.
	cv::Mat1b out(cells.side, cells.side);
	std::copy(cells.values.begin(), cells.values.end(), out.begin());
	return out;
}

/// Tag `id` drawn upright at `pixelsPerCell` on white, `quiet` cells of white around its cells.
cv::Mat1b drawn(Family family, int id, int pixelsPerCell, int quiet, int& margin)
{
	const AprilTagLibrary::Cells cells = AprilTagLibrary::cells(family, id);
	margin = cells.margin;
	cv::Mat1b image(cells.side + 2 * quiet, cells.side + 2 * quiet, uchar(255));
	cellImage(cells).copyTo(image(cv::Rect(quiet, quiet, cells.side, cells.side)));
	cv::Mat1b out;
	// Nearest-neighbour scaling turns each cell into a solid pixelsPerCell block with hard edges.
	cv::resize(image, out, cv::Size(), pixelsPerCell, pixelsPerCell, cv::INTER_NEAREST);
	return out;
}

}    // namespace

TEST(AprilTagLibrary, TheFamiliesOpenCVKnowsAreDrawnAsOpenCVDrawsThem)
{
	const std::pair<Family, int> families[] = {{Family::Tag16h5, cv::aruco::DICT_APRILTAG_16h5},
											   {Family::Tag25h9, cv::aruco::DICT_APRILTAG_25h9},
											   {Family::Tag36h10, cv::aruco::DICT_APRILTAG_36h10},
											   {Family::Tag36h11, cv::aruco::DICT_APRILTAG_36h11}};
	for (const auto& [family, dictionaryId] : families)
	{
		const cv::Ptr<cv::aruco::Dictionary> dictionary = cv::aruco::getPredefinedDictionary(dictionaryId);
		// The code count must match the rows of the OpenCV dictionary, one row per id.
		ASSERT_EQ(AprilTagLibrary::codeCount(family), dictionary->bytesList.rows);
		for (int id = 0; id < AprilTagLibrary::codeCount(family); ++id)
		{
			const AprilTagLibrary::Cells cells = AprilTagLibrary::cells(family, id);
			ASSERT_EQ(cells.margin, 0);
			ASSERT_EQ(cells.side, AprilTagLibrary::squareCells(family));
			cv::Mat1b expected;
			// With a side of cells.side pixels and a border of 1, OpenCV draws one pixel per cell.
			// Since the margin is 0, this lines up cell for cell with cellImage.
			dictionary->drawMarker(id, cells.side, expected, 1);
			ASSERT_EQ(cv::countNonZero(cellImage(cells) != expected), 0) << aprilTagFamilyName(family) << " " << id;
		}
	}
	// Both an id at or past the family's code count and a negative id are refused.
	EXPECT_THROW(AprilTagLibrary::cells(Family::Tag16h5, 30), std::invalid_argument);
	EXPECT_THROW(AprilTagLibrary::cells(Family::Tag16h5, -1), std::invalid_argument);
}

TEST(AprilTagLibrary, DrawnTagsOfEveryFamilyAreFoundWithTheirIdsAndCorners)
{
	constexpr int kPixels = 10, kQuiet = 2;
	// The loop casts each integer from 0 through TagStandard52h13, so every enumerator in that
	// range is tested.
	for (int f = 0; f <= static_cast<int>(Family::TagStandard52h13); ++f)
	{
		const Family family = static_cast<Family>(f);
		// The last id of each family is used.
		const int id = AprilTagLibrary::codeCount(family) - 1;
		int margin = 0;
		const cv::Mat1b image = drawn(family, id, kPixels, kQuiet, margin);
		const AprilTagLibrary::Detector detector(family);
		const std::vector<AprilTagLibrary::Found> found = detector.detect(image.data, image.cols, image.rows, image.step);
		ASSERT_EQ(found.size(), 1u) << aprilTagFamilyName(family);
		EXPECT_EQ(found[0].id, id);
		// top-left, top-right, bottom-right, bottom-left of the square, pixel centres at integers
		const float low = (kQuiet + margin) * kPixels - 0.5f;
		const float high = low + AprilTagLibrary::squareCells(family) * kPixels;
		const float expected[4][2] = {{low, low}, {high, low}, {high, high}, {low, high}};
		for (int c = 0; c < 4; ++c)
		{
			EXPECT_NEAR(found[0].corners[static_cast<size_t>(c)][0], expected[c][0], 0.5) << aprilTagFamilyName(family);
			EXPECT_NEAR(found[0].corners[static_cast<size_t>(c)][1], expected[c][1], 0.5) << aprilTagFamilyName(family);
		}
	}
}

TEST(AprilTagLibrary, OneDetectorServesSeveralThreadsAtOnce)
{
	int margin = 0;
	const cv::Mat1b image = drawn(Family::TagStandard41h12, 7, 8, 2, margin);
	const AprilTagLibrary::Detector detector(Family::TagStandard41h12);
	const std::vector<AprilTagLibrary::Found> alone = detector.detect(image.data, image.cols, image.rows, image.step);
	ASSERT_EQ(alone.size(), 1u);
	// Six threads call detect five times each on the one const detector and image. Each thread
	// writes only its own slot of results.
	std::vector<std::vector<AprilTagLibrary::Found>> results(6);
	std::vector<std::thread> threads;
	for (auto& result : results)
		threads.emplace_back([&] {
			for (int k = 0; k < 5; ++k)
				result = detector.detect(image.data, image.cols, image.rows, image.step);
		});
	for (std::thread& t : threads)
		t.join();
	for (const auto& result : results)
	{
		ASSERT_EQ(result.size(), 1u);
		EXPECT_EQ(result[0].id, 7);
		// Every thread must give exactly the corners of the single-threaded call.
		EXPECT_EQ(result[0].corners, alone[0].corners);
	}
}

TEST(AprilTagLibrary, ImagesTooSmallForATagHoldNone)
{
	// the library itself crashes or never returns on images of one or two rows
	const cv::Mat1b white(700, 700, uchar(255));
	const AprilTagLibrary::Detector detector(Family::Tag36h11);
	// Each size is a view into the same white buffer with its full step, and every one must yield
	// no tags.
	for (const cv::Size size : {cv::Size(1, 1), cv::Size(700, 1), cv::Size(700, 2), cv::Size(2, 700), cv::Size(7, 7)})
		EXPECT_TRUE(detector.detect(white.data, size.width, size.height, white.step).empty()) << size;
	// A null buffer, and a step of 600 that is shorter than the 700-pixel width, also give an
	// empty result.
	EXPECT_TRUE(detector.detect(nullptr, 700, 700, 700).empty());
	EXPECT_TRUE(detector.detect(white.data, 700, 700, 600).empty());
}
