/*
 * Lays out marker configurations as sheets measured in millimetres and draws them. A MarkerSheet
 * holds black squares, markers as cell grids placed by a corner and two side vectors, and circles
 * that share one diameter. markerSheets builds one sheet per board or per single marker, then pad
 * moves the content to the padding margin and sets the sheet size. rasterInto renders a sheet into
 * an 8-bit image: white, then squares, then markers, then anti-aliased discs. svg writes the same
 * shapes as vector elements, and combineSheets tiles several sheets' markers into one grid.
 */
#include "MarkerSheet.h"

#include <kestrava/algorithms/markers/AprilTagLibrary.h>
#include <kestrava/algorithms/markers/MarkerOpenCV.h>
#include <kestrava/algorithms/parallel/ParallelFor.h>

#include <opencv2/aruco.hpp>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/imgproc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Kestrava {

using MC = MarkerConfiguration;

namespace {

/// The cells of a marker: its bits inside `borderBits` black cells.
cv::Mat1b markerCells(const cv::Ptr<cv::aruco::Dictionary>& dictionary, int id, int borderBits)
{
	// The id is checked against the dictionary's row count, and the border is limited to 1 to 8
	// cells, before drawing.
	if (id < 0 || id >= dictionary->bytesList.rows)
		throw std::invalid_argument(
			fmt::format("Marker id {} is outside its dictionary ({} markers)", id, dictionary->bytesList.rows));
	if (borderBits < 1 || borderBits > 8)
		throw std::invalid_argument(fmt::format("A marker border of {} cells cannot be drawn", borderBits));
	cv::Mat1b cells;
	// A side of markerSize + 2 * borderBits pixels gives one pixel per cell, so a 4 x 4 marker
	// with a border of 1 becomes a 6 x 6 matrix of 0 (black) and 255 (white).
	dictionary->drawMarker(id, dictionary->markerSize + 2 * borderBits, cells, borderBits);
	return cells;
}

/// An upright marker of side `side` with its top-left corner at `corner`.
MarkerSheet::Cells uprightCells(const cv::Mat1b& bits, const cv::Point2d& corner, double side)
{
	// Right runs along +x and down along +y, so the marker is unrotated.
	return {bits, corner, cv::Point2d(side, 0), cv::Point2d(0, side)};
}

/// A board's markers where the board places them (corner 0 is the top-left
/// of the marker image, corner 1 the top-right, corner 3 the bottom-left).
void addBoardMarkers(MarkerSheet& sheet, const cv::aruco::Board& board, int borderBits)
{
	// objPoints holds four corners per marker. Corners 0, 1 and 3 give the origin and both side
	// vectors, so a turned or mirrored placement carries over to the sheet.
	for (size_t k = 0; k < board.ids.size(); ++k)
	{
		const std::vector<cv::Point3f>& c = board.objPoints[k];
		const cv::Point2d origin(c[0].x, c[0].y);
		sheet.markers.push_back({markerCells(board.dictionary, board.ids[k], borderBits), origin,
								 cv::Point2d(c[1].x, c[1].y) - origin, cv::Point2d(c[3].x, c[3].y) - origin});
	}
}

/// An AprilTag whose square has its top-left corner at `corner` and the
/// sides `right` and `down`; the cells of a reversed border reach beyond it.
MarkerSheet::Cells aprilTagCells(MC::AprilTagFamily family, int id, const cv::Point2d& corner,
								 const cv::Point2d& right, const cv::Point2d& down)
{
	// The tag's values are copied row by row into a side x side matrix.
	const AprilTagLibrary::Cells tag = AprilTagLibrary::cells(family, id);
	cv::Mat1b bits(tag.side, tag.side);
	std::copy(tag.values.begin(), tag.values.end(), bits.begin());
	// For example, with side 10 and margin 1, 8 cells span the square. A right side of (80, 0)
	// gives cellRight (10, 0), the corner moves by (-10, -10), and the full side becomes (100, 0),
	// so the margin cells surround the square.
	const double cellsOfSquare = tag.side - 2 * tag.margin;
	const cv::Point2d cellRight = right / cellsOfSquare, cellDown = down / cellsOfSquare;
	return {bits, corner - (cellRight + cellDown) * tag.margin, cellRight * tag.side, cellDown * tag.side};
}

void addAprilTagBoard(MarkerSheet& sheet, const MC& configuration)
{
	const MC::AprilTagBoardInfo& b = configuration.aprilTagBoardParameters();
	// the cells a reversed border adds around each square must not reach the next tag
	const int margin = AprilTagLibrary::cells(b.family, 0).margin;
	// For example, margin 1, squareCells 8 and markerSize 80 need a separation of 20 mm, 10 mm
	// beyond each square. The tolerance of 1e-9 * markerSize lets rounding error pass.
	const double needed = 2.0 * margin * b.markerSize / AprilTagLibrary::squareCells(b.family);
	if (b.markerSeparation < needed - 1e-9 * b.markerSize)
		throw std::invalid_argument(fmt::format(
			"AprilTags of family {} and size {} mm reach {} mm beyond their squares: a board of them needs a "
			"marker separation of at least {} mm to be drawn",
			aprilTagFamilyName(b.family), b.markerSize, needed / 2, needed));
	const std::vector<Eigen::Vector3d> points = configuration.markerPoints();
	// Tag ids are the marker index k from 0 in point order, the same ids
	// MarkerOpenCV::aprilTagBoard gives the board.
	for (size_t k = 0; k < points.size() / 4; ++k)
	{
		const cv::Point2d origin(points[4 * k].x(), points[4 * k].y());
		const cv::Point2d right = cv::Point2d(points[4 * k + 1].x(), points[4 * k + 1].y()) - origin;
		const cv::Point2d down = cv::Point2d(points[4 * k + 3].x(), points[4 * k + 3].y()) - origin;
		sheet.markers.push_back(aprilTagCells(b.family, static_cast<int>(k), origin, right, down));
	}
}

cv::Rect2d boundsOf(const std::vector<cv::Point2d>& points)
{
	// The bounds start inverted (low at +infinity, high at -infinity), so the first point sets
	// both.
	cv::Point2d low(HUGE_VAL, HUGE_VAL), high(-HUGE_VAL, -HUGE_VAL);
	for (const cv::Point2d& p : points)
	{
		low = cv::Point2d(std::min(low.x, p.x), std::min(low.y, p.y));
		high = cv::Point2d(std::max(high.x, p.x), std::max(high.y, p.y));
	}
	return cv::Rect2d(low, high);
}

cv::Rect2d markerBounds(const std::vector<MarkerSheet::Cells>& markers)
{
	std::vector<cv::Point2d> corners;
	for (const MarkerSheet::Cells& m : markers)
		corners.insert(corners.end(), {m.corner, m.corner + m.right, m.corner + m.down, m.corner + m.right + m.down});
	return boundsOf(corners);
}

MarkerSheet chessboard(const MC::ChessboardInfo& b)
{
	MarkerSheet sheet;
	const double cx = b.cellSize.x(), cy = b.cellSize.y();
	// (grid + 1) squares per side around the inner corners, the top-left one black
	for (int j = 0; j <= b.gridSize.y(); ++j)
		for (int i = 0; i <= b.gridSize.x(); ++i)
			if ((i + j) % 2 == 0)
				sheet.squares.emplace_back((i - 1) * cx, (j - 1) * cy, cx, cy);
	return sheet;
}

MarkerSheet charucoBoard(const MC::CharucoBoardInfo& b)
{
	MarkerSheet sheet;
	const double cell = b.cellSize;
	// gridSize counts squares here. The markers come from OpenCV's own board, so their placement
	// matches the board used to detect them.
	for (int j = 0; j < b.gridSize.y(); ++j)
		for (int i = 0; i < b.gridSize.x(); ++i)
			if ((i + j) % 2 == 0)
				sheet.squares.emplace_back(i * cell, j * cell, cell, cell);
	addBoardMarkers(sheet, *MarkerOpenCV::charucoBoard(b), b.detectorParameters.markerBorderBits);
	return sheet;
}

MarkerSheet circleBoard(const MC& configuration, double diameter)
{
	// isfinite also rejects a NaN diameter.
	if (!std::isfinite(diameter) || diameter <= 0)
		throw std::invalid_argument(fmt::format("A circle diameter of {} mm cannot be drawn", diameter));
	MarkerSheet sheet;
	// A sheet stores one diameter that every circle shares.
	sheet.circleDiameter = diameter;
	for (const Eigen::Vector3d& p : configuration.markerPoints())
		sheet.circleCentres.emplace_back(p.x(), p.y());
	return sheet;
}

cv::Rect2d contentOf(const MarkerSheet& sheet)
{
	// Takes the bounding box of every shape, with each circle widened by its radius.
	std::vector<cv::Point2d> points;
	for (const cv::Rect2d& r : sheet.squares)
		points.insert(points.end(), {r.tl(), r.br()});
	const double radius = sheet.circleDiameter / 2;
	for (const cv::Point2d& c : sheet.circleCentres)
		points.insert(points.end(), {c - cv::Point2d(radius, radius), c + cv::Point2d(radius, radius)});
	if (!sheet.markers.empty())
	{
		const cv::Rect2d m = markerBounds(sheet.markers);
		points.insert(points.end(), {m.tl(), m.br()});
	}
	return boundsOf(points);
}

/// One sheet per single marker, each holding the marker upright.
std::vector<MarkerSheet> singleMarkers(const MC& configuration)
{
	std::vector<MarkerSheet> out;
	// Every single-marker sheet places its marker at the origin; pad moves it later.
	auto add = [&out](const cv::Mat1b& cells, double side) {
		MarkerSheet sheet;
		sheet.markers.push_back(uprightCells(cells, cv::Point2d(0, 0), side));
		out.push_back(std::move(sheet));
	};
	// Any type other than ArucoMarkerList is treated as an AprilTag list; markerSheets calls this
	// only for those two types.
	if (configuration.markerType() == MC::ArucoMarkerList)
		for (const MC::ArucoMarkerInfo& m : configuration.ArucoMarkers())
			add(markerCells(MarkerOpenCV::dictionary(m.dictionary), m.id, m.detectorParameters.markerBorderBits),
				m.size);
	else
		for (const MC::AprilTagInfo& t : configuration.AprilTags())
		{
			MarkerSheet sheet;
			// aprilTagCells puts margin cells at negative coordinates, and contentOf counts them,
			// so the padding is measured from the outermost cell.
			sheet.markers.push_back(
				aprilTagCells(t.family, t.id, cv::Point2d(0, 0), cv::Point2d(t.markerSize, 0), cv::Point2d(0, t.markerSize)));
			out.push_back(std::move(sheet));
		}
	return out;
}

/// A black disc, each pixel as dark as the share of it the disc covers
/// (measured on a 4 x 4 grid of points per pixel near the rim).
void drawDisc(cv::Mat1b& image, const cv::Point2d& centre, double radius)
{
	constexpr int kSamples = 4;
	// The box is clipped to the image; the + 1 on the upper ends is there because the loops stop
	// before x1 and y1.
	const int x0 = std::max(0, static_cast<int>(std::floor(centre.x - radius)));
	const int y0 = std::max(0, static_cast<int>(std::floor(centre.y - radius)));
	const int x1 = std::min(image.cols, static_cast<int>(std::ceil(centre.x + radius)) + 1);
	const int y1 = std::min(image.rows, static_cast<int>(std::ceil(centre.y + radius)) + 1);
	const double r2 = radius * radius;
	for (int y = y0; y < y1; ++y)
		for (int x = x0; x < x1; ++x)
		{
			// pixel (x, y) covers [x, x + 1) x [y, y + 1) in sheet pixels
			const double dx = x + 0.5 - centre.x, dy = y + 0.5 - centre.y;
			const double d = std::hypot(dx, dy);
			double covered;
			// 0.75 is more than half a pixel's diagonal (about 0.707), so a pixel whose centre is
			// that far inside is fully covered and one that far outside is untouched. Only the
			// ring between them is sampled.
			if (d <= radius - 0.75)
				covered = 1.0;
			else if (d >= radius + 0.75)
				continue;
			else
			{
				int inside = 0;
				for (int j = 0; j < kSamples; ++j)
					for (int i = 0; i < kSamples; ++i)
					{
						const double sx = x + (i + 0.5) / kSamples - centre.x, sy = y + (j + 0.5) / kSamples - centre.y;
						inside += sx * sx + sy * sy <= r2;
					}
				// For example, 10 of 16 samples inside gives 0.625 coverage.
				covered = static_cast<double>(inside) / (kSamples * kSamples);
			}
			// The existing value is scaled rather than replaced, so overlapping discs darken each
			// other. A white pixel with 0.625 coverage becomes lround(255 * 0.375) = 96.
			image(y, x) = static_cast<uchar>(std::lround(image(y, x) * (1.0 - covered)));
		}
}

std::string number(double value)
{
	// Fixed six decimals keep the SVG numbers in plain notation.
	return fmt::format("{:.6f}", value);
}

}    // namespace

