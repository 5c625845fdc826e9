// A tag reading is confirmed on its refined square only where the square is
// one a camera can see and its cells show the tag: drawn tags, blurred and
// unevenly lit, are confirmed; another tag, a border cell of the wrong
// colour, a faint patch, a crossed, collapsed or mirrored square are not.

#include "markers/MarkerCorners.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace Kestrava;
using Family = MarkerConfiguration::AprilTagFamily;

namespace {

constexpr int kPixelsPerCell = 8, kQuietCells = 2;

struct Drawn
{
	cv::Mat1b image;
	std::vector<cv::Point2f> corners;    // the tag's square, pixel centres at integers
};

/// The tag's cells drawn upright on white, `change` applied to the cells first.
Drawn draw(Family family, int id, const std::function<void(AprilTagLibrary::Cells&)>& change)
{
	AprilTagLibrary::Cells cells = AprilTagLibrary::cells(family, id);
	change(cells);
	const int side = cells.side + 2 * kQuietCells;
	cv::Mat1b grid(side, side, uchar(255));
	for (int r = 0; r < cells.side; ++r)
		for (int c = 0; c < cells.side; ++c)
			grid(kQuietCells + r, kQuietCells + c) = cells.values[static_cast<size_t>(r * cells.side + c)];
	Drawn out;
	cv::resize(grid, out.image, cv::Size(), kPixelsPerCell, kPixelsPerCell, cv::INTER_NEAREST);
	const float low = static_cast<float>((kQuietCells + cells.margin) * kPixelsPerCell) - 0.5f;
	const float high = low + static_cast<float>(AprilTagLibrary::squareCells(family) * kPixelsPerCell);
	out.corners = {{low, low}, {high, low}, {high, high}, {low, high}};
	return out;
}

/// The first cell of the tag's outermost ring of its own colour that is not a
/// data bit: the black border of a classic tag, the outer black ring of a
/// reversed one.
size_t borderCell(const AprilTagLibrary::Cells& cells)
{
	const int ring = cells.margin > 0 ? cells.margin - 1 : 0;
	return static_cast<size_t>(ring * cells.side + cells.side / 2);
}

void flip(AprilTagLibrary::Cells& cells, size_t i)
{
	cells.values[i] = cells.values[i] ? 0 : 255;
}

struct Case
{
	std::string name;
	Family family;
	std::function<void(AprilTagLibrary::Cells&)> changeCells;
	std::function<void(Drawn&)> photograph;
	bool agree;
};

}    // namespace

TEST(TagCells, TagsAreConfirmedOnTheirCellsAndNothingElseIs)
{
	const auto asDrawn = [](AprilTagLibrary::Cells&) {};
	const auto asIs = [](Drawn&) {};
	// blur of 0.4 cells, light falling by half across the tag, noise
	const auto degraded = [](Drawn& d) {
		cv::Mat1f image;
		d.image.convertTo(image, CV_32F);
		cv::GaussianBlur(image, image, cv::Size(), 0.4 * kPixelsPerCell);
		for (int y = 0; y < image.rows; ++y)
			for (int x = 0; x < image.cols; ++x)
				image(y, x) *= 1.0f - 0.5f * static_cast<float>(x + y) / static_cast<float>(image.cols + image.rows);
		cv::Mat1f noise(image.size());
		cv::randn(noise, 0.0, 4.0);
		image += noise;
		image.convertTo(d.image, CV_8U);
	};
	const auto faint = [](Drawn& d) { d.image.convertTo(d.image, CV_8U, 10.0 / 255.0, 120.0); };
	const auto crossed = [](Drawn& d) { std::swap(d.corners[2], d.corners[3]); };
	const auto collapsed = [](Drawn& d) {
		// a sliver a few pixels high: under a pixel a cell across
		d.corners[2].y = d.corners[1].y + 3.0f;
		d.corners[3].y = d.corners[0].y + 3.0f;
	};
	const auto mirrored = [](Drawn& d) {
		std::swap(d.corners[0], d.corners[1]);
		std::swap(d.corners[2], d.corners[3]);
	};

	const Case cases[] = {
		{"Tag16h5 as drawn", Family::Tag16h5, asDrawn, asIs, true},
		{"Tag16h5 blurred, unevenly lit, noisy", Family::Tag16h5, asDrawn, degraded, true},
		{"Tag36h11 blurred, unevenly lit, noisy", Family::Tag36h11, asDrawn, degraded, true},
		{"TagStandard41h12 blurred, unevenly lit, noisy", Family::TagStandard41h12, asDrawn, degraded, true},
		{"Tag16h5 showing another tag", Family::Tag16h5,
		 [](AprilTagLibrary::Cells& c) { c = AprilTagLibrary::cells(Family::Tag16h5, 11); }, asIs, false},
		{"Tag36h11 showing another tag", Family::Tag36h11,
		 [](AprilTagLibrary::Cells& c) { c = AprilTagLibrary::cells(Family::Tag36h11, 11); }, asIs, false},
		{"Tag16h5 with a white border cell", Family::Tag16h5,
		 [](AprilTagLibrary::Cells& c) { flip(c, borderCell(c)); }, asIs, false},
		{"TagStandard41h12 with a white cell in its black ring", Family::TagStandard41h12,
		 [](AprilTagLibrary::Cells& c) { flip(c, borderCell(c)); }, asIs, false},
		{"Tag16h5 of 10 grey levels", Family::Tag16h5, asDrawn, faint, false},
		{"Tag16h5 on a crossed square", Family::Tag16h5, asDrawn, crossed, false},
		{"Tag16h5 on a collapsed square", Family::Tag16h5, asDrawn, collapsed, false},
		{"Tag16h5 read mirrored", Family::Tag16h5, asDrawn, mirrored, false},
	};
	constexpr int kId = 3;
	for (const Case& c : cases)
	{
		Drawn drawn = draw(c.family, kId, c.changeCells);
		c.photograph(drawn);
		EXPECT_EQ(cellsAgree(drawn.image, drawn.corners, AprilTagLibrary::cells(c.family, kId),
							 AprilTagLibrary::squareCells(c.family)),
				  c.agree)
			<< c.name;
	}
}
