#pragma once
// A printable target as black shapes on white paper, in millimetres with y
// down: the one description from which the generated images and the SVG
// sheet are both drawn, so that they always agree.

#include <kestrava/algorithms/markers/MarkerConfiguration.h>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace Kestrava {

struct MarkerSheet
{
	/// A square grid of cells (0 black, anything else white), its first row
	/// and column at `corner`, rows along `down` and columns along `right`
	/// (each the full side of the grid).
	struct Cells
	{
		cv::Mat1b bits;
		cv::Point2d corner, right, down;
	};

	double width = 0.0, height = 0.0;
	std::vector<cv::Rect2d> squares;
	std::vector<Cells> markers;
	std::vector<cv::Point2d> circleCentres;
	double circleDiameter = 0.0;

	/// Moves every shape by `offset` and grows the sheet to hold them with
	/// `padding` on every side of their bounding box.
	void pad(const cv::Rect2d& content, double padding);

	/// The sheet at `pixelsPerMm`, 8-bit grey (white 255, black 0).
	cv::Mat1b raster(double pixelsPerMm) const;
	/// raster() into `image`, which has rasterSize(pixelsPerMm) (throws
	/// std::invalid_argument otherwise); every pixel is written.
	void rasterInto(double pixelsPerMm, cv::Mat1b& image) const;
	/// Its size in pixels at `pixelsPerMm`.
	cv::Size rasterSize(double pixelsPerMm) const;
	/// The pixels raster() visits to draw the shapes at `pixelsPerMm` (shapes
	/// that overlap are visited once each).
	double shapePixels(double pixelsPerMm) const;
	/// The sheet as an SVG document, sized in millimetres.
	std::string svg() const;
};

/// The sheets of the target in force: one for a board, one per marker for a
/// list of markers, each with `padding` mm of white around it. Circles are
/// `circleDiameter` mm across. Throws std::invalid_argument for targets that
/// cannot be drawn with these sizes and IncompatibleError for markers no
/// library here draws.
std::vector<MarkerSheet> markerSheets(const MarkerConfiguration& configuration, double padding, double circleDiameter);

/// The sheets of a marker list laid out on one page (a grid, row by row).
MarkerSheet combineSheets(const std::vector<MarkerSheet>& sheets);

}    // namespace Kestrava