void MarkerSheet::pad(const cv::Rect2d& content, double padding)
{
	// For example, content at x = -5 with padding 10 gives a shift of 15, so the content starts at
	// x = 10 and the width becomes content width + 20.
	const cv::Point2d shift(padding - content.x, padding - content.y);
	for (cv::Rect2d& r : squares)
		r += shift;
	for (Cells& m : markers)
		m.corner += shift;
	for (cv::Point2d& c : circleCentres)
		c += shift;
	width = content.width + 2 * padding;
	height = content.height + 2 * padding;
}

cv::Size MarkerSheet::rasterSize(double pixelsPerMm) const
{
	// Sides are rounded to the nearest pixel, with at least 1: 210 mm at 300 dpi (≈ 11.81 px/mm)
	// gives 2480 pixels.
	return cv::Size(std::max(1, static_cast<int>(std::lround(width * pixelsPerMm))),
					std::max(1, static_cast<int>(std::lround(height * pixelsPerMm))));
}

double MarkerSheet::shapePixels(double ppm) const
{
	double area = 0.0;
	for (const cv::Rect2d& r : squares)
		area += r.area();
	for (const Cells& m : markers)
		area += markerBounds({m}).area();
	area += static_cast<double>(circleCentres.size()) * circleDiameter * circleDiameter;
	return area * ppm * ppm;
}

cv::Mat1b MarkerSheet::raster(double ppm) const
{
	// Allocates an image of the raster size and leaves the drawing to rasterInto.
	cv::Mat1b image(rasterSize(ppm));
	rasterInto(ppm, image);
	return image;
}

void MarkerSheet::rasterInto(double ppm, cv::Mat1b& image) const
{
	// The image must already have the raster size for this ppm; any other size throws before
	// anything is drawn.
	if (image.size() != rasterSize(ppm))
		throw std::invalid_argument("A marker sheet is drawn into an image of its raster size");
	const cv::Rect whole(0, 0, image.cols, image.rows);
	// Converts millimetres to pixel coordinates by rounding to the nearest pixel.
	auto pixel = [ppm](double mm) { return static_cast<int>(std::lround(mm * ppm)); };
	std::vector<cv::Rect> blackSquares;
	for (const cv::Rect2d& r : squares)
	{
		// Each square is converted to pixels and clipped to the image; squares entirely outside
		// are dropped.
		const cv::Rect area = cv::Rect(cv::Point(pixel(r.x), pixel(r.y)), cv::Point(pixel(r.br().x), pixel(r.br().y))) & whole;
		if (!area.empty())
			blackSquares.push_back(area);
	}
	// Each pixel takes the cell its centre falls in. An upright marker maps
	// columns and rows to cells separately (the same products as the full
	// mapping, whose other terms are exact zeros), so that its rows are runs
	// of table look-ups; markers turned on the sheet map every pixel.
	struct Placed
	{
		const Cells* marker;
		cv::Rect area;
		cv::Matx22d toCells;
		std::vector<int> rowCell;    // -1 outside the marker; empty when turned
		// upright: the pixels of each row of cells between the first and the
		// last column inside the marker (a marker row is one of n patterns)
		int firstColumn = 0;
		cv::Mat1b rowPatterns;
	};
	// Returns -1 outside [0, n), so a pixel off the marker never indexes its bits.
	auto cellOf = [](double value, int n) { return value >= 0 && value < n ? static_cast<int>(value) : -1; };
	std::vector<Placed> placed;
	for (const Cells& m : markers)
	{
		const int n = m.bits.rows;
		// toCells inverts the matrix whose columns are right and down, then scales it by n,
		// mapping a millimetre offset from the corner to cell coordinates. For example, right (50,
		// 0), down (0, 50) and n 10 give diag(0.2, 0.2), so an offset of 25 mm lands in cell 5.
		Placed p{&m, {}, cv::Matx22d(m.right.x, m.down.x, m.right.y, m.down.y).inv() * n, {}, 0, {}};
		std::vector<cv::Point2d> corners = {m.corner, m.corner + m.right, m.corner + m.down, m.corner + m.right + m.down};
		const cv::Rect2d bounds = boundsOf(corners);
		// One extra pixel around the rounded bounds catches edge pixels whose centres still fall
		// inside the marker.
		p.area = cv::Rect(cv::Point(pixel(bounds.x) - 1, pixel(bounds.y) - 1),
						  cv::Point(pixel(bounds.br().x) + 1, pixel(bounds.br().y) + 1)) &
				 whole;
		if (p.area.empty())
			continue;
		// Both off-diagonal terms being exactly zero means the sides are axis-aligned, so the cell
		// column depends only on x and the cell row only on y.
		if (p.toCells(0, 1) == 0.0 && p.toCells(1, 0) == 0.0)
		{
			// the cell of a column is monotonic in x: the columns inside the
			// marker are one run
			std::vector<int> columnCell;
			for (int x = p.area.x; x < p.area.br().x; ++x)
			{
				// Only the x offset matters here, because the y term is multiplied by a zero.
				const int cell = cellOf((p.toCells * cv::Vec2d((x + 0.5) / ppm - m.corner.x, 0.0))[0], n);
				if (cell < 0)
					continue;
				if (columnCell.empty())
					p.firstColumn = x;
				columnCell.push_back(cell);
			}
			for (int y = p.area.y; y < p.area.br().y; ++y)
				p.rowCell.push_back(cellOf((p.toCells * cv::Vec2d(0.0, (y + 0.5) / ppm - m.corner.y))[1], n));
			// One pattern per cell row, as wide as the run of pixel columns inside the marker.
			p.rowPatterns.create(n, static_cast<int>(columnCell.size()));
			// A marker with no pixel column inside it gets no patterns, and rowCell then still
			// skips it row by row.
			for (int r = 0; r < n && !columnCell.empty(); ++r)
				for (size_t i = 0; i < columnCell.size(); ++i)
					p.rowPatterns(r, static_cast<int>(i)) = m.bits(r, columnCell[i]) ? 255 : 0;
		}
		placed.push_back(std::move(p));
	}
	// rows on all cores, each white, then its squares, then its markers in
	// order, so that later shapes cover earlier ones
	Parallel::forChunks(static_cast<size_t>(image.rows), 16, [&](size_t begin, size_t end) {
		// Each row belongs to exactly one chunk, and placed and blackSquares are only read here,
		// so chunks never write the same pixels.
		for (int y = static_cast<int>(begin); y < static_cast<int>(end); ++y)
		{
			uchar* row = image.ptr(y);
			std::fill(row, row + image.cols, uchar(255));
			for (const cv::Rect& square : blackSquares)
				if (y >= square.y && y < square.br().y)
					std::fill(row + square.x, row + square.br().x, uchar(0));
			for (const Placed& p : placed)
			{
				if (y < p.area.y || y >= p.area.br().y)
					continue;
				const Cells& m = *p.marker;
				const int n = m.bits.rows;
				if (!p.rowCell.empty())
				{
					// rowCell is indexed from the top of the marker's pixel area, not from image
					// row 0.
					const int cellRow = p.rowCell[static_cast<size_t>(y - p.area.y)];
					if (cellRow >= 0)
						std::copy_n(p.rowPatterns.ptr(cellRow), p.rowPatterns.cols, row + p.firstColumn);
					continue;
				}
				for (int x = p.area.x; x < p.area.br().x; ++x)
				{
					const cv::Vec2d cell = p.toCells * cv::Vec2d((x + 0.5) / ppm - m.corner.x, (y + 0.5) / ppm - m.corner.y);
					// The general case tests both coordinates. Bits are indexed (row, column),
					// which is (cell y, cell x).
					if (cell[0] >= 0 && cell[1] >= 0 && cell[0] < n && cell[1] < n)
						row[x] = m.bits(static_cast<int>(cell[1]), static_cast<int>(cell[0])) ? 255 : 0;
				}
			}
		}
	});
	// Discs are drawn after the row pass, one at a time in sheet order, with centre and radius
	// converted to pixels.
	for (const cv::Point2d& c : circleCentres)
		drawDisc(image, c * ppm, circleDiameter / 2 * ppm);
}

std::string MarkerSheet::svg() const
{
	// Width and height are given in mm, and the viewBox uses the same numbers, so one user unit is
	// one millimetre.
	std::string out = fmt::format(
		"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
		"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}mm\" height=\"{1}mm\" viewBox=\"0 0 {0} {1}\">\n"
		"<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" fill=\"#ffffff\"/>\n"
		"<g fill=\"#000000\" stroke=\"none\">\n",
		number(width), number(height));
	for (const cv::Rect2d& r : squares)
		out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>\n", number(r.x), number(r.y),
						   number(r.width), number(r.height));
	for (const Cells& m : markers)
	{
		// one path of black runs per marker, in cell units mapped onto the sheet
		const double n = m.bits.rows;
		std::string path;
		for (int v = 0; v < m.bits.rows; ++v)
			for (int u = 0; u < m.bits.cols;)
			{
				// A nonzero bit is white and is left as background; only runs of zero bits become
				// black.
				if (m.bits(v, u))
				{
					++u;
					continue;
				}
				int end = u;
				while (end < m.bits.cols && !m.bits(v, end))
					++end;
				// Each run becomes a rectangle one cell high: for a row 0, 0, 255, 0 this gives
				// "M0 0h2v1h-2z" and "M3 0h1v1h-1z".
				path += fmt::format("M{} {}h{}v1h{}z", u, v, end - u, u - end);
				u = end;
			}
		// The matrix maps cell (u, v) to corner + u * right / n + v * down / n, so the path keeps
		// the marker's rotation and size.
		out += fmt::format("<path transform=\"matrix({} {} {} {} {} {})\" d=\"{}\"/>\n", number(m.right.x / n),
						   number(m.right.y / n), number(m.down.x / n), number(m.down.y / n), number(m.corner.x),
						   number(m.corner.y), path);
	}
	for (const cv::Point2d& c : circleCentres)
		out += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"{}\"/>\n", number(c.x), number(c.y),
						   number(circleDiameter / 2));
	out += "</g>\n</svg>\n";
	return out;
}

std::vector<MarkerSheet> markerSheets(const MC& configuration, double padding, double circleDiameter)
{
	// Unsupported or invalid configurations throw here, before any sheet is built.
	MarkerOpenCV::requireUsable(configuration);

	std::vector<MarkerSheet> sheets;
	switch (configuration.markerType())
	{
		case MC::Chessboard: sheets.push_back(chessboard(configuration.chessboardParameters())); break;
		case MC::CharucoBoard: sheets.push_back(charucoBoard(configuration.charucoBoardParameters())); break;
		case MC::CircleBoard: sheets.push_back(circleBoard(configuration, circleDiameter)); break;
		case MC::ArucoBoard:
		{
			const MC::ArucoBoardInfo& b = configuration.arucoBoardParameters();
			sheets.emplace_back();
			addBoardMarkers(sheets.back(), *MarkerOpenCV::arucoBoard(b), b.detectorParameters.markerBorderBits);
			break;
		}
		case MC::AprilTagBoard:
			sheets.emplace_back();
			addAprilTagBoard(sheets.back(), configuration);
			break;
		case MC::ArucoMarkerList:
		case MC::AprilTagList: sheets = singleMarkers(configuration); break;
		case MC::STagList: break;    // refused above
	}
	// For example, a marker list with no entries leaves no sheets.
	if (sheets.empty())
		throw std::invalid_argument("The marker configuration holds no marker to draw");
	for (MarkerSheet& sheet : sheets)
		sheet.pad(contentOf(sheet), padding);
	return sheets;
}

MarkerSheet combineSheets(const std::vector<MarkerSheet>& sheets)
{
	// A single sheet is returned as it is, with its squares and circles.
	if (sheets.size() == 1)
		return sheets.front();
	MarkerSheet out;
	double cellWidth = 0.0, cellHeight = 0.0;
	for (const MarkerSheet& s : sheets)
	{
		cellWidth = std::max(cellWidth, s.width);
		cellHeight = std::max(cellHeight, s.height);
	}
	// For example, 5 sheets give 3 columns and 2 rows; sheet 4 lands in column 1 of row 1.
	const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(sheets.size()))));
	const int rows = static_cast<int>((sheets.size() + static_cast<size_t>(columns) - 1) / static_cast<size_t>(columns));
	for (size_t i = 0; i < sheets.size(); ++i)
	{
		const cv::Point2d shift((static_cast<int>(i) % columns) * cellWidth, (static_cast<int>(i) / columns) * cellHeight);
		// Each sheet's markers are copied with their corners shifted into that sheet's cell.
		for (MarkerSheet::Cells m : sheets[i].markers)
		{
			m.corner += shift;
			out.markers.push_back(m);
		}
	}
	// Every cell is as large as the largest sheet, so the grid is columns x cellWidth wide and
	// rows x cellHeight tall.
	out.width = columns * cellWidth;
	out.height = rows * cellHeight;
	return out;
}

}    // namespace Kestrava
